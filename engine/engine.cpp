// The estimation engine: stage schedule, quadrature grid, the moment-sum likelihood pass
// (engine/pass.cpp) as the evaluator of the iteration unit (engine/iterate.h), quadrature check and
// residuals. The literal pass it is checked against is reference/literal.cpp.
#include "engine/engine.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

#include "engine/iterate.h"
#include "engine/pass.h"
#include "engine/pool.h"
#include "engine/restart.h"
#include "engine/stage.h"
#include "kernel/kernel.h"

namespace zelmoran {
namespace {

using sz = std::size_t;

// Parameters of one model in the engine's order: beta (p), alpha (r), tau (s), spar (ns).
struct modelpoint {
  std::span<const double> beta, alpha, tau, spar;
};

// Model 3's Laplace approximation of each subject's posterior at one point of the parameters. With
// r_j = y_j - x_j'beta, s_j = sigma_b, a_j = exp(-w_j'tau) and the WS shift l(t1, t2) = l1(t1) +
// sd t2 (l1 = 0, lambda t1 or lambda t1 + lambda2 t1^2 by ncov), the log posterior of the random
// effects (t1, t2) is, up to a constant,
//   h = -(n l + Q(t1) exp(-l)) / 2 - (t1^2 + t2^2) / 2,  Q(t1) = sum_j a_j (r_j - s_j t1)^2,
// a function of the three sums of Q. mean (nc2 x 2) is its mode (NaN where the Newton steps
// fail), cov (nc2 x 3: variance of t1, covariance, variance of t2) the inverse of the negative
// Hessian there.
struct laplaceset {
  std::vector<double> mean, cov;
};

// The Laplace approximation at `at` by Newton steps from `from` (nc2 x 2), halved while h does not
// rise (a gradient step where the Hessian is not negative definite).
laplaceset laplace(const designview& pd, int s, int ns, const modelpoint& at, std::span<const double> from,
                   workpool& pool) {
  const sz nobs = static_cast<sz>(pd.nobs), c2 = static_cast<sz>(pd.nc2);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double sd = at.spar[static_cast<sz>(ns - 1)];
  const double lam = ns >= 2 ? at.spar[0] : 0.0, lam2 = ns == 3 ? at.spar[1] : 0.0;
  laplaceset out{std::vector<double>(2 * c2, nan), std::vector<double>(3 * c2, 0.0)};
  std::vector<sz> start(c2 + 1, 0);
  for (sz i = 0; i < c2; ++i) start[i + 1] = start[i] + static_cast<sz>(pd.idni[c2 + i]);
  // h, its gradient g and its negative Hessian k at a point.
  struct value {
    double h, g1, g2, k11, k12, k22;
  };
  const auto subject = [&](sz i) {
    double s0 = 0, s1 = 0, s2 = 0;  // sum a r^2, sum a r s, sum a s^2
    for (sz n = start[i]; n < start[i + 1]; ++n) {
      double xb = 0, ua = 0, wt = 0;
      for (int k = 0; k < pd.p; ++k) xb += pd.x[static_cast<sz>(k) * nobs + n] * at.beta[k];
      for (int k = 0; k < pd.r; ++k) ua += pd.u[static_cast<sz>(k) * nobs + n] * at.alpha[k];
      for (int k = 0; k < s; ++k) wt += pd.w[static_cast<sz>(k) * nobs + n] * at.tau[k];
      double bsvar = guardexp(ua);
      if (!(bsvar > small)) bsvar = small;
      const double a = std::exp(-wt), res = pd.y[n] - xb, sb = std::sqrt(bsvar);
      s0 += a * res * res;
      s1 += a * res * sb;
      s2 += a * sb * sb;
    }
    const double cnt = static_cast<double>(start[i + 1] - start[i]);
    const auto eval = [&](double t1, double t2) {
      const double l1 = lam * t1 + lam2 * t1 * t1, d1 = lam + 2 * lam2 * t1, dd1 = 2 * lam2;
      const double e = std::exp(-(l1 + sd * t2));
      const double q = s0 - t1 * (2 * s1 - t1 * s2), dq = 2 * (t1 * s2 - s1), ddq = 2 * s2;
      value v;
      v.h = -0.5 * (cnt * (l1 + sd * t2) + q * e) - 0.5 * (t1 * t1 + t2 * t2);
      v.g1 = -0.5 * (cnt * d1 + (dq - q * d1) * e) - t1;
      v.g2 = -0.5 * sd * (cnt - q * e) - t2;
      v.k11 = 0.5 * (cnt * dd1 + (ddq - 2 * dq * d1 + q * d1 * d1 - q * dd1) * e) + 1;
      v.k12 = 0.5 * sd * (q * d1 - dq) * e;
      v.k22 = 0.5 * sd * sd * q * e + 1;
      return v;
    };
    double t1 = from[i], t2 = from[c2 + i];
    if (!(std::isfinite(t1) && std::isfinite(t2))) t1 = t2 = 0;
    value v = eval(t1, t2);
    if (!std::isfinite(v.h)) return;
    for (int it = 0; it < 100; ++it) {
      const double det = v.k11 * v.k22 - v.k12 * v.k12;
      double d1 = v.g1, d2 = v.g2;
      if (v.k11 > 0 && det > 0) {
        d1 = (v.k22 * v.g1 - v.k12 * v.g2) / det;
        d2 = (v.k11 * v.g2 - v.k12 * v.g1) / det;
      }
      double f = 1;
      value next = eval(t1 + d1, t2 + d2);
      while (!(std::isfinite(next.h) && next.h >= v.h) && f > 1e-10) {
        f *= 0.5;
        next = eval(t1 + f * d1, t2 + f * d2);
      }
      if (!(std::isfinite(next.h) && next.h >= v.h)) break;
      t1 += f * d1;
      t2 += f * d2;
      v = next;
      if (std::max(std::fabs(f * d1), std::fabs(f * d2)) < 1e-10) break;
    }
    const double det = v.k11 * v.k22 - v.k12 * v.k12;
    if (!(std::isfinite(t1) && std::isfinite(t2) && v.k11 > 0 && det > 0 && std::isfinite(det))) return;
    out.mean[i] = t1;
    out.mean[c2 + i] = t2;
    out.cov[i] = v.k22 / det;
    out.cov[c2 + i] = -v.k12 / det;
    out.cov[2 * c2 + i] = v.k11 / det;
  };
  const sz chunk = std::max<sz>(1, c2 / (static_cast<sz>(pool.size()) * 8));
  pool.run(static_cast<int>((c2 + chunk - 1) / chunk), [&](int task, int) {
    const sz i0 = static_cast<sz>(task) * chunk, i1 = std::min(c2, i0 + chunk);
    for (sz i = i0; i < i1; ++i) subject(i);
  });
  return out;
}


// A grid follows the move of its subject's Laplace mode when that move is beyond this many
// posterior SDs in either dimension (copystep3).
constexpr double follow = 1.0;

// The copy step of model 3's adaptive grid, at the parameters `at` of the coming pass: each
// subject's grid is centred on the posterior of the previous pass (mean m, variances v), computed
// at that pass's parameters. After a large step of the parameters that posterior lies far from
// the one at these: with many observations per subject the posterior is narrow, and a step of
// the estimates moves it by several of its SDs, so that the grid misses it, the pass's
// log-likelihood falls, and the step is rejected for the grid's sake. Where the subject's Laplace
// mode (lap, kept in eb with the posterior) has moved by more than `follow` posterior SDs between
// the two parameters, the grid's centre moves with it: m + (mode_now - mode_then). Near a fixed
// point of the iterations the modes move by little and the grid is the posterior itself, as
// without the move (following every small move too changes the coupled iteration of estimates
// and grids, and can make it unstable where the rule is coarse). A posterior that cannot centre a
// grid (not finite, or a variance that is not positive: a grid of one point, which the posterior
// computed on it reproduces at every pass) is replaced by the Laplace approximation. The first
// pass of an attempt uses eb's centres as they are.
void copystep3(const designview& pd, int s, int ns, const modelpoint& at, ebstate& eb, workpool& pool) {
  const sz c2 = static_cast<sz>(pd.nc2);
  laplaceset now = laplace(pd, s, ns, at, eb.lapmean.empty() ? eb.theta2 : eb.lapmean, pool);
  eb.thetaa2 = eb.theta2;
  eb.thetaav = eb.thetav;
  const bool then = !eb.lapmean.empty();
  for (sz i = 0; eb.gridded && i < c2; ++i) {
    const double m1 = eb.theta2[i], m2 = eb.theta2[c2 + i], v1 = eb.thetav[i], v2 = eb.thetav[2 * c2 + i];
    const bool ok =
        std::isfinite(m1) && std::isfinite(m2) && std::isfinite(v1) && std::isfinite(v2) && v1 > 0 && v2 > 0;
    if (!std::isfinite(now.mean[i])) continue;
    if (!ok) {
      for (sz k = 0; k < 2; ++k) eb.thetaa2[k * c2 + i] = now.mean[k * c2 + i];
      for (sz k = 0; k < 3; ++k) eb.thetaav[k * c2 + i] = now.cov[k * c2 + i];
    } else if (then && std::isfinite(eb.lapmean[i])) {
      bool far = false;
      for (sz k = 0; k < 2; ++k) {
        const double move = now.mean[k * c2 + i] - eb.lapmean[k * c2 + i];
        far = far || std::fabs(move) > follow * std::sqrt(eb.thetav[2 * k * c2 + i]);
      }
      if (far)
        for (sz k = 0; k < 2; ++k) eb.thetaa2[k * c2 + i] += now.mean[k * c2 + i] - eb.lapmean[k * c2 + i];
    }
  }
  eb.lapmean = std::move(now.mean);
  eb.lapcov = std::move(now.cov);
  eb.gridded = true;
}

// A partition of the subjects: a contiguous range of whole subjects (first .. first + nsubj - 1
// of the whole data) with their data, the empirical Bayes state that centres their grids, and the
// pass over them. The data are copied in, or are the caller's when the partition covers every
// subject. A pass leaves the partition's exact partial sums in mp.sums; the partitions' sums
// merged in any order are the sums of one pass over all the subjects, bit for bit, since every
// subject's terms depend on its own data and grid alone.
struct partition {
  int first = 0, nsubj = 0;
  std::vector<int> idni;            // its subjects' identifiers, then their counts
  std::vector<double> y, x, u, w;   // its observations, column-major as the whole data
  designview d;
  ebstate eb, ebbest, ebstart;      // indexed by the partition's subjects
  momentpass mp, last;              // this model's pass; the design rows of the model before
};

// Subjects first .. first + count - 1 of the whole data, whose w has ws columns.
void makepartition(partition& pt, const designview& whole, int ws, int first, int count) {
  pt.first = first;
  pt.nsubj = count;
  const sz c2 = static_cast<sz>(whole.nc2), f = static_cast<sz>(first), n = static_cast<sz>(count);
  if (first == 0 && count == whole.nc2) {
    pt.d = whole;
    return;
  }
  sz o0 = 0, o1 = 0;  // its observations o0 .. o1 - 1
  for (sz i = 0; i < f; ++i) o0 += static_cast<sz>(whole.idni[c2 + i]);
  o1 = o0;
  pt.idni.assign(2 * n, 0);
  for (sz i = 0; i < n; ++i) {
    pt.idni[i] = whole.idni[f + i];
    pt.idni[n + i] = whole.idni[c2 + f + i];
    o1 += static_cast<sz>(pt.idni[n + i]);
  }
  const sz nall = static_cast<sz>(whole.nobs), nobs = o1 - o0;
  const auto take = [&](std::span<const double> from, sz cols, std::vector<double>& to) {
    to.resize(cols * nobs);
    for (sz k = 0; k < cols; ++k)
      std::copy(from.begin() + static_cast<std::ptrdiff_t>(k * nall + o0),
                from.begin() + static_cast<std::ptrdiff_t>(k * nall + o1),
                to.begin() + static_cast<std::ptrdiff_t>(k * nobs));
  };
  take(whole.y, 1, pt.y);
  take(whole.x, static_cast<sz>(whole.p), pt.x);
  take(whole.u, static_cast<sz>(whole.r), pt.u);
  take(whole.w, static_cast<sz>(ws), pt.w);
  pt.d = designview{pt.idni, pt.y, pt.x, pt.u, pt.w, static_cast<int>(nobs), count, whole.p, whole.r, ws};
}

// The empirical Bayes vectors of the whole state, each of one or more columns of one value per
// subject. The grid of a pass (thetaa, psda, thetaa2, thetaav) is not among them: each partition
// makes its own by the copy step before every pass that reads it.
constexpr std::vector<double> ebstate::*ebvectors[] = {&ebstate::theta,  &ebstate::psd,     &ebstate::theta2,
                                                       &ebstate::thetav, &ebstate::lapmean, &ebstate::lapcov};

// The partition's rows of the whole state eb (nc2 subjects) into its own, and back.
void scattereb(const ebstate& eb, int nc2, partition& pt) {
  const sz c2 = static_cast<sz>(nc2), f = static_cast<sz>(pt.first), n = static_cast<sz>(pt.nsubj);
  for (auto v : ebvectors) {
    const std::vector<double>& all = eb.*v;
    std::vector<double>& mine = pt.eb.*v;
    const sz cols = c2 > 0 ? all.size() / c2 : 0;
    mine.resize(cols * n);
    for (sz k = 0; k < cols; ++k)
      for (sz i = 0; i < n; ++i) mine[k * n + i] = all[k * c2 + f + i];
  }
  pt.eb.gridded = eb.gridded;
}

void gathereb(const std::vector<partition>& parts, int nc2, ebstate& eb) {
  const sz c2 = static_cast<sz>(nc2);
  for (auto v : ebvectors) {
    const partition& p0 = parts.front();
    const sz cols = p0.nsubj > 0 ? (p0.eb.*v).size() / static_cast<sz>(p0.nsubj) : 0;
    std::vector<double>& all = eb.*v;
    all.resize(cols * c2);
    for (const partition& pt : parts) {
      const sz f = static_cast<sz>(pt.first), n = static_cast<sz>(pt.nsubj);
      const std::vector<double>& mine = pt.eb.*v;
      for (sz k = 0; k < cols; ++k)
        for (sz i = 0; i < n; ++i) all[k * c2 + f + i] = mine[k * n + i];
    }
  }
  eb.gridded = parts.front().eb.gridded;
}

// The partition's pass of model z.cycles (s WS columns): its design rows shared with the model
// before where they are the same.
void setpartition(partition& pt, const stagesizes& z, const fitsettings& set, const rule& g, workpool& pool) {
  if (pt.last.s != z.s) pt.last = momentpass{};  // rows of another shape: not held while these are built
  setpass(pt.mp, pt.d, z.cycles, z.s, set.ncov, set.nq, set.aquad, g.z, g.a, 0, pt.nsubj, pool, set.isa,
          &pt.last);
  pt.mp.scan = pt.mp.scan && set.scanmodes;
}

// The model's pass is over: its design rows kept for the next model, its scratch freed.
void endpartition(partition& pt) {
  pt.last = momentpass{};
  pt.last.p = pt.mp.p;
  pt.last.r = pt.mp.r;
  pt.last.s = pt.mp.s;
  pt.last.d = pt.mp.d;
  pt.last.rows = pt.mp.rows;
  pt.mp = momentpass{};
}

// The partition's pass at `at` after the copy step of the adaptive grid (copystep3 in model 3):
// its exact partial sums in pt.mp.sums, its subjects' posteriors in pt.eb.
void partpass(partition& pt, workpool& pool, const stagesizes& z, int aquad, const modelpoint& at) {
  ebstate& eb = pt.eb;
  if (z.r > 0 && aquad == 1) {
    if (z.ns == 0) {
      eb.thetaa = eb.theta;
      eb.psda = eb.psd;
    } else {
      copystep3(pt.d, z.s, z.ns, at, eb, pool);
    }
  }
  const passeb e{eb.thetaa, eb.psda, eb.thetaa2, eb.thetaav, eb.theta, eb.psd, eb.theta2, eb.thetav};
  runmoments(pt.mp, pool, e, at.beta, at.alpha, at.tau, at.spar);
}

// Quadrature check at the final estimates of model 3: the deviance (-2 log L) by the reference rule
// of widepass (pass.h), which finds every mode wherever the adaptive rule was centred, minus the
// reported deviance (-2 logl, of the final pass). The reference is laid out around the final
// pass's posterior (eb, read only). The final pass ran at the estimates before the last
// correction; at convergence that correction moves the log-likelihood by about g'H^-1 g / 2, far
// below the digits the check reports. mp: a pass of the stage (over the whole data pd, or the
// design of one part of it: a pass over pd is then set up, not run). nq2: the reference's points
// in the scale effect.
double quadcheck(const designview& pd, const momentpass& mp, workpool& pool, const ebstate& eb, int nq2,
                 std::span<const double> beta, std::span<const double> alpha, std::span<const double> tau,
                 std::span<const double> spar, int ncov, double logl) {
  const bool whole = mp.first == 0 && mp.count == pd.nc2 && mp.d.nobs == pd.nobs && mp.d.x.data() == pd.x.data();
  momentpass all;
  if (!whole) {
    const rule g = makerule(mp.nq);
    setpass(all, pd, mp.cycles, mp.s, ncov, mp.nq, mp.aquad, g.z, g.a, 0, pd.nc2, pool, mp.isa, &mp);
  }
  std::vector<double> theta2 = eb.theta2, thetav = eb.thetav;  // widepass reads these only
  const passeb e{{}, {}, {}, {}, {}, {}, theta2, thetav};
  std::vector<double> ref;
  widepass(whole ? mp : all, pool, e, beta, alpha, tau, spar, nq2, ref);
  return -2 * exactsumof(ref) - -2 * logl;  // exact: the same for any order of the subjects
}

}  // namespace

boundaryfound boundaryof(const boundaryinput& in) {
  const std::span<const int> idni = in.idni;
  const std::span<const double> u = in.u, w = in.w, alpha = in.alpha, tau = in.tau, spar = in.spar, se = in.se,
                                vcov = in.vcov;
  const int nc2 = in.nc2, p = in.p, r = in.r, s = in.s, ns = in.ns;
  const sz n = static_cast<sz>(in.nobs);
  const auto g = [](double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.3g", v);
    return std::string(b);
  };
  const double logratio = std::log(boundratio);
  // Observation i of subject c: "observation i (subject <identifier>)".
  const auto where = [&](sz i) {
    const sz c2 = static_cast<sz>(nc2);
    sz c = 0, end = static_cast<sz>(idni[c2]);  // end: one past subject c's observations
    while (c + 1 < c2 && end <= i) {
      ++c;
      end += static_cast<sz>(idni[c2 + c]);
    }
    return "observation " + std::to_string(i + 1) + " (subject " + std::to_string(idni[c]) + ")";
  };
  // The observations in chunks (in order, on the pool when there is one): body(chunk, i0, i1).
  const int threads = in.pool != nullptr ? in.pool->size() : 1;
  const sz chunk = std::max<sz>(8192, n / (static_cast<sz>(threads) * 4) + 1);
  const sz nchunk = (n + chunk - 1) / chunk;
  const auto chunks = [&](const auto& body) {
    const auto one = [&](sz c) { body(c, c * chunk, std::min(n, (c + 1) * chunk)); };
    if (threads == 1 || nchunk <= 1) {
      for (sz c = 0; c < nchunk; ++c) one(c);
      return;
    }
    in.pool->run(static_cast<int>(nchunk), [&](int task, int) { one(static_cast<sz>(task)); });
  };
  // The first observation whose BS variance falls below boundratio of its WS variance: the
  // first chunk's first one.
  std::vector<sz> low(nchunk, n);
  chunks([&](sz c, sz i0, sz i1) {
    for (sz i = i0; i < i1; ++i) {
      double ua = 0, wt = 0;
      for (int k = 0; k < r; ++k) ua += u[static_cast<sz>(k) * n + i] * alpha[static_cast<sz>(k)];
      for (int k = 0; k < s; ++k) wt += w[static_cast<sz>(k) * n + i] * tau[static_cast<sz>(k)];
      if (ua - wt < logratio) {
        low[c] = i;
        return;
      }
    }
  });
  for (const sz i : low)
    if (i < n) {
      double ua = 0, wt = 0;
      for (int k = 0; k < r; ++k) ua += u[static_cast<sz>(k) * n + i] * alpha[static_cast<sz>(k)];
      for (int k = 0; k < s; ++k) wt += w[static_cast<sz>(k) * n + i] * tau[static_cast<sz>(k)];
      return {"the BS variance at " + where(i) + " is " + g(std::exp(ua - wt)) + " of its WS variance (below " +
              g(boundratio) + ": the BS variance went to 0)"};
    }
  // Blocks of log-variance coefficients: the BS block at offset p, the WS block after it.
  const struct {
    const char* name;
    std::span<const double> a;
    int cols, off;
  } blocks[2] = {{"BS variance", u, r, p}, {"WS variance", w, s, in.ows >= 0 ? in.ows : p + r}};
  for (const auto& b : blocks) {
    // The largest q (above 0) and its first observation: per chunk, then the first chunk's
    // largest that no earlier chunk's reaches (as one loop over the observations would find).
    std::vector<double> cworst(nchunk, 0.0);
    std::vector<sz> cat(nchunk, 0);
    chunks([&](sz c, sz i0, sz i1) {
      std::vector<double> row(static_cast<sz>(b.cols));
      for (sz i = i0; i < i1; ++i) {
        // SE of the fitted log variance: sqrt(row' V row) with V the block of vcov.
        for (int k = 0; k < b.cols; ++k) row[static_cast<sz>(k)] = b.a[static_cast<sz>(k) * n + i];
        double q = 0;
        for (int k = 0; k < b.cols; ++k)
          for (int l = 0; l < b.cols; ++l) {
            const sz ka = static_cast<sz>(b.off + std::max(k, l)), la = static_cast<sz>(b.off + std::min(k, l));
            q += row[static_cast<sz>(k)] * vcov[ka * (ka + 1) / 2 + la] * row[static_cast<sz>(l)];
          }
        if (q > cworst[c]) {
          cworst[c] = q;
          cat[c] = i;
        }
      }
    });
    double worst = 0;
    sz at = 0;
    for (sz c = 0; c < nchunk; ++c)
      if (cworst[c] > worst) {
        worst = cworst[c];
        at = cat[c];
      }
    for (int k = 0; k < b.cols; ++k) {
      const std::span<const double> col = b.a.subspan(static_cast<sz>(k) * n, n);
      double mean = 0, ss = 0;
      for (double v : col) mean += v;
      mean /= static_cast<double>(n);
      for (double v : col) ss += (v - mean) * (v - mean);
      const double sd = n > 1 ? std::sqrt(ss / static_cast<double>(n - 1)) : 0.0;
      const double scaled = se[static_cast<sz>(b.off + k)] * sd;
      if (scaled > boundse)
        return {std::string(b.name) + " model column " + std::to_string(k + 1) + ": standard error x column SD = " +
                g(scaled) + " (above " + g(boundse) + ")"};
    }
    if (std::sqrt(worst) > boundse)
      return {std::string("the fitted log ") + b.name + " at " + where(at) + " has standard error " +
              g(std::sqrt(worst)) + " (above " + g(boundse) + ")"};
  }
  static const char* const scale[3] = {"the location effect on the WS variance", "the quadratic location effect",
                                       "the random-scale SD"};
  const int oscale = in.oscale >= 0 ? in.oscale : p + r + s;
  for (int k = 0; k < ns; ++k) {
    const double e = se[static_cast<sz>(oscale + k)];
    if (e > boundse) {
      // With several location effects the first q scale parameters are their effects.
      const std::string name = k == ns - 1 ? scale[2]
                               : in.q > 1 && k < in.q
                                   ? std::string(scale[0]) + " (effect " + std::to_string(k + 1) + ")"
                                   : scale[in.q > 1 ? 1 : k];
      return {name + " has standard error " + g(e) + " (above " + g(boundse) + ")"};
    }
  }
  if (ns > 0 && std::fabs(spar[static_cast<sz>(ns - 1)]) < boundsd)
    return {"the random-scale SD is " + g(std::fabs(spar[static_cast<sz>(ns - 1)])) + " (below " + g(boundsd) +
                ": at 0)",
            true};
  return {};
}

namespace {


// One model of the one-effect engine as the iteration sees it: the moment-sum pass over the
// parameters beta | alpha | tau | spar as the exact merge of its partitions' passes (in reverse
// order when `reversed`: the same bits), the empirical Bayes state of each partition that
// centres its adaptive grid, and model 3's restarts (on the whole state eb, gathered from the
// partitions and handed back).
struct onemodel final : evaluator {
  std::vector<partition>& parts;
  workpool& pool;
  int nc2 = 0;
  const stagesizes& z;
  int aquad = 0;
  bool reversed = false;
  ebstate& eb;
  std::span<const double> thetaem, pvarem;  // model 1's first grid: the EM posterior
  restart3* rs = nullptr;                   // model 3's restarts
  passnumbers& io;
  int maxit = 0;
  std::vector<exactsum> sums;

