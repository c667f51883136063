// The second derivatives of one observation's log-density by the block assembly: the reference
// for the derivative sums that the pass writes directly.
#include "reference/reference.h"

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "engine/stage.h"
#include "kernel/kernel.h"

namespace zelmoran {
namespace {

using sz = std::size_t;

}  // namespace

// Each block is an outer product of design rows times one scalar factor, and the blocks are
// bordered on in the order beta, alpha, tau, spar, giving the packed lower triangle row by row.
// wsvar divides every factor, so it must be nonzero.
void obsder2(double e, double wsvar, double sigb, double th1, double th2, std::span<const double> xrow,
             std::span<const double> urow, std::span<const double> wrow, int p, int r, int s, int ns,
             std::span<double> dz2) {
  // Block assembly with the kernel's Gram, product and bordering routines.
  const int pr = p + r, prs = p + r + s, npar = prs + ns;
  std::vector<double> bder2(rowstart(p)), abder2(static_cast<sz>(r) * p), ader2(rowstart(r));
  gram(xrow, bder2, p, 1);
  for (double& v : bder2) v *= -1 / wsvar;
  mpym(urow, xrow, abder2, r, 1, 0, 0, p);
  for (double& v : abder2) v *= -(0.5 / wsvar) * th1 * sigb;
  gram(urow, ader2, r, 1);
  // Halves come from sigb = exp(u'alpha / 2), one per derivative. The sign can vary: with wsvar 1,
  // sigb * th1 = 2 and e = 1 the factor is 0.25 * 2 * (1 - 2) = -0.5, with e = 3 it is 0.5.
  for (double& v : ader2) v *= (0.25 / wsvar) * th1 * sigb * (e - sigb * th1);
  std::vector<double> d(rowstart(npar));
  adjrc(bder2, abder2, ader2, d, r, p);
  std::vector<double> tbder2(static_cast<sz>(s) * p), tader2(static_cast<sz>(s) * r), tder2(rowstart(s));
  mpym(wrow, xrow, tbder2, s, 1, 0, 0, p);
  for (double& v : tbder2) v *= -(1 / wsvar) * e;
  mpym(wrow, urow, tader2, s, 1, 0, 0, r);
  for (double& v : tader2) v *= -(0.5 / wsvar) * e * th1 * sigb;
  gram(wrow, tder2, s, 1);
  for (double& v : tder2) v *= -(0.5 / wsvar) * e * e;
  std::vector<double> tbader2(static_cast<sz>(s) * pr);
  adjc(tbder2, tader2, tbader2, s, p, r);
  // The input is the front of d itself: added rows follow the packed triangle, so for pr = 2
  // entries 0 to 2 keep their place and the next row starts at 3.
  adjrc(std::span<const double>(d.data(), rowstart(pr)), tbader2, tder2, d, s, pr);
  // The log variance is linear in spar as in tau, so v stands in for a design row and the tau
  // factors recur.
  if (ns > 0) {
    std::vector<double> v(ns);
    if (ns == 1) v = {th2};
    if (ns == 2) v = {th1, th2};
    if (ns == 3) v = {th1, th1 * th1, th2};
    std::vector<double> sbder2(static_cast<sz>(ns) * p), sader2(static_cast<sz>(ns) * r),
        stder2(static_cast<sz>(ns) * s), sder2(rowstart(ns));
    mpym(v, xrow, sbder2, ns, 1, 0, 0, p);
    for (double& t : sbder2) t *= -(1 / wsvar) * e;
    mpym(v, urow, sader2, ns, 1, 0, 0, r);
    for (double& t : sader2) t *= -(0.5 / wsvar) * e * th1 * sigb;
    mpym(v, wrow, stder2, ns, 1, 0, 0, s);
    for (double& t : stder2) t *= -(0.5 / wsvar) * e * e;
    gram(v, sder2, ns, 1);
    for (double& t : sder2) t *= -(0.5 / wsvar) * e * e;
    std::vector<double> sbader2(static_cast<sz>(ns) * pr), sbatder2(static_cast<sz>(ns) * prs);
    adjc(sbder2, sader2, sbader2, ns, p, r);
    adjc(sbader2, stder2, sbatder2, ns, pr, s);
    adjrc(std::span<const double>(d.data(), rowstart(prs)), sbatder2, sder2, d, ns, prs);
  }
  // dz2 needs room for npar(npar+1)/2 values; the copy does not check.
  std::copy(d.begin(), d.end(), dz2.begin());
}

}  // namespace zelmoran
