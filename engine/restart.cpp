// Model 3's restarts away from the random-scale SD = 0.
#include "engine/restart.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "kernel/kernel.h"

namespace zelmoran {
namespace {

std::vector<double> copyof(std::span<const double> v) { return {v.begin(), v.end()}; }

// Of the posterior state, what an attempt at model 3 changes: its posterior and Laplace centres.
// Models 1 and 2's location posterior stays as they left it, and the copy step makes the grid of a
// pass (thetaa2, thetaav) anew before every pass that reads it.
ebstate attemptstate(const ebstate& eb) {
  ebstate c;
  c.theta2 = eb.theta2;
  c.thetav = eb.thetav;
  c.lapmean = eb.lapmean;
  c.lapcov = eb.lapcov;
  c.gridded = eb.gridded;
  return c;
}

attemptcopy save(const attemptend& a) {
  return {copyof(a.beta), copyof(a.alpha), copyof(a.tau), copyof(a.spar), a.der, a.der2a, a.der2b, a.se,
          a.corec, attemptstate(a.eb), a.logl, a.maxder, a.oridge, a.ierfin, a.converged};
}

void put(std::span<const double> from, std::span<double> to) { std::copy(from.begin(), from.end(), to.begin()); }

void restore(const attemptcopy& c, const attemptend& a) {
  put(c.beta, a.beta);
  put(c.alpha, a.alpha);
  put(c.tau, a.tau);
  put(c.spar, a.spar);
  a.eb.theta2 = c.eb.theta2;
  a.eb.thetav = c.eb.thetav;
  a.eb.lapmean = c.eb.lapmean;
  a.eb.lapcov = c.eb.lapcov;
  a.eb.gridded = c.eb.gridded;
  a.logl = c.logl;
  a.der = c.der;
  a.der2a = c.der2a;
  a.der2b = c.der2b;
  a.se = c.se;
  a.corec = c.corec;
  a.maxder = c.maxder;
  a.oridge = c.oridge;
  a.ierfin = c.ierfin;
  a.converged = c.converged;
}

// Whether the BS variance exp(u'alpha) of some observation is below bsfloor var(y).
bool collapsed(const restart3& rs, std::span<const double> alpha) {
  const std::size_t n = static_cast<std::size_t>(rs.nobs);
  for (std::size_t i = 0; i < n; ++i) {
    double ua = 0;
    for (int k = 0; k < rs.r; ++k) ua += rs.u[static_cast<std::size_t>(k) * n + i] * alpha[k];
    if (ua < rs.logfloor) return true;
  }
  return false;
}

// The collapse start: alpha + delta, delta the least-squares solution of u'delta = t with
// t = -collapselog for the observations whose log BS variance u'alpha lies below its mean over
// the observations, 0 for the others (with a 0/1 group column: the group of the smaller BS
// variance moves towards a BS variance of 0, the other stays). A maximum of model 3 on few
// observations per subject can lie there, where the location effect of that group's subjects acts
// on their WS variance only.
std::vector<double> collapsedstart(const restart3& rs, std::span<const double> alpha) {
  const std::size_t n = static_cast<std::size_t>(rs.nobs), r = static_cast<std::size_t>(rs.r);
  std::vector<double> ua(n, 0.0), t(n, 0.0);
  double mean = 0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < r; ++k) ua[i] += rs.u[k * n + i] * alpha[k];
    mean += ua[i];
  }
  mean /= static_cast<double>(n);
  for (std::size_t i = 0; i < n; ++i) t[i] = ua[i] < mean ? -collapselog : 0.0;
  std::vector<double> ata(packedsize(r)), atb(r), work(r), delta(r);
  double det = 0;
  int ier = 0;
  gramt(rs.u, ata, rs.nobs, rs.r);
  invs(ata, rs.r, det, work, ier);
  mpytr(rs.u, t, atb, rs.nobs, rs.r, 0, 1);
  mpym(ata, atb, delta, rs.r, rs.r, 1, 0, 1);
  std::vector<double> out(alpha.begin(), alpha.end());
  for (std::size_t k = 0; k < r; ++k) out[k] += std::isfinite(delta[k]) ? delta[k] : 0.0;
  return out;
}

}  // namespace

restart3 restartfrom(const restartdata& rd, std::span<const double> beta, std::span<const double> alpha,
                     std::span<const double> tau, std::span<const double> spar, const taskrunner& run) {
  restart3 rs;
  rs.beta = copyof(beta);
  rs.alpha = copyof(alpha);
  rs.tau = copyof(tau);
  rs.spar = copyof(spar);
  const double sd = std::max(scalestart(rd.d, beta, tau, run), restartfloor);
  rs.points.assign(std::begin(restarts), std::end(restarts));
  for (restartpoint& q : rs.points)
    if (q.sd == 0) q.sd = sd;
  rs.u = rd.u;
  rs.nobs = rd.d.nobs;
  rs.few = rd.d.nobs <= fewobs * rd.d.nc2;
  rs.r = rd.r;
  // var(y) with divisor nobs - 1
  const std::size_t n = static_cast<std::size_t>(rd.d.nobs);
  double mean = 0, ss = 0;
  for (std::size_t i = 0; i < n; ++i) mean += rd.d.y[i];
  mean /= static_cast<double>(n);
  for (std::size_t i = 0; i < n; ++i) ss += (rd.d.y[i] - mean) * (rd.d.y[i] - mean);
  rs.logfloor = std::log(bsfloor * ss / static_cast<double>(n > 1 ? n - 1 : 1));
  return rs;
}

bool restartagain(restart3& rs, const attemptend& now, int passes, bool stopped, int maxit) {
  if (rs.havekept && !(std::isfinite(now.logl) && now.logl > rs.kept.logl)) restore(rs.kept, now);
  const double sd = now.spar.empty() ? 0.0 : now.spar.back();
  bool posdef = now.ierfin == 0;
  for (double v : now.se) posdef = posdef && std::isfinite(v);
  const bool atzero = std::fabs(sd) < nearzero;
  const bool saddle = atzero && !posdef, doubtful = rs.few && (atzero || collapsed(rs, now.alpha));
  if (stopped || !now.converged || now.spar.empty() || rs.next >= rs.points.size() || !(saddle || doubtful) ||
      maxit - rs.passes - passes < minpasses)
    return false;
  rs.passes += passes;
  rs.kept = save(now);
  rs.havekept = true;
  put(rs.beta, now.beta);
  put(rs.alpha, now.alpha);
  put(rs.tau, now.tau);
  put(rs.spar, now.spar);
  const restartpoint& q = rs.points[rs.next++];
  if (q.collapse && rs.r > 0) put(collapsedstart(rs, rs.alpha), now.alpha);
  now.spar.back() = q.sd;
  return true;
}

}  // namespace zelmoran