  onemodel(std::vector<partition>& pts, workpool& pl, int n, const stagesizes& sizes, int aq, bool rev,
           ebstate& e, std::span<const double> tem, std::span<const double> pem, restart3* r, passnumbers& o,
           int mx)
      : parts(pts), pool(pl), nc2(n), z(sizes), aquad(aq), reversed(rev), eb(e), thetaem(tem), pvarem(pem), rs(r),
        io(o), maxit(mx) {}

  modelpoint at(std::span<const double> params) const {
    const sz p = static_cast<sz>(z.p), r = static_cast<sz>(z.r), s = static_cast<sz>(z.s);
    return {params.first(p), params.subspan(p, r), params.subspan(p + r, s), params.subspan(p + r + s)};
  }

  // The partitions' passes, their sums merged exactly and rounded once: l, der, der2a, der2b.
  void evaluate(std::span<const double> params, evalsums& out) override {
    const sz npar = static_cast<sz>(z.npar), npar2 = z.npar2;
    sums.assign(1 + npar + 2 * npar2, exactsum{});
    for (sz k = 0; k < parts.size(); ++k) {
      partition& pt = parts[reversed ? parts.size() - 1 - k : k];
      partpass(pt, pool, z, aquad, at(params));
      for (sz e = 0; e < sums.size(); ++e) exactmerge(sums[e], pt.mp.sums[e]);
    }
    out.logl = exactvalue(sums[0]);
    for (sz a = 0; a < npar; ++a) out.der[a] = exactvalue(sums[1 + a]);
    for (sz e = 0; e < npar2; ++e) {
      out.der2a[e] = exactvalue(sums[1 + npar + e]);
      out.der2b[e] = exactvalue(sums[1 + npar + npar2 + e]);
    }
  }

