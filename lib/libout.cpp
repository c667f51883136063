// The library's output step: copies each model's results into the buffers of libout.
#include "lib/libout.h"

#include <algorithm>
#include <cstddef>
#include <span>
#include <stdexcept>

#include "kernel/kernel.h"

namespace zelmoran {
namespace {

// The first n values of v; a shorter v is a fault of the engine and refuses the call.
std::vector<double> head(std::span<const double> v, int n) {
  if (n < 0 || v.size() < static_cast<std::size_t>(n)) throw std::invalid_argument("libout: short array");
  return std::vector<double>(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace

void libout::model(const modelfit& fit) {
  if (fit.cycles < 1 || fit.cycles > 3) throw std::invalid_argument("libout: model number");
  libmodel& m = models[static_cast<std::size_t>(fit.cycles - 1)];
  const std::size_t nc2 = static_cast<std::size_t>(fit.nc2);
  m.dev = -2.0 * fit.logl;
  m.beta = head(fit.beta, fit.p);
  m.alpha = head(fit.alpha, fit.r);
  m.tau = head(fit.tau, fit.s);
  m.spar = head(fit.spar, fit.ns);
  m.se = head(fit.se, fit.npar);
  if (fit.cycles == 3) {
    if (fit.haveeb) {
      if (fit.theta2.size() < 2 * nc2 || fit.thetav.size() < 3 * nc2)
        throw std::invalid_argument("libout: short array");
      m.thet.assign(fit.theta2.begin(), fit.theta2.begin() + static_cast<std::ptrdiff_t>(2 * nc2));
      m.pvar.assign(fit.thetav.begin(), fit.thetav.begin() + static_cast<std::ptrdiff_t>(3 * nc2));
    } else {
      m.thet.assign(2 * nc2, 0.0);
      m.pvar.assign(3 * nc2, 0.0);
      std::fill(m.pvar.begin(), m.pvar.begin() + static_cast<std::ptrdiff_t>(nc2), 1.0);
      std::fill(m.pvar.end() - static_cast<std::ptrdiff_t>(nc2), m.pvar.end(), 1.0);
    }
  } else if (fit.haveeb) {
    m.thet = head(fit.theta, fit.nc2);
    m.pvar = head(fit.psd, fit.nc2);
    for (double& v : m.pvar) v = v * v;
  } else {
    m.thet.assign(nc2, 0.0);
    m.pvar.assign(nc2, 1.0);
  }
  m.zerr = head(fit.zerr, fit.nobs);
  const std::size_t npar = static_cast<std::size_t>(fit.npar);
  if (fit.vcov.size() < packedsize(npar)) throw std::invalid_argument("libout: short array");
  m.vcov.assign(npar * npar, 0.0);
  for (std::size_t i = 0; i < npar; ++i)
    for (std::size_t j = 0; j <= i; ++j) m.vcov[i + j * npar] = m.vcov[j + i * npar] = fit.vcov[i * (i + 1) / 2 + j];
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
  m.ran = true;
  threadsplanned = fit.threadsplanned;
  threadsstarted = fit.threadsstarted;
}

}  // namespace zelmoran
