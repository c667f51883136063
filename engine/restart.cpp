// Model 3's restarts away from the random-scale SD = 0.
#include "engine/restart.h"

#include <algorithm>
#include <cmath>

namespace zelmoran {
namespace {

std::vector<double> copyof(std::span<const double> v) { return {v.begin(), v.end()}; }

attemptcopy save(const attemptend& a) {
  return {copyof(a.beta), copyof(a.alpha), copyof(a.tau), copyof(a.spar), a.der, a.der2a, a.der2b, a.se,
          a.corec,        a.eb,           a.logl,        a.maxder,       a.oridge, a.ierfin, a.converged};
}

void put(std::span<const double> from, std::span<double> to) { std::copy(from.begin(), from.end(), to.begin()); }

void restore(const attemptcopy& c, const attemptend& a) {
  put(c.beta, a.beta);
  put(c.alpha, a.alpha);
  put(c.tau, a.tau);
  put(c.spar, a.spar);
  a.eb = c.eb;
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

}  // namespace

restart3 restartfrom(const scaledata& d, std::span<const double> beta, std::span<const double> alpha,
                     std::span<const double> tau, std::span<const double> spar) {
  restart3 rs;
  rs.beta = copyof(beta);
  rs.alpha = copyof(alpha);
  rs.tau = copyof(tau);
  rs.spar = copyof(spar);
  rs.sds = {std::max(scalestart(d, beta, tau), restartmin), 2 * restartmin};
  return rs;
}

bool restartagain(restart3& rs, const attemptend& now, int passes, bool stopped, int maxit) {
  if (rs.havekept && !(std::isfinite(now.logl) && now.logl > rs.kept.logl)) restore(rs.kept, now);
  const double sd = now.spar.empty() ? 0.0 : now.spar.back();
  if (stopped || !now.converged || now.spar.empty() || rs.next >= rs.sds.size() || !(std::fabs(sd) < nearzero) ||
      maxit - rs.passes - passes < minpasses)
    return false;
  rs.passes += passes;
  rs.kept = save(now);
  rs.havekept = true;
  put(rs.beta, now.beta);
  put(rs.alpha, now.alpha);
  put(rs.tau, now.tau);
  put(rs.spar, now.spar);
  now.spar.back() = rs.sds[rs.next++];
  return true;
}

}  // namespace zelmoran
