// Starting values of the several-effect model: recovery of a known covariance of the location
// effects, the posterior against the textbook formulas, the one-effect start for q = 1, the same
// bits on any pool and for any order of the subjects, and finite starts on degenerate designs.
#include "start/multistart.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "engine/model.h"
#include "engine/pool.h"
#include "start/start.h"
#include "tests/rng.h"

namespace zelmoran {
namespace {

using sz = std::size_t;

// A simulated data set and the view startmulti reads.
struct simdata {
  std::vector<int> counts;
  std::vector<double> y, x, u, z, w;
  std::vector<double> b;  // nsubj x q: the simulated location effects
  int nobs = 0, p = 3, r = 1, q = 1;
  multidata view() const { return {counts, y, x, u, z, w, nobs}; }
  modeldesc model() const {
    modeldesc m;
    m.q = q;
    m.p = p;
    m.r = r;
    m.s = 1;
    return m;
  }
};

// y_ij = 1 + 0.5 t_ij - 0.3 c_ij + z_ij'b_i + e_ij with z = (1, t, c) cut to q columns, t_ij =
// 2 j / (n - 1) (0 .. 2) and c_ij ~ N(0, 1) a second within-subject covariate, b_i ~ N(0, Sigma)
// (Sigma = L L', chol given row-major), e ~ N(0, s2). x = (1, t, c), u and w intercepts.
simdata simulate(int nsubj, int nper, int q, const std::vector<double>& chol, double s2, std::uint64_t seed) {
  simdata d;
  d.q = q;
  d.nobs = nsubj * nper;
  const sz n = static_cast<sz>(d.nobs);
  d.counts.assign(static_cast<sz>(nsubj), nper);
  d.y.resize(n);
  d.x.resize(3 * n);
  d.z.resize(static_cast<sz>(q) * n);
  d.u.assign(n, 1.0);
  d.w.assign(n, 1.0);
  d.b.resize(static_cast<sz>(nsubj * q));
  rng g{seed};
  for (int i = 0; i < nsubj; ++i) {
    double th[3], b[3] = {0, 0, 0};
    for (int k = 0; k < q; ++k) th[k] = g.norm();
    for (int a = 0; a < q; ++a)
      for (int k = 0; k <= a; ++k) b[a] += chol[static_cast<sz>(a * q + k)] * th[k];
    for (int k = 0; k < q; ++k) d.b[static_cast<sz>(k * nsubj + i)] = b[k];
    for (int j = 0; j < nper; ++j) {
      const sz l = static_cast<sz>(i * nper + j);
      const double t = nper > 1 ? 2.0 * j / (nper - 1) : 0.0, c = g.norm();
      const double zrow[3] = {1, t, c};
      d.x[l] = 1;
      d.x[n + l] = t;
      d.x[2 * n + l] = c;
      double v = 1 + 0.5 * t - 0.3 * c + std::sqrt(s2) * g.norm();
      for (int k = 0; k < q; ++k) {
        d.z[static_cast<sz>(k) * n + l] = zrow[k];
        v += zrow[k] * b[k];
      }
      d.y[l] = v;
    }
  }
  return d;
}

// inverse of the k x k row-major a by Gauss-Jordan with partial pivoting (independent of the code
// under test).
std::vector<double> inverse(std::vector<double> a, int k) {
  std::vector<double> inv(static_cast<sz>(k * k), 0.0);
  for (int i = 0; i < k; ++i) inv[static_cast<sz>(i * k + i)] = 1;
  for (int c = 0; c < k; ++c) {
    int piv = c;
    for (int r = c + 1; r < k; ++r)
      if (std::fabs(a[static_cast<sz>(r * k + c)]) > std::fabs(a[static_cast<sz>(piv * k + c)])) piv = r;
    for (int j = 0; j < k; ++j) {
      std::swap(a[static_cast<sz>(c * k + j)], a[static_cast<sz>(piv * k + j)]);
      std::swap(inv[static_cast<sz>(c * k + j)], inv[static_cast<sz>(piv * k + j)]);
    }
    const double d = a[static_cast<sz>(c * k + c)];
    for (int j = 0; j < k; ++j) {
      a[static_cast<sz>(c * k + j)] /= d;
      inv[static_cast<sz>(c * k + j)] /= d;
    }
    for (int r = 0; r < k; ++r) {
      if (r == c) continue;
      const double f = a[static_cast<sz>(r * k + c)];
      for (int j = 0; j < k; ++j) {
        a[static_cast<sz>(r * k + j)] -= f * a[static_cast<sz>(c * k + j)];
        inv[static_cast<sz>(r * k + j)] -= f * inv[static_cast<sz>(c * k + j)];
      }
    }
  }
  return inv;
}

// The covariance of the location effects the start's parameters describe (u an intercept):
// Sigma = D R D, D = diag(exp(alpha/2)), R from eta through the model's own map; and L = D C.
void covarianceof(const modeldesc& m, const std::vector<double>& params, std::vector<double>& sigma,
                  std::vector<double>& lfac) {
  const int q = m.q;
  std::vector<double> c(static_cast<sz>(q * q)), dsd(static_cast<sz>(q));
  corrfactor(q, params.data() + m.ocorr(), c.data());
  dsd[0] = std::exp(params[static_cast<sz>(m.oalpha())] / 2);
  for (int k = 1; k < q; ++k) dsd[static_cast<sz>(k)] = std::exp(params[static_cast<sz>(m.oalpha() + m.r + k - 1)] / 2);
  lfac.assign(static_cast<sz>(q * q), 0.0);
  for (int a = 0; a < q; ++a)
    for (int b = 0; b < q; ++b) lfac[static_cast<sz>(a * q + b)] = dsd[static_cast<sz>(a)] * c[static_cast<sz>(a * q + b)];
  sigma.assign(static_cast<sz>(q * q), 0.0);
  for (int a = 0; a < q; ++a)
    for (int b = 0; b < q; ++b)
      for (int k = 0; k < q; ++k)
        sigma[static_cast<sz>(a * q + b)] += lfac[static_cast<sz>(a * q + k)] * lfac[static_cast<sz>(b * q + k)];
}

bool allfinite(const std::vector<double>& v) {
  for (double e : v)
    if (!std::isfinite(e)) return false;
  return true;
}

// Recovery of Sigma, beta and sigma^2 on 400 subjects x 20 observations. The bounds: a log
// variance of 400 subjects has a sampling SD of about sqrt(2 / 400) = 0.07 (more for the slopes,
// whose subjects' information is smaller), a correlation about (1 - rho^2) / sqrt(400) = 0.05, and
// 20 EM iterations from a rough start leave part of the way to the maximum untaken: 0.35 on a log
// variance and 0.2 on a correlation are about five sampling SDs, wide enough for the EM's
// shortfall, narrow enough that a wrong variance (a factor 1.4) or a lost correlation fails.
TEST(MultiStart, RecoversKnownCovariance) {
  struct cas {
    int q;
    std::vector<double> sd, cor;  // cor row-wise (2,1), (3,1), (3,2)
  };
  const cas cases[] = {
      {2, {1.0, 0.6}, {0.4}},
      {2, {0.8, 0.9}, {-0.5}},
      {3, {1.0, 0.5, 0.7}, {0.3, -0.2, 0.4}},
  };
  for (const cas& c : cases) {
    SCOPED_TRACE(c.q);
    const int q = c.q;
    std::vector<double> rmat(static_cast<sz>(q * q), 1.0), sig(static_cast<sz>(q * q)), chol(static_cast<sz>(q * q), 0.0);
    sz e = 0;
    for (int a = 1; a < q; ++a)
      for (int b = 0; b < a; ++b) rmat[static_cast<sz>(a * q + b)] = rmat[static_cast<sz>(b * q + a)] = c.cor[e++];
    for (int a = 0; a < q; ++a)
      for (int b = 0; b < q; ++b) sig[static_cast<sz>(a * q + b)] = c.sd[static_cast<sz>(a)] * c.sd[static_cast<sz>(b)] * rmat[static_cast<sz>(a * q + b)];
    for (int j = 0; j < q; ++j) {
      double dd = sig[static_cast<sz>(j * q + j)];
      for (int k = 0; k < j; ++k) dd -= chol[static_cast<sz>(j * q + k)] * chol[static_cast<sz>(j * q + k)];
      chol[static_cast<sz>(j * q + j)] = std::sqrt(dd);
      for (int i = j + 1; i < q; ++i) {
        double v = sig[static_cast<sz>(i * q + j)];
        for (int k = 0; k < j; ++k) v -= chol[static_cast<sz>(i * q + k)] * chol[static_cast<sz>(j * q + k)];
        chol[static_cast<sz>(i * q + j)] = v / chol[static_cast<sz>(j * q + j)];
      }
    }
    const double s2 = 0.25;
    const simdata d = simulate(400, 20, q, chol, s2, 1234 + static_cast<std::uint64_t>(q));
    const modeldesc m = d.model();
    multistart st;
    startmulti(d.view(), m, st);
    modeldesc m1 = m;
    ASSERT_EQ(static_cast<int>(st.params.size()), m1.npar());
    ASSERT_TRUE(allfinite(st.params));
    // A mean coefficient whose column carries a random effect has the sampling SD of that effect's
    // mean over 400 subjects, sd / 20; four of those, or 0.05 for the fixed one.
    const double truth[3] = {1.0, 0.5, -0.3};
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(st.params[static_cast<sz>(k)], truth[k], k < q ? 4 * c.sd[static_cast<sz>(k)] / 20 : 0.05) << k;
    EXPECT_NEAR(st.params[static_cast<sz>(m1.otau())], std::log(s2), 0.1);
    std::vector<double> got, lfac;
    covarianceof(m1, st.params, got, lfac);
    for (int a = 0; a < q; ++a) {
      EXPECT_NEAR(std::log(got[static_cast<sz>(a * q + a)]), std::log(sig[static_cast<sz>(a * q + a)]), 0.35) << a;
      for (int b = 0; b < a; ++b) {
        const double rho = got[static_cast<sz>(a * q + b)] / std::sqrt(got[static_cast<sz>(a * q + a)] * got[static_cast<sz>(b * q + b)]);
        EXPECT_NEAR(rho, rmat[static_cast<sz>(a * q + b)], 0.2) << a << "," << b;
      }
    }
  }
}

// The posterior of each subject is that of the start's own parameters, standardized: with Sigma
// and L = D C from the parameters, V = (Sigma^-1 + Z'Z / s2)^-1, m = V Z'(y - X beta) / s2, the
// mean of theta is L^-1 m and its covariance L^-1 V L^-T (packed by rows, column-major over
// subjects). It also follows the simulated effects.
TEST(MultiStart, PosteriorIsTheStartsOwnStandardized) {
  const std::vector<double> chol = {1.0, 0, 0, 0.3, 0.5, 0, -0.2, 0.1, 0.6};
  for (int q : {2, 3}) {
    SCOPED_TRACE(q);
    std::vector<double> cq(static_cast<sz>(q * q));
    for (int a = 0; a < q; ++a)
      for (int b = 0; b < q; ++b) cq[static_cast<sz>(a * q + b)] = chol[static_cast<sz>(a * 3 + b)];
    const simdata d = simulate(60, 8, q, cq, 0.3, 99);
    const modeldesc m = d.model();
    multistart st;
    startmulti(d.view(), m, st);
    const int nsubj = 60, np = q * (q + 1) / 2;
    ASSERT_EQ(st.post.mean.size(), static_cast<sz>(nsubj * q));
    ASSERT_EQ(st.post.cov.size(), static_cast<sz>(nsubj * np));
    std::vector<double> sigma, lfac;
    covarianceof(m, st.params, sigma, lfac);
    const double s2 = std::exp(st.params[static_cast<sz>(m.otau())]);
    const std::vector<double> sinv = inverse(sigma, q), linv = inverse(lfac, q);
    const sz n = static_cast<sz>(d.nobs);
    double cross = 0, sumt2 = 0, sumb2 = 0;
    for (int i = 0; i < nsubj; ++i) {
      std::vector<double> prec = sinv, zr(static_cast<sz>(q), 0.0);
      for (int j = 0; j < 8; ++j) {
        const sz l = static_cast<sz>(i * 8 + j);
        double r = d.y[l];
        for (int k = 0; k < 3; ++k) r -= d.x[static_cast<sz>(k) * n + l] * st.params[static_cast<sz>(k)];
        for (int a = 0; a < q; ++a) {
          zr[static_cast<sz>(a)] += d.z[static_cast<sz>(a) * n + l] * r / s2;
          for (int b = 0; b < q; ++b)
            prec[static_cast<sz>(a * q + b)] += d.z[static_cast<sz>(a) * n + l] * d.z[static_cast<sz>(b) * n + l] / s2;
        }
      }
      const std::vector<double> v = inverse(prec, q);
      std::vector<double> bm(static_cast<sz>(q), 0.0), tm(static_cast<sz>(q), 0.0), tv(static_cast<sz>(q * q), 0.0);
      for (int a = 0; a < q; ++a)
        for (int b = 0; b < q; ++b) bm[static_cast<sz>(a)] += v[static_cast<sz>(a * q + b)] * zr[static_cast<sz>(b)];
      for (int a = 0; a < q; ++a)
        for (int b = 0; b < q; ++b) tm[static_cast<sz>(a)] += linv[static_cast<sz>(a * q + b)] * bm[static_cast<sz>(b)];
      for (int a = 0; a < q; ++a)
        for (int b = 0; b < q; ++b)
          for (int k = 0; k < q; ++k)
            for (int l = 0; l < q; ++l)
              tv[static_cast<sz>(a * q + b)] += linv[static_cast<sz>(a * q + k)] * v[static_cast<sz>(k * q + l)] * linv[static_cast<sz>(b * q + l)];
      for (int a = 0; a < q; ++a) {
        EXPECT_NEAR(st.post.mean[static_cast<sz>(a * nsubj + i)], tm[static_cast<sz>(a)], 1e-9) << i << " " << a;
        for (int b = 0; b <= a; ++b)
          EXPECT_NEAR(st.post.cov[static_cast<sz>((a * (a + 1) / 2 + b) * nsubj + i)], tv[static_cast<sz>(a * q + b)], 1e-9)
              << i << " " << a << "," << b;
      }
      // The first effect's posterior mean in the units of y follows the simulated one.
      const double b1 = st.post.mean[static_cast<sz>(i)] * lfac[0];
      cross += b1 * d.b[static_cast<sz>(i)];
      sumt2 += b1 * b1;
      sumb2 += d.b[static_cast<sz>(i)] * d.b[static_cast<sz>(i)];
    }
    EXPECT_GT(cross / std::sqrt(sumt2 * sumb2), 0.8);
  }
}

// q = 1 is the one-effect start: the same EM from the same start (the algebra of its E-step
// differs, so rounding apart): beta, the log BS and WS variances as startall gives them.
TEST(MultiStart, OneEffectIsTodaysStart) {
  for (double sd : {1.0, 0.3, 3.0}) {  // 0.3: the one-effect start's clamp of the BS log variance
    SCOPED_TRACE(sd);
    const simdata d = simulate(150, 7, 1, {sd}, 0.5, 7);
    multistart st;
    startmulti(d.view(), d.model(), st);
    std::vector<int> idni(300);
    for (int i = 0; i < 150; ++i) {
      idni[static_cast<sz>(i)] = i + 1;
      idni[static_cast<sz>(150 + i)] = 7;
    }
    startvalues sv;
    startall(d.y, d.x, d.u, d.w, idni, 150, d.nobs, 3, 1, 1, 0, 1.0, sv);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(st.params[static_cast<sz>(k)], sv.beta[static_cast<sz>(k)], 1e-9) << k;
    EXPECT_NEAR(st.params[3], sv.alpha[0], 1e-9);
    EXPECT_NEAR(st.params[4], sv.tau[0], 1e-9);
  }
}

// No value depends on the pool: the same bits on the caller alone and on pools of 2 and 5
// threads, on a data set of several parts.
TEST(MultiStart, SameOnAnyPool) {
  const simdata d = simulate(1500, 12, 3, {1.0, 0, 0, 0.2, 0.4, 0, 0.1, -0.1, 0.5}, 0.4, 5);
  multistart one;
  startmulti(d.view(), d.model(), one);
  for (int threads : {2, 5}) {
    workpool pool(threads);
    multistart more;
    startmulti(d.view(), d.model(), more, &pool);
    EXPECT_EQ(one.params, more.params) << threads;
    EXPECT_EQ(one.post.mean, more.post.mean) << threads;
    EXPECT_EQ(one.post.cov, more.post.cov) << threads;
  }
}

// The subjects of d in the order given, subject i cut to its first keep[i] observations.
simdata reorder(const simdata& d, const std::vector<int>& order, const std::vector<int>& keep) {
  simdata e = d;
  const sz n = static_cast<sz>(d.nobs), nsubj = d.counts.size();
  std::vector<sz> first(nsubj + 1, 0);
  for (sz i = 0; i < nsubj; ++i) first[i + 1] = first[i] + static_cast<sz>(d.counts[i]);
  e.counts.clear();
  e.y.clear();
  for (int i : order) e.counts.push_back(keep[static_cast<sz>(i)]);
  e.nobs = 0;
  for (int c : e.counts) e.nobs += c;
  const sz m = static_cast<sz>(e.nobs);
  const auto block = [&](const std::vector<double>& from, std::vector<double>& to) {
    const sz cols = from.size() / n;
    to.assign(cols * m, 0.0);
    for (sz c = 0; c < cols; ++c) {
      sz o = 0;
      for (int i : order)
        for (sz j = 0; j < static_cast<sz>(keep[static_cast<sz>(i)]); ++j, ++o)
          to[c * m + o] = from[c * n + first[static_cast<sz>(i)] + j];
    }
  };
  block(d.y, e.y);
  block(d.x, e.x);
  block(d.u, e.u);
  block(d.z, e.z);
  block(d.w, e.w);
  return e;
}

// The start is the same bits for any order of the subjects (sums over them exact), on subjects of
// uneven sizes cut into several parts, with and without a pool; each subject's posterior goes with it.
TEST(MultiStart, SameForAnyOrderOfTheSubjects) {
  const int nsubj = 1500;
  const simdata full = simulate(nsubj, 12, 3, {1.0, 0, 0, 0.2, 0.4, 0, 0.1, -0.1, 0.5}, 0.4, 6);
  std::vector<int> keep(static_cast<sz>(nsubj)), ident(static_cast<sz>(nsubj)), reversed, shuffled;
  for (int i = 0; i < nsubj; ++i) {
    keep[static_cast<sz>(i)] = 1 + (i * 7) % 12;
    ident[static_cast<sz>(i)] = i;
  }
  reversed.assign(ident.rbegin(), ident.rend());
  shuffled = ident;
  rng g{9};
  for (sz i = shuffled.size() - 1; i > 0; --i)
    std::swap(shuffled[i], shuffled[static_cast<sz>(g.uni() * static_cast<double>(i + 1)) % (i + 1)]);
  for (int q : {2, 3}) {
    simdata base = reorder(full, ident, keep);
    base.q = q;
    base.z.resize(static_cast<sz>(q * base.nobs));
    multistart one;
    startmulti(base.view(), base.model(), one);
    ASSERT_TRUE(allfinite(one.params));
    for (const std::vector<int>* order : {&reversed, &shuffled}) {
      simdata e = reorder(full, *order, keep);
      e.q = q;
      e.z.resize(static_cast<sz>(q * e.nobs));
      workpool pool(3);
      for (workpool* p : {static_cast<workpool*>(nullptr), &pool}) {
        multistart other;
        startmulti(e.view(), e.model(), other, p);
        EXPECT_EQ(other.params, one.params) << q;
        bool same = true;
        const sz packed = static_cast<sz>(q * (q + 1) / 2), ns = static_cast<sz>(nsubj);
        for (sz k = 0; k < ns; ++k) {
          const sz i = static_cast<sz>((*order)[k]);
          for (sz a = 0; a < static_cast<sz>(q); ++a)
            same = same && other.post.mean[a * ns + k] == one.post.mean[a * ns + i];
          for (sz a = 0; a < packed; ++a) same = same && other.post.cov[a * ns + k] == one.post.cov[a * ns + i];
        }
        EXPECT_TRUE(same) << q << ": a subject's posterior moved with the order";
      }
    }
  }
}

// Degenerate designs give finite starts and an interior correlation: subjects with one
// observation, every subject with one, a z column constant within every subject (a subject-level
// slope), a zero z column, too few observations for any subject's own least squares (q = 3 with
// two each), and a correlation of one (two z columns proportional within every subject).
TEST(MultiStart, DegenerateDesignsGiveFiniteStarts) {
  enum class kind { someone, allone, constant, zero, toofew, proportional };
  for (kind k : {kind::someone, kind::allone, kind::constant, kind::zero, kind::toofew, kind::proportional}) {
    SCOPED_TRACE(static_cast<int>(k));
    const int q = k == kind::toofew ? 3 : 2;
    simdata d = simulate(40, k == kind::toofew ? 2 : 6, q, q == 3 ? std::vector<double>{1, 0, 0, 0.2, 0.5, 0, 0, 0.1, 0.4}
                                                                  : std::vector<double>{1, 0, 0.3, 0.5}, 0.3, 11);
    const sz n = static_cast<sz>(d.nobs);
    if (k == kind::someone || k == kind::allone) {
      // Keep the first observation only of the first ten subjects (of all of them).
      simdata e = d;
      e.counts.clear();
      e.y.clear();
      std::vector<sz> keep;
      for (int i = 0; i < 40; ++i)
        for (int j = 0; j < 6; ++j)
          if (j == 0 || (k == kind::someone && i >= 10)) keep.push_back(static_cast<sz>(i * 6 + j));
      for (int i = 0; i < 40; ++i) e.counts.push_back(k == kind::allone || i < 10 ? 1 : 6);
      e.nobs = static_cast<int>(keep.size());
      const auto cut = [&](const std::vector<double>& from, int cols) {
        std::vector<double> to;
        for (int c = 0; c < cols; ++c)
          for (sz l : keep) to.push_back(from[static_cast<sz>(c) * n + l]);
        return to;
      };
      e.y = cut(d.y, 1);
      e.x = cut(d.x, 3);
      e.z = cut(d.z, q);
      e.u = cut(d.u, 1);
      e.w = cut(d.w, 1);
      d = e;
    } else if (k == kind::constant) {
      for (sz l = 0; l < n; ++l) d.z[n + l] = static_cast<double>(l / 6 % 5);
    } else if (k == kind::zero) {
      for (sz l = 0; l < n; ++l) d.z[n + l] = 0;
    } else if (k == kind::proportional) {
      for (sz l = 0; l < n; ++l) d.z[n + l] = 2.0;
    }
    multistart st;
    startmulti(d.view(), d.model(), st);
    EXPECT_TRUE(allfinite(st.params));
    EXPECT_TRUE(allfinite(st.post.mean));
    EXPECT_TRUE(allfinite(st.post.cov));
    const modeldesc m = d.model();
    std::vector<double> c(static_cast<sz>(q * q));
    corrfactor(q, st.params.data() + m.ocorr(), c.data());
    for (int a = 0; a < q; ++a) EXPECT_GE(c[static_cast<sz>(a * q + a)], 0.1 - 1e-12) << a;
  }
}

}  // namespace
}  // namespace zelmoran
