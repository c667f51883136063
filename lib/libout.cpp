// The library's output step: copies each model's results into the buffers of libout; the fitted
// means and WS variances of a model's rows.
#include "lib/libout.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <stdexcept>

#include "kernel/kernel.h"

namespace zelmoran {
namespace {

using sz = std::size_t;

// The first n values of v; a shorter v is a fault of the engine and refuses the call.
std::vector<double> head(std::span<const double> v, sz n) {
  if (v.size() < n) throw std::logic_error("libout: short array");
  return std::vector<double>(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
}

// Copies count values from offset from without a range check, so the offsets and counts must come
// from the layout that sized v.
std::vector<double> part(const std::vector<double>& v, int from, int count) {
  return std::vector<double>(v.begin() + from, v.begin() + from + count);
}

// The prior of nc2 subjects' neb latent values: means 0, covariance I (packed lower by rows).
void prior(sz nc2, sz neb, std::vector<double>& mean, std::vector<double>& cov) {
  mean.assign(nc2 * neb, 0.0);
  cov.assign(nc2 * packedsize(neb), 0.0);
  for (sz k = 0; k < neb; ++k) {
    const sz e = k * (k + 1) / 2 + k;  // the diagonal element (k, k)
    // Each packed element occupies nc2 consecutive values, one per subject. With nc2 = 4 and neb =
    // 2, k = 1 gives e = 2 and fills 8..11 with ones, while the covariances at 4..7 stay 0.
    std::fill(cov.begin() + static_cast<std::ptrdiff_t>(e * nc2),
              cov.begin() + static_cast<std::ptrdiff_t>((e + 1) * nc2), 1.0);
  }
}

}  // namespace

void libout::model(const modelfit& fit) {
  if (fit.cycles < 1 || fit.cycles > 3) throw std::logic_error("libout: model number");
  libmodel& m = models[static_cast<sz>(fit.cycles - 1)];
  const sz nc2 = static_cast<sz>(fit.nc2);
  const bool several = !fit.params.empty();
  if (several) {
    m.desc = fit.desc;
    m.est = head(fit.params, static_cast<sz>(m.desc.npar()));
  } else {
    // The one-effect engine: beta, alpha, tau, spar are the layout with q = 1.
    m.desc = modeldesc{.cycles = fit.cycles, .q = 1, .p = fit.p, .r = fit.r, .s = fit.s, .ncov = fit.ncov};
    // The layout derives its own scale parameter count from cycles, q and ncov; a mismatch would
    // shift or cut the spar block.
    if (m.desc.ns() != fit.ns) throw std::logic_error("libout: scale parameters");
    m.est.clear();
    // The order of the list is the layout order. With q = 1 there are no correlation parameters,
    // so nothing goes between alpha and tau.
    for (const auto& [v, n] : {std::pair{fit.beta, fit.p}, {fit.alpha, fit.r}, {fit.tau, fit.s}, {fit.spar, fit.ns}}) {
      const std::vector<double> b = head(v, static_cast<sz>(n));
      m.est.insert(m.est.end(), b.begin(), b.end());
    }
  }
  const modeldesc& d = m.desc;
  const int npar = d.npar();
  // npar sizes the se and vcov copies below, so the layout and the engine must agree on it first.
  if (fit.npar != npar) throw std::logic_error("libout: parameter count");
  m.dev = -2.0 * fit.logl;
  m.beta = part(m.est, d.obeta(), d.p);
  m.alpha = part(m.est, d.oalpha(), d.nalpha());
  m.tau = part(m.est, d.otau(), d.s);
  m.spar = part(m.est, d.ospar(), d.ns());
  m.se = head(fit.se, static_cast<sz>(npar));
  const sz neb = static_cast<sz>(d.neb());
  if (several) {
    if (fit.haveeb) {
      m.ebmean = head(fit.ebmean, nc2 * neb);
      m.ebcov = head(fit.ebcov, nc2 * packedsize(neb));
    } else {
      prior(nc2, neb, m.ebmean, m.ebcov);
    }
    m.cor = head(fit.cor, static_cast<sz>(d.ncorr()));
    m.corse = head(fit.corse, static_cast<sz>(d.ncorr()));
  } else {
    if (!fit.haveeb) {
      prior(nc2, neb, m.ebmean, m.ebcov);
    } else if (fit.cycles == 3) {
      // Two latent values per subject, location and scale, so three packed elements each:
      // variance, covariance, variance.
      m.ebmean = head(fit.theta2, 2 * nc2);
      m.ebcov = head(fit.thetav, 3 * nc2);
    } else {
      m.ebmean = head(fit.theta, nc2);
      m.ebcov = head(fit.psd, nc2);
      // psd holds standard deviations, while ebcov holds variances in every case.
      for (double& v : m.ebcov) v = v * v;
    }
    m.cor.clear();
    m.corse.clear();
  }
  m.zerr = head(fit.zerr, static_cast<sz>(fit.nobs));
  const sz np = static_cast<sz>(npar);
  // The loop below indexes vcov directly instead of going through head, so its length is checked
  // here.
  if (fit.vcov.size() < packedsize(np)) throw std::logic_error("libout: short array");
  m.vcov.assign(np * np, 0.0);
  // Unpacks the lower triangle and mirrors it. With np = 3, i = 2 and j = 1 read packed element 4
  // and write positions 5 and 7.
  for (sz i = 0; i < np; ++i)
    for (sz j = 0; j <= i; ++j) m.vcov[i + j * np] = m.vcov[j + i * np] = fit.vcov[i * (i + 1) / 2 + j];
  m.logl = fit.logl;
  m.oridge = fit.oridge;
  m.maxder = fit.maxder;
  m.conv = fit.conv;
  m.passes = fit.iter - 1;
  m.stopped = fit.stopped;
  m.status = fit.status;
  m.note = modelnote(fit);
  m.nqcheck = fit.nqcheck;
  m.devcheck = fit.devcheck;
  // Set after all the copies, so a model whose first call throws partway is not marked as run.
  m.ran = true;
  threadsplanned = fit.threadsplanned;
  threadsstarted = fit.threadsstarted;
}

void fittedrows(const modeldesc& d, std::span<const double> est, const rowdesign& g,
                std::span<const double> ebmean, int nsubj, std::span<const int> subject, std::span<double> mean,
                std::span<double> wsvar) {
  const sz nobs = static_cast<sz>(g.nobs), ns = static_cast<sz>(nsubj);
  const int q = d.q;
  // Views into est, not copies; est must hold the full npar values in layout order.
  const std::span<const double> beta = est.subspan(static_cast<sz>(d.obeta()), static_cast<sz>(d.p)),
                                alpha = est.subspan(static_cast<sz>(d.oalpha()), static_cast<sz>(d.nalpha())),
                                eta = est.subspan(static_cast<sz>(d.ocorr()), static_cast<sz>(d.ncorr())),
                                tau = est.subspan(static_cast<sz>(d.otau()), static_cast<sz>(d.s)),
                                spar = est.subspan(static_cast<sz>(d.ospar()), static_cast<sz>(d.ns()));
  double c[maxre * maxre];
  corrfactor(q, eta.data(), c);
  // The SDs of the effects after the first: d_k = sqrt(exp(alpha_k)).
  double sd[maxre] = {0, 0, 0};
  // alpha holds the r coefficients of the first effect, then one log variance per further effect:
  // with r = 2, the second effect (k = 1) reads alpha[2]. sd[0] depends on the row's u and is set
  // in the loop.
  for (int k = 1; k < q; ++k) sd[k] = std::sqrt(std::exp(alpha[static_cast<sz>(d.r + k - 1)]));
  for (sz n = 0; n < nobs; ++n) {
    // One slot more than maxre, for the scale value that follows the q location effects in model
    // 3. The zeros stand for the population level.
    double m[maxre + 1] = {0, 0, 0, 0};
    const int i = subject[n];
    if (i >= 0)
      for (int k = 0; k < d.neb(); ++k) m[k] = ebmean[static_cast<sz>(k) * ns + static_cast<sz>(i)];
    if (!mean.empty()) {
      double xb = 0;
      for (int k = 0; k < d.p; ++k) xb += g.x[static_cast<sz>(k) * nobs + n] * beta[static_cast<sz>(k)];
      // At the population level every effect is 0, so the mean is just x'beta and the variance
      // model need not be evaluated.
      if (i >= 0) {
        double ua = 0;
        for (int k = 0; k < d.r; ++k) ua += g.u[static_cast<sz>(k) * nobs + n] * alpha[static_cast<sz>(k)];
        sd[0] = std::sqrt(std::exp(ua));
        // b = D C m, then z'b
        for (int k = 0; k < q; ++k) {
          double cm = 0;
          // Only the lower triangle of C is read, stored by rows. With q = 2, k = 1 gives c[2] *
          // m[0] + c[3] * m[1].
          for (int j = 0; j <= k; ++j) cm += c[k * q + j] * m[j];
          xb += g.z[static_cast<sz>(k) * nobs + n] * (sd[k] * cm);
        }
      }
      mean[n] = xb;
    }
    if (!wsvar.empty()) {
      double v = 0;
      for (int k = 0; k < d.s; ++k) v += g.w[static_cast<sz>(k) * nobs + n] * tau[static_cast<sz>(k)];
      if (d.cycles == 3 && i >= 0) {
        // at walks through spar in its stored order: the linear effects, the quadratic one, then
        // the scale SD. With q = 2 and ncov = 2 these are spar[0..1], spar[2] and spar[3]; with
        // ncov = 0 the SD is spar[0].
        sz at = 0;
        if (d.ncov >= 1)
          for (int k = 0; k < q; ++k) v += spar[at++] * m[k];
        // The quadratic term uses the first location effect alone, whatever q is.
        if (d.ncov == 2) v += spar[at++] * (m[0] * m[0]);
        v += spar[at] * m[q];
      }
      // v was summed on the log scale, so the effects multiply the variance.
      wsvar[n] = std::exp(v);
    }
  }
}

}  // namespace zelmoran