  // Model 3's first grid (r > 0), at params: the location posterior of the model before and the
  // standard rule in the scale, except for a subject whose scale posterior that rule does not
  // resolve (its Laplace SD below `resolved`), which starts on its Laplace approximation. With
  // many observations per subject the posterior of the scale effect is narrow (SD about
  // sqrt(2 / n) / sd); computed on the standard rule it collapses onto one point, and the grid
  // then widens by a factor of about 3 and moves by a fraction of the way each pass: the fit
  // converges linearly, and where a grid never reaches its posterior, to the wrong point.
  void centre3(partition& pt, std::span<const double> params) {
    ebstate& e = pt.eb;
    const sz c2 = static_cast<sz>(pt.nsubj);
    e.theta2.assign(c2 * 2, 0.0);
    e.thetav.assign(c2 * 3, 0.0);
    for (sz i = 0; i < c2; ++i) {
      e.theta2[i] = e.theta[i];
      e.thetav[i] = e.psd[i] * e.psd[i];
      e.thetav[2 * c2 + i] = 1;
    }
    laplaceset lap = laplace(pt.d, z.s, z.ns, at(params), e.theta2, pool);
    for (sz i = 0; i < c2; ++i)
      if (std::isfinite(lap.mean[i]) && lap.cov[2 * c2 + i] < resolved * resolved) {
        for (sz k = 0; k < 2; ++k) e.theta2[k * c2 + i] = lap.mean[k * c2 + i];
        for (sz k = 0; k < 3; ++k) e.thetav[k * c2 + i] = lap.cov[k * c2 + i];
      }
    e.lapmean = std::move(lap.mean);
    e.lapcov = std::move(lap.cov);
    e.gridded = false;
  }

  void begin(std::span<const double> params) override {
    for (partition& pt : parts) {
      ebstate& e = pt.eb;
      const sz c2 = static_cast<sz>(pt.nsubj), f = static_cast<sz>(pt.first);
      if (z.r > 0) {
        if (z.cycles == 1) {
          const double sb = std::sqrt(std::exp(params[static_cast<sz>(z.p)]));
          for (sz i = 0; i < c2; ++i) {
            e.theta[i] = thetaem[f + i] / sb;
            e.psd[i] = std::sqrt(pvarem[f + i]) / sb;
          }
        } else if (z.cycles == 3) {
          centre3(pt, params);
        }
      } else if (z.cycles == 3) {
        e.theta2.assign(c2 * 2, 0.0);
        e.thetav.assign(c2 * 3, 0.0);
        e.gridded = false;
      }
      keep(e, pt.ebstart);
    }
  }
  // The state a model's passes change, from one ebstate to another: in model 3 the posterior and
  // the Laplace centres only, so that the saved states hold no copies of the rest. Models 1 and
  // 2's location posterior stays as they left it; the grid of a pass (thetaa2, thetaav) is made
  // anew from the kept values by the copy step before every pass that reads it.
  void keep(const ebstate& from, ebstate& to) const {
    if (z.cycles != 3) {
      to = from;
      return;
    }
    to.theta2 = from.theta2;
    to.thetav = from.thetav;
    to.lapmean = from.lapmean;
    to.lapcov = from.lapcov;
    to.gridded = from.gridded;
  }
  void keepbest() override {
    for (partition& pt : parts) keep(pt.eb, pt.ebbest);
  }
  void tobest() override {
    for (partition& pt : parts) keep(pt.ebbest, pt.eb);
  }
  void recentre(std::span<const double> params) override {
    if (z.r > 0)
      for (partition& pt : parts) centre3(pt, params);
  }
  void tostart() override {
    for (partition& pt : parts) keep(pt.ebstart, pt.eb);
  }

  bool again(iterationend& end, int passes) override {
    if (rs == nullptr) return false;
    const sz p = static_cast<sz>(z.p), r = static_cast<sz>(z.r), s = static_cast<sz>(z.s);
    const std::span<double> all(end.params);
    gathereb(parts, nc2, eb);
    const bool more = restartagain(*rs,
                                   {all.first(p), all.subspan(p, r), all.subspan(p + r, s), all.subspan(p + r + s),
                                    eb, end.sums.logl, end.sums.der, end.sums.der2a, end.sums.der2b, end.se,
                                    end.corec, end.maxder, end.oridge, end.ierfin, end.converged},
                                   passes, end.stopped, maxit);
    for (partition& pt : parts) scattereb(eb, nc2, pt);
    if (!more) return false;
    io.base = rs->passes;
    return true;
  }
};

}  // namespace

void setsizes(stagesizes& z, int cycles, int p, int r, int s, int ncov, int nq) {
  z.cycles = cycles;
  z.p = p;
  z.r = r;
  z.s = s;
  z.ns = cycles == 3 ? ncov + 1 : 0;
  z.m = p + r + s;
  z.npar = z.m + z.ns;
  z.npar2 = packedsize(static_cast<sz>(z.npar));
  z.nq = nq;
  z.nqc = cycles == 3 ? nq * nq : nq;
}


rule makerule(int nq) {
  rule g;
  g.z.assign(static_cast<sz>(nq), 0.0);
  g.a.assign(static_cast<sz>(nq), 0.0);
  const gammastatus st = hermit(g.z, g.a, nq, epsq);
  if (!st.ok) throw std::domain_error(gammasmessage(st));
  return g;
}


std::string statusnote(const modelfit& fit) {
  static const char* const names[3] = {"model 1 (no scale parameters)", "model 2 (WS variance covariates)",
                                       "model 3 (random scale)"};
  const std::string name = fit.cycles >= 1 && fit.cycles <= 3 ? names[fit.cycles - 1]
                                                              : "model " + std::to_string(fit.cycles);
  switch (fit.status) {
    case fitstatus::converged: return "";
    case fitstatus::iterlimit:
      return name + ": iteration limit maxit = " + std::to_string(fit.maxit) +
             " reached before the convergence criterion";
    case fitstatus::nonfinite: return name + ": ended at a non-finite log-likelihood, estimate or derivative";
    case fitstatus::notposdef:
      return name + ": information matrix not positive definite (standard error NaN where the sampling "
                    "variance is not positive)";
    case fitstatus::belownested:
      return name + ": final log-likelihood below that of model " + std::to_string(fit.nested) +
             ", which it nests";
    case fitstatus::stopped: return name + ": stopped on request";
    case fitstatus::boundary: return name + ": converged at a boundary: " + fit.boundary;
  }
  return name + ": unknown status";
}

std::string statusadvice(const modelfit& fit) {
  switch (fit.status) {
    case fitstatus::converged: return "";
    case fitstatus::iterlimit:
      return "check the scaling of y and the covariates, near-collinear columns, the observations per subject "
             "and nq; raising maxit rarely helps";
    case fitstatus::nonfinite:
      return "check the scaling of y and the covariates, near-collinear columns and the observations per "
             "subject";
    case fitstatus::notposdef:
      return "a parameter may not be identified: check near-collinear columns; with a random-scale SD near 0, "
             "fit model 2 instead";
    case fitstatus::belownested: return "use a larger nq, adaptive quadrature, or another ncov";
    case fitstatus::stopped: return "fit again without stopping";
    case fitstatus::boundary:
      if (fit.boundarysd)
        return "the subjects do not differ in their WS variance: report model 2 (the model without the "
               "random scale)";
      return "the data do not support a variance parameter: drop the covariate whose coefficient runs off "
             "(a large estimate with a huge standard error) or merge its groups, fit the simpler model, or use "
             "more subjects; do not use these estimates as they stand";
  }
  return "";
}

std::string modelnote(const modelfit& fit) {
  const std::string note = statusnote(fit), advice = statusadvice(fit);
  return advice.empty() ? note : note + "; what to try: " + advice;
}

void stdresid(const designview& d, const paramview& par, std::span<const double> theta,
              std::span<const double> theta2, bool haveeb, std::span<double> zerr, workpool* pool) {
  const std::span<const int> idni = d.idni;
  const std::span<const double> y = d.y, x = d.x, u = d.u, w = d.w;
  const std::span<const double> beta = par.beta, alpha = par.alpha, tau = par.tau, spar = par.spar;
  const int p = d.p, r = d.r, s = static_cast<int>(tau.size()), ns = static_cast<int>(spar.size());
  const sz nobs = static_cast<sz>(d.nobs), c2 = static_cast<sz>(d.nc2);
  std::vector<sz> start(c2 + 1, 0);
  for (sz i = 0; i < c2; ++i) start[i + 1] = start[i] + static_cast<sz>(idni[c2 + i]);
  // Subjects i0..i1-1; every observation's value depends on its own data alone.
  const auto subjects = [&](sz i0, sz i1) {
    for (sz i = i0; i < i1; ++i) {
      const double m1 = !haveeb ? 0.0 : ns > 0 ? theta2[i] : theta[i];
      const double m2 = haveeb && ns > 0 ? theta2[c2 + i] : 0.0;
      for (sz n = start[i]; n < start[i + 1]; ++n) {
        double xb = 0, ua = 0, wt = 0;
        for (int k = 0; k < p; ++k) xb += x[static_cast<sz>(k) * nobs + n] * beta[k];
        for (int k = 0; k < r; ++k) ua += u[static_cast<sz>(k) * nobs + n] * alpha[k];
        for (int k = 0; k < s; ++k) wt += w[static_cast<sz>(k) * nobs + n] * tau[k];
        double v = wt;
        if (ns == 1)
          v = wt + spar[0] * m2;
        else if (ns == 2)
          v = wt + spar[0] * m1 + spar[1] * m2;
        else if (ns == 3)
          v = wt + spar[0] * m1 + spar[1] * (m1 * m1) + spar[2] * m2;
        const double wsvar = guardexp(v);
        double bsvar = guardexp(ua);
        if (!(bsvar > small)) bsvar = small;
        zerr[n] = (y[n] - (xb + std::sqrt(bsvar) * m1)) / std::sqrt(wsvar);
      }
    }
  };
  if (pool == nullptr || pool->size() == 1) {
    subjects(0, c2);
    return;
  }
  const sz chunk = std::max<sz>(1, c2 / (static_cast<sz>(pool->size()) * 8));
  pool->run(static_cast<int>((c2 + chunk - 1) / chunk), [&](int task, int) {
    const sz i0 = static_cast<sz>(task) * chunk;
    subjects(i0, std::min(c2, i0 + chunk));
  });
}


void onepass(const designview& d, int cycles, int nq, int ncov, const paramview& par, passresult& out,
             const passopts& opt) {
  const int nc2 = d.nc2;
  const rule g = makerule(nq);
  const int first = std::clamp(opt.first, 0, nc2);
  const int count = opt.count < 0 ? nc2 - first : std::min(opt.count, nc2 - first);
  const int nthreads = std::clamp(std::min(opt.threads, count / 4), 1, 4096);
  const bool adaptive = cycles == 3 ? !opt.theta2.empty() : !opt.theta.empty();
  workpool pool(nthreads);
  momentpass mp;
  setpass(mp, d, cycles, cycles == 1 ? 1 : d.s, ncov, nq, adaptive ? 1 : 0, g.z, g.a, first, count,
          pool, opt.isa);
  out.theta.assign(static_cast<sz>(nc2), 0.0);
  out.psd.assign(static_cast<sz>(nc2), 0.0);
  out.theta2.assign(2 * static_cast<sz>(nc2), 0.0);
  out.thetav.assign(3 * static_cast<sz>(nc2), 0.0);
  const passeb eb{opt.theta, opt.psd, opt.theta2, opt.thetav, out.theta, out.psd, out.theta2, out.thetav};
  runmoments(mp, pool, eb, par.beta, par.alpha, par.tau.first(static_cast<sz>(mp.s)), par.spar);
  out.logl = mp.logl;
  out.der = mp.der;
  out.der2a = mp.der2a;
  out.der2b = mp.der2b;
  out.modes = mp.modes;
  out.sums = mp.sums;
}

void zelmoranest(const designview& d, const fitsettings& set, const paramview& start, engineout& out) {
  passnumbers io{out};  // the passes of a restart of model 3 numbered after the earlier ones
  const std::span<const int> idni = d.idni;
  const std::span<const double> y = d.y, x = d.x, u = d.u, w = d.w;
  const std::span<const double> thetaem = start.thetaem, pvarem = start.pvarem;
  const int nc2 = d.nc2, p = d.p, r = d.r;
  int s = d.s;
  // The parameters as the fit moves them: the start values, then each model's estimates.
  std::vector<double> betav(start.beta.begin(), start.beta.end()), alphav(start.alpha.begin(), start.alpha.end()),
      tauv(start.tau.begin(), start.tau.end()), sparv(start.spar.begin(), start.spar.end());
  const std::span<double> beta = betav, alpha = alphav, tau = tauv, spar = sparv;
  const sz c2 = static_cast<sz>(nc2);
  const rule g = makerule(set.nq);

  ebstate eb;
  eb.theta.assign(c2, 0.0);
  eb.psd.assign(c2, 0.0);
  std::vector<double> zerr(static_cast<sz>(d.nobs), 0.0);

  bool havenested = false;  // the model before model 3 has run: its number and final logl
  int nestedmodel = 0;
  double lognested = 0;
  const int s0 = s;
  const int nthreads = std::clamp(std::min(set.threads, nc2 / 4), 1, 4096);
  workpool pool(nthreads);
  io.started(pool.size(), pool.shortfall());
  const designview& pd = d;
  const int ncycle = s > 0 ? 3 : 1;
  const int incr = s == 1 ? 2 : 1;
  // The partitions: contiguous ranges of whole subjects, as even in size as they can be.
  const int nparts = std::clamp(set.partitions, 1, std::max(1, nc2));
  std::vector<partition> parts(static_cast<sz>(nparts));
  for (int k = 0; k < nparts; ++k) {
    const int f = static_cast<int>(static_cast<long long>(k) * nc2 / nparts);
    const int e = static_cast<int>(static_cast<long long>(k + 1) * nc2 / nparts);
    makepartition(parts[static_cast<sz>(k)], pd, s0, f, e - f);
  }
  for (int cycles = 1; cycles <= ncycle; cycles += incr) {
    if (cycles > 1 && !io.proceed()) break;
    io.header(cycles);
    s = cycles == 1 ? 1 : s0;
    stagesizes z;
    setsizes(z, cycles, p, r, s, set.ncov, set.nq);
    for (partition& pt : parts) {
      setpartition(pt, z, set, g, pool);
      scattereb(eb, nc2, pt);
    }

    restart3 rs;
    if (cycles == 3)
      rs = restartfrom({{y, x, w, idni, nc2, d.nobs, p, s}, u, r}, beta.first(static_cast<sz>(p)),
                       alpha.first(static_cast<sz>(r)), tau.first(static_cast<sz>(s)),
                       spar.first(static_cast<sz>(z.ns)),
                       {pool.size(), [&pool](int n, const std::function<void(int)>& body) {
                          pool.run(n, [&body](int task, int) { body(task); });
                        }});
    const sz sr = static_cast<sz>(r), ss = static_cast<sz>(z.s),
             sns = static_cast<sz>(z.ns);
    std::vector<double> start;
    start.insert(start.end(), beta.begin(), beta.begin() + p);
    start.insert(start.end(), alpha.begin(), alpha.begin() + r);
    start.insert(start.end(), tau.begin(), tau.begin() + z.s);
    start.insert(start.end(), spar.begin(), spar.begin() + z.ns);
    onemodel model{parts, pool, nc2, z, set.aquad, set.mergereversed, eb, thetaem, pvarem,
                   cycles == 3 ? &rs : nullptr, io, set.maxit};
    const iterationsettings is = schedule(cycles, set, z.m, z.ns, havenested, lognested);
    iteration it(model, io, is, start);
    it.run();
    iterationend& end = it.end();
    gathereb(parts, nc2, eb);
    if (z.ns > 0 && flipsd(end))
      for (sz i = 0; i < c2; ++i) {
        eb.theta2[c2 + i] = -eb.theta2[c2 + i];
        eb.thetav[c2 + i] = -eb.thetav[c2 + i];
      }
    std::copy(end.params.begin(), end.params.begin() + p, beta.begin());
    std::copy(end.params.begin() + p, end.params.begin() + p + r, alpha.begin());
    std::copy(end.params.begin() + p + r, end.params.begin() + z.m, tau.begin());
    std::copy(end.params.begin() + z.m, end.params.end(), spar.begin());
    const evalsums& pw = end.sums;
    const bool stopped = end.stopped;

    // Status, most serious first.
    fitstatus status = statusof(end, cycles == 3 && havenested, lognested, set.conv);
    boundaryfound boundary;
    if (status == fitstatus::converged) {
      boundary = boundaryof({.idni = idni,
                             .nc2 = nc2,
                             .nobs = d.nobs,
                             .u = u,
                             .w = w,
                             .p = p,
                             .r = r,
                             .s = z.s,
                             .ns = z.ns,
                             .alpha = alpha.first(sr),
                             .tau = tau.first(ss),
                             .spar = spar.first(sns),
                             .se = end.se,
                             .vcov = pw.der2b,
                             .pool = &pool});
      if (!boundary.where.empty()) status = fitstatus::boundary;
    }

    // One more evaluation with a finer grid after a converged model 3.
    int nqcheck = 0;
    double devcheck = 0;
    if (cycles == 3 && set.quadcheck && (status == fitstatus::converged || status == fitstatus::boundary)) {
      nqcheck = std::min(set.nq + 10, maxnq);
      devcheck = quadcheck(pd, parts.front().mp, pool, eb, nqcheck, beta, alpha, tau.first(static_cast<sz>(z.s)),
                           spar.first(static_cast<sz>(z.ns)), set.ncov, pw.logl);
    }
    const bool haveeb = r > 0;
    stdresid(d, {beta.first(static_cast<sz>(p)), alpha.first(sr), tau.first(ss), spar.first(sns)}, eb.theta,
             eb.theta2, haveeb, zerr, &pool);
    modelfit fit;
    fit.status = status;
    fit.lognested = lognested;
    fit.nested = havenested ? nestedmodel : 0;
    fit.cycles = cycles;
    fit.p = p;
    fit.r = r;
    fit.s = z.s;
    fit.ns = z.ns;
    fit.npar = z.npar;
    fit.nc2 = nc2;
    fit.nobs = d.nobs;
    fit.iter = end.iter + end.before;
    fit.maxit = set.maxit;
    fit.ncent = set.ncent;
    fit.ncov = set.ncov;
    fit.conv = set.conv;
    fit.logl = pw.logl;
    fit.oridge = end.oridge;
    fit.maxder = end.maxder;
    fit.beta = beta.first(static_cast<sz>(p));
    fit.alpha = alpha.first(static_cast<sz>(r));
    fit.tau = tau.first(static_cast<sz>(z.s));
    fit.spar = spar.first(static_cast<sz>(z.ns));
    fit.se = end.se;
    fit.der = pw.der;
    fit.corec = end.corec;
    fit.vcov = pw.der2b;
    fit.haveeb = haveeb;
    fit.stopped = stopped;
    if (z.ns == 0) {
      fit.theta = eb.theta;
      fit.psd = eb.psd;
    } else {
      fit.theta2 = eb.theta2;
      fit.thetav = eb.thetav;
    }
    fit.zerr = zerr;
    fit.nq = set.nq;
    fit.nqcheck = nqcheck;
    fit.devcheck = devcheck;
    fit.boundary = boundary.where;
    fit.boundarysd = boundary.sdatzero;
    fit.pool = &pool;
    fit.threadsplanned = nthreads;
    fit.threadsstarted = pool.size();
    // The passes are let go before the result blocks are made: their design rows go on to the
    // next model, which may share them, and after model 3 they go too.
    for (partition& pt : parts) {
      endpartition(pt);
      if (cycles == 3) pt.last = momentpass{};
    }
    io.model(fit);
    if (stopped) break;
    havenested = true;
    nestedmodel = cycles;
    lognested = pw.logl;
  }
}

}  // namespace zelmoran
