// The program's output step of the engine: model headers and progress lines on the screen, in the
// report's second half and in the iteration log; each model's results block and its blocks of the
// four result files.
#include "cli/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <initializer_list>
#include <string_view>
#include <system_error>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/pool.h"
#include "kernel/kernel.h"

namespace zelmoran {

namespace {

// Title of model `cycles` (1, 2, 3).
std::string modeltitle(int cycles) {
  switch (cycles) {
    case 1: return "Model without Scale Parameters";
    case 2: return "Model WITH Scale Parameters";
    case 3: return "Model WITH RANDOM Scale";
    default: throw std::invalid_argument("model number " + std::to_string(cycles) + " is not 1, 2 or 3");
  }
}

// Writes a text, already ending with its line end, to standard output when the screen is on.
void toscreen(const reportout& io, const std::string& text) {
  if (!io.screen) return;
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// One fixed-format line to the screen and the iteration log.
void bothput(reportout& io, std::string_view layout, const std::vector<fitem>& items) {
  toscreen(io, formatted(layout, items));
  wput(io.its, layout, items);
}

// One free-form line to the screen and the iteration log.
void bothfree(reportout& io, const std::vector<fitem>& items) {
  toscreen(io, freeform(items));
  wfree(io.its, items);
}

// Row label k (1-based) of a sub-model: "Intercpt" first unless nint = 1 (no intercept), then the
// covariate labels in order.
std::string rowlabel(int nint, const std::vector<std::string>& labs, int k) {
  if (nint != 1) {
    if (k == 1) return "Intercpt";
    return labs.at(k - 2);
  }
  return labs.at(k - 1);
}

// One parameter row: label, estimate, standard error, z-value and two-sided p-value. A standard
// error of NaN (no positive sampling variance) gives NaN z and p, which the formatter spells out.
// The estimate and its standard error carry the units of the data: each keeps at least three
// significant digits (exponent form below 0.00100); z and p are unit-free and keep 5 decimals.
void paramrow(writer& w, const std::string& label, double est, double se) {
  const double zval = est / se;
  const double pval = 2.0 * (1.0 - phifn(std::fabs(zval), 0));
  wput(w, "1X,A8,2(5X,G12.5),2(5X,F12.5)", {label, est, se, zval, pval});
}

// A section of a sub-model: its title (with STANDARDIZED when the covariates were standardized and
// the sub-model has more than one column), then rows k = 1..n from est and se[off + k - 1].
void section(writer& w, const std::string& name, const std::string& what, int ncent, int n, int nint,
             const std::vector<std::string>& labs, std::span<const double> est,
             std::span<const double> se, int off) {
  wtext(w, std::string(ncent == 1 && n > 1 ? " STANDARDIZED " : " ") + name + " " + what);
  for (int k = 1; k <= n; ++k) paramrow(w, rowlabel(nint, labs, k), est[k - 1], se[off + k - 1]);
}

// A fit of the several-effect route: its estimates are given in the layout of its description.
bool several(const modelfit& fit) { return !fit.params.empty(); }

// The estimates of a model by block, and where each block's standard errors start: from beta,
// alpha, tau, spar of a one-effect fit, from params in the layout of desc for the several-effect
// route (further: the q - 1 further effects' log variances; eta: the correlation parameters).
struct blocks {
  int p = 0, r = 0, s = 0, ns = 0, npar = 0, q = 1, ncov = 0;
  std::span<const double> beta, alpha, further, eta, tau, spar;
  int ob = 0, oa = 0, of = 0, oe = 0, ot = 0, os = 0;
};

blocks blocksof(const modelfit& fit) {
  blocks b;
  if (!several(fit)) {
    b.p = fit.p, b.r = fit.r, b.s = fit.s, b.ns = fit.ns, b.npar = fit.npar, b.ncov = fit.ncov;
    b.beta = fit.beta.first(static_cast<std::size_t>(b.p));
    b.alpha = fit.alpha.first(static_cast<std::size_t>(b.r));
    b.tau = fit.tau.first(static_cast<std::size_t>(b.s));
    b.spar = fit.spar.first(static_cast<std::size_t>(b.ns));
    b.oa = b.p, b.of = b.oe = b.ot = b.p + b.r, b.os = b.ot + b.s;
    return b;
  }
  const modeldesc& d = fit.desc;
  const auto part = [&](int off, int n) {
    return fit.params.subspan(static_cast<std::size_t>(off), static_cast<std::size_t>(n));
  };
  b.p = d.p, b.r = d.r, b.s = d.s, b.ns = d.ns(), b.npar = d.npar(), b.q = d.q, b.ncov = d.ncov;
  b.ob = d.obeta(), b.oa = d.oalpha(), b.of = d.oalpha() + d.r, b.oe = d.ocorr(), b.ot = d.otau(),
  b.os = d.ospar();
  b.beta = part(b.ob, d.p);
  b.alpha = part(b.oa, d.r);
  b.further = part(b.of, d.q - 1);
  b.eta = part(b.oe, d.ncorr());
  b.tau = part(b.ot, d.s);
  b.spar = part(b.os, d.ns());
  return b;
}

// Refuses a record whose arrays are shorter than its sizes say (a fault of the caller).
void checkfit(const reportout& io, const modelfit& fit) {
  auto need = [](std::size_t have, long long want, const char* what) {
    if (want < 0 || have < static_cast<std::size_t>(want))
      throw std::invalid_argument(std::string("modelfit: ") + what + " holds fewer values than its size");
  };
  if (several(fit)) {
    const modeldesc& d = fit.desc;
    if (d.q < 1 || d.q > maxre || d.p < 0 || d.r < 1 || d.s < 1 || d.cycles < 1 || d.cycles > 3 ||
        d.ncov < 0 || d.ncov > 2)
      throw std::invalid_argument("modelfit: the description's sizes are not those of a model");
    const long long npar = d.npar(), nc2 = fit.nc2, neb = d.neb();
    need(fit.params.size(), npar, "params");
    need(fit.se.size(), npar, "se");
    need(fit.der.size(), npar, "der");
    need(fit.corec.size(), npar, "corec");
    need(fit.vcov.size(), packedsize(npar), "vcov");
    need(fit.zerr.size(), fit.nobs, "zerr");
    need(io.idni.size(), 2 * nc2, "idni");
    need(fit.ebmean.size(), nc2 * neb, "ebmean");
    need(fit.ebcov.size(), nc2 * packedsize(neb), "ebcov");
    need(fit.cor.size(), d.ncorr(), "cor");
    need(fit.corse.size(), d.ncorr(), "corse");
    if (d.q >= 2) {
      need(io.umean.size(), d.r, "umean");
      need(io.zlab.size(), d.q - (io.znint != 1 ? 1 : 0), "zlab");
    }
    return;
  }
  const long long npar = fit.npar, nc2 = fit.nc2;
  if (fit.npar != fit.p + fit.r + fit.s + fit.ns)
    throw std::invalid_argument("modelfit: npar is not p + r + s + ns");
  need(fit.beta.size(), fit.p, "beta");
  need(fit.alpha.size(), fit.r, "alpha");
  need(fit.tau.size(), fit.s, "tau");
  need(fit.spar.size(), fit.ns, "spar");
  need(fit.se.size(), npar, "se");
  need(fit.der.size(), npar, "der");
  need(fit.corec.size(), npar, "corec");
  need(fit.vcov.size(), packedsize(npar), "vcov");
  need(fit.zerr.size(), fit.nobs, "zerr");
  need(io.idni.size(), 2 * nc2, "idni");
  if (fit.r > 0) {
    if (fit.cycles == 3) {
      need(fit.theta2.size(), 2 * nc2, "theta2");
      need(fit.thetav.size(), 3 * nc2, "thetav");
    } else {
      need(fit.theta.size(), nc2, "theta");
      need(fit.psd.size(), nc2, "psd");
    }
  }
}

// Row label of random effect k (0-based): "Intercpt" first unless znint = 1, then the labels of
// the random-effect columns.
std::string effectlabel(const reportout& io, int k) { return rowlabel(io.znint, io.zlab, k + 1); }

// The random effects' standard deviations and correlations with their standard errors: the first
// effect's SD exp(ubar'alpha / 2) at the mean ubar of the BS variance model's columns, the further
// ones' exp(alpha_k / 2), the SEs by the delta method from the sampling covariance (the gradient
// of SD_1 is SD_1 ubar / 2 over alpha, of SD_k SD_k / 2 at alpha_k); the correlations and their
// SEs as the fit gives them.
void covblock(reportout& io, const modelfit& fit, const blocks& b) {
  writer& w = io.out2;
  const auto cov = [&](int i, int j) {  // element (i, j) of the packed covariance, 0-based
    if (i < j) std::swap(i, j);
    return fit.vcov[static_cast<std::size_t>(packedsize(static_cast<long long>(i))) + static_cast<std::size_t>(j)];
  };
  wtext(w, "");
  wtext(w, " RANDOM EFFECTS (standard deviations, the first at the mean of the BS covariates; correlations)");
  std::string head = " Effect    with    ", rule = " --------  --------";
  for (const char* col : {"    Estimate", "AsymStdError"}) {
    head += std::string(5, ' ') + col;
    rule += std::string(5, ' ') + "------------";
  }
  wtext(w, head);
  wtext(w, rule);
  const char* row = "1X,A8,2X,A8,2(5X,G12.5)";
  double lin = 0;
  for (int k = 0; k < b.r; ++k) lin += io.umean[static_cast<std::size_t>(k)] * b.alpha[static_cast<std::size_t>(k)];
  const double sd1 = std::exp(lin / 2);
  double var1 = 0;
  for (int i = 0; i < b.r; ++i)
    for (int j = 0; j < b.r; ++j)
      var1 += io.umean[static_cast<std::size_t>(i)] * io.umean[static_cast<std::size_t>(j)] * cov(b.oa + i, b.oa + j);
  wput(w, row, {effectlabel(io, 0), std::string(8, ' '), sd1, sd1 / 2 * std::sqrt(var1)});
  for (int k = 1; k < b.q; ++k) {
    const double sd = std::exp(b.further[static_cast<std::size_t>(k - 1)] / 2);
    wput(w, row, {effectlabel(io, k), std::string(8, ' '), sd, sd / 2 * std::sqrt(cov(b.of + k - 1, b.of + k - 1))});
  }
  int e = 0;
  for (int a = 1; a < b.q; ++a)
    for (int c = 0; c < a; ++c, ++e)
      wput(w, row, {effectlabel(io, c), effectlabel(io, a), fit.cor[static_cast<std::size_t>(e)],
                    fit.corse[static_cast<std::size_t>(e)]});
}

// The results block of one model in the report.
void resultsblock(reportout& io, const modelfit& fit) {
  writer& w = io.out2;
  const blocks b = blocksof(fit);
  const double logl = fit.logl;
  const double aic = logl - b.npar;
  const double bic = logl - 0.5 * b.npar * std::log(static_cast<double>(fit.nc2));

  wput(w, "1X,\"Total  Iterations =\",I4", {fit.iter - 1});
  wput(w, "1X,\"Final Ridge value =\",F4.1", {fit.oridge});
  wtext(w, "");
  const double crit[2][3] = {{logl, aic, bic}, {-2.0 * logl, -2.0 * aic, -2.0 * bic}};
  for (int m = 0; m < 2; ++m) {
    if (m == 1) wtext(w, " ==> multiplied by -2             ");
    wput(w, "1X,A,F12.3", {std::string("Log Likelihood                 = "), crit[m][0]});
    wput(w, "1X,A,F12.3", {std::string("Akaike's Information Criterion = "), crit[m][1]});
    wput(w, "1X,A,F12.3", {std::string("Schwarz's Bayesian Criterion   = "), crit[m][2]});
    wtext(w, "");
  }
  // A boundary model's line says what to try too.
  const std::string note = fit.status == fitstatus::boundary ? modelnote(fit) : statusnote(fit);
  if (!note.empty()) {
    wtext(w, " NOTE: " + note);
    wtext(io.its, " NOTE: " + note);
    toscreen(io, " NOTE: " + note + "\n");
    io.failures.push_back(note);
    if (fit.status != fitstatus::boundary) io.unconverged = true;
  }

  wtext(w, "");
  std::string head = " Variable", rule = " --------";
  for (const char* col : {"    Estimate", "AsymStdError", "     z-value", "     p-value"}) {
    head += std::string(5, ' ') + col;
    rule += std::string(5, ' ') + "------------";
  }
  wtext(w, head);
  wtext(w, rule);

  section(w, "BETA", "(regression coefficients)", fit.ncent, b.p, io.pnint, io.blab, b.beta, fit.se, b.ob);
  section(w, "ALPHA", "(BS variance parameters: log-linear model)", fit.ncent, b.r, io.rnint, io.alab,
          b.alpha, fit.se, b.oa);
  if (b.q >= 2) {
    // The further effects' log variances, each row labelled with its effect.
    wtext(w, " Log variances of the further random effects");
    for (int k = 1; k < b.q; ++k) paramrow(w, effectlabel(io, k), b.further[k - 1], fit.se[b.of + k - 1]);
    wtext(w, " ETA (random effect correlations: unconstrained parameters)");
    int e = 0;
    for (int a = 1; a < b.q; ++a)
      for (int c = 0; c < a; ++c, ++e)
        paramrow(w, "eta(" + std::to_string(a + 1) + "," + std::to_string(c + 1) + ")", b.eta[e], fit.se[b.oe + e]);
  }
  section(w, "TAU", "(WS variance parameters: log-linear model)", fit.ncent, b.s, io.snint, io.tlab,
          b.tau, fit.se, b.ot);

  const int m = b.os;
  if (b.ns > 0 && b.q >= 2) {
    // One linear effect per location effect, then the first effect's square (ncov = 2).
    if (b.ncov == 1) wtext(w, " Random location (mean) effects on WS variance");
    if (b.ncov == 2) wtext(w, " Random linear and quadratic location (mean) effects on WS variance");
    if (b.ncov >= 1)
      for (int k = 0; k < b.q; ++k) paramrow(w, effectlabel(io, k), b.spar[k], fit.se[m + k]);
    if (b.ncov == 2) paramrow(w, "Quad Loc", b.spar[b.q], fit.se[m + b.q]);
  } else if (b.ns == 2) {
    wtext(w, " Random location (mean) effect on WS variance");
    paramrow(w, "Loc  Eff", b.spar[0], fit.se[m]);
  } else if (b.ns == 3) {
    wtext(w, " Random linear and quadratic location (mean) effects on WS variance");
    paramrow(w, "Lin  Loc", b.spar[0], fit.se[m]);
    paramrow(w, "Quad Loc", b.spar[1], fit.se[m + 1]);
  }
  if (b.ns > 0) {
    wtext(w, " Random scale standard deviation");
    paramrow(w, "Std Dev ", b.spar[b.ns - 1], fit.se[m + b.ns - 1]);
  }
  if (b.q >= 2) covblock(io, fit, b);

  if (fit.nqcheck > 0 && std::fabs(fit.devcheck) > 0.01) {
    std::string d = formatted("F30.5", {fit.devcheck});
    d = d.substr(d.find_first_not_of(' '));
    d.pop_back();  // the line end
    wput(w,
         "\"NOTE: quadrature with nq = \",I2,\" may be too coarse: deviance changes by \",A,\" with nq = \",I2,"
         "\"; what to try: fit again with nq = \",I2,\" or more and adaptive quadrature (aquad = 1)\"",
         {fit.nq, d, fit.nqcheck, fit.nqcheck});
  }
  if (fit.maxder > fit.conv && fit.iter >= fit.maxit) {
    wtext(w, "NOTE: CONVERGENCE CRITERION WAS NOT ACHIEVED");
    wtext(w, "FINAL FIRST DERIVATIVE AND CORRECTION VALUES");
    for (int l = 0; l < b.npar; ++l) wfree(w, {fit.der[l], fit.corec[l]});
  }
}

// The values of v as items of one formatted write.
std::vector<fitem> items(std::span<const double> v, int n) {
  return std::vector<fitem>(v.begin(), v.begin() + n);
}

// A line of layout appended to text.
void putinto(std::string& text, std::string_view layout, std::initializer_list<fitem> items) {
  formatinto(text, layout, std::span<const fitem>(items.begin(), items.size()));
}
void putinto(std::string& text, std::string_view layout, const std::vector<fitem>& items) {
  formatinto(text, layout, items);
}

// Empirical Bayes block: one line per cluster (models 1, 2), two per cluster (model 3).
// Several-effect route: the neb posterior means and the packed posterior covariance of each
// subject, one line for neb = 1 (as models 1, 2 with one effect), else the means on the subject's
// line and the covariance on the next (as model 3 with one effect).
// Room for bytes in the empty text t, its lines' usual size: a large text grows without doubling
// its buffer, and a smaller buffer is let go before the larger one is taken.
void reservetext(std::string& t, std::size_t bytes) {
  if (t.capacity() < bytes) std::string().swap(t);
  t.reserve(bytes);
}

void re2several(std::string& t, const reportout& io, const modelfit& fit) {
  const std::size_t nc2 = static_cast<std::size_t>(fit.nc2), neb = static_cast<std::size_t>(fit.desc.neb());
  const std::size_t npk = neb * (neb + 1) / 2;
  const std::string means = "2I12," + std::to_string(neb) + "F15.8", covs = "24X," + std::to_string(npk) + "F15.8";
  reservetext(t, 64 + nc2 * (neb == 1 ? 55 : 50 + 15 * (neb + npk)));
  t += neb == 1 ? "ID, nobs, EB mean, EB var\n" : "ID, nobs, EB mean vector, EB variance-covariance\n";
  std::vector<fitem> line;
  for (std::size_t i = 0; i < nc2; ++i) {
    line.assign({io.idni[i], io.idni[nc2 + i]});
    for (std::size_t k = 0; k < neb; ++k) line.emplace_back(fit.ebmean[k * nc2 + i]);
    if (neb == 1) {
      line.emplace_back(fit.ebcov[i]);
      putinto(t, means.substr(0, 5) + "2F15.8", line);
      continue;
    }
    putinto(t, means, line);
    line.clear();
    for (std::size_t k = 0; k < npk; ++k) line.emplace_back(fit.ebcov[k * nc2 + i]);
    putinto(t, covs, line);
  }
}

void re2block(std::string& t, const reportout& io, const modelfit& fit) {
  const int nc2 = fit.nc2;
  t.clear();
  if (several(fit)) {
    re2several(t, io, fit);
  } else if (fit.cycles == 3) {
    reservetext(t, 64 + static_cast<std::size_t>(nc2) * 125);
    t += "ID, nobs, EB mean vector, EB variance-covariance\n";
    for (int i = 0; i < nc2; ++i) {
      putinto(t, "2I12,2F15.8", {io.idni[i], io.idni[nc2 + i], fit.theta2[i], fit.theta2[nc2 + i]});
      putinto(t, "24X,3F15.8", {fit.thetav[i], fit.thetav[nc2 + i], fit.thetav[2 * nc2 + i]});
    }
  } else {
    reservetext(t, 64 + static_cast<std::size_t>(nc2) * 55);
    t += "ID, nobs, EB mean, EB var\n";
    for (int i = 0; i < nc2; ++i)
      putinto(t, "2I12,2F15.8", {io.idni[i], io.idni[nc2 + i], fit.theta[i], fit.psd[i] * fit.psd[i]});
  }
}

// Estimates block: deviance and iteration counts, then beta, alpha, tau five per line, spar on one
// line (model 3), the standard errors five per line.
// Several-effect route: alpha holds the first effect's r coefficients and the further effects'
// log variances, and the correlation parameters follow it in a record of their own (when q >= 2).
void estblock(std::string& t, const modelfit& fit) {
  t.clear();
  const blocks b = blocksof(fit);
  putinto(t, "F15.6,2I8", {-2.0 * fit.logl, fit.iter - 1, fit.maxit});
  putinto(t, "5F15.8", items(b.beta, b.p));
  if (several(fit)) {
    putinto(t, "5F15.8", items(fit.params.subspan(static_cast<std::size_t>(b.oa)), b.r + b.q - 1));
    if (!b.eta.empty()) putinto(t, "5F15.8", items(b.eta, static_cast<int>(b.eta.size())));
  } else {
    putinto(t, "5F15.8", items(b.alpha, b.r));
  }
  putinto(t, "5F15.8", items(b.tau, b.s));
  if (b.ns > 0) putinto(t, std::to_string(b.ns) + "F15.8", items(b.spar, b.ns));
  putinto(t, "5F15.8", items(fit.se, b.npar));
}

// Lines per block of the standardized residuals.
constexpr std::size_t re1block = 4096;

// Standardized residuals block: its title, then one value per observation, the lines formatted in
// blocks of re1block lines, on pool's threads when given, else on this one.
void re1lines(reportout& io, int cycles, std::span<const double> z, workpool* pool) {
  constexpr std::size_t block = re1block;
  const std::size_t nblock = (z.size() + block - 1) / block;
  if (io.re1text.size() < nblock + 1) io.re1text.resize(nblock + 1);
  io.re1blocks = nblock + 1;
  std::string& title = io.re1text[0];
  title.clear();
  putinto(title, "\"Model\",I2,\" Standardized Residuals\"", {cycles});
  const auto format = [&](int j, int) {
    const std::size_t k = static_cast<std::size_t>(j) * block, n = std::min(block, z.size() - k);
    std::string& t = io.re1text[static_cast<std::size_t>(j) + 1];
    t.clear();
    t.reserve(16 * n);  // the usual line
    formateach(t, "F15.8", z.subspan(k, n));
  };
  if (pool != nullptr && nblock > 1)
    pool->run(static_cast<int>(nblock), format);
  else
    for (std::size_t j = 0; j < nblock; ++j) format(static_cast<int>(j), 0);
}

// The residual lines of fit: formatted now on the engine's threads when they fill the machine's
// cores or nothing follows (model 3 is the last); else the residuals are copied and formatted by
// the writing thread on a core of its own while the next model iterates.
void re1prepare(reportout& io, const modelfit& fit) {
  const std::span<const double> z = fit.zerr.first(static_cast<std::size_t>(fit.nobs));
  const unsigned cores = std::thread::hardware_concurrency();
  io.re1later = fit.cycles < 3 && !fit.stopped &&
                (fit.pool == nullptr || cores == 0 || static_cast<unsigned>(fit.pool->size()) < cores);
  io.re1cycles = fit.cycles;
  if (io.re1later)
    io.zcopy.assign(z.begin(), z.end());
  else
    re1lines(io, fit.cycles, z, fit.pool);
}

// Variance-covariance block: the packed inverse information expanded to full storage, row by row.
void varblock(std::string& t, const modelfit& fit) {
  const int npar = blocksof(fit).npar;
  t.clear();
  putinto(t, "\"Model\",I2,\" Sampling Variance-Covariance Matrix\"", {fit.cycles});
  std::vector<double> packed(fit.vcov.begin(), fit.vcov.begin() + packedsize(static_cast<long long>(npar)));
  std::vector<double> full(static_cast<std::size_t>(npar) * npar);
  chams(packed, full, npar, 1, 0);
  std::vector<fitem> row(npar);
  for (int i = 0; i < npar; ++i) {
    for (int j = 0; j < npar; ++j) row[j] = full[i + static_cast<std::size_t>(j) * npar];
    putinto(t, "1X,6F13.7", row);
  }
}

// Writes the formatted result blocks of the last model, in the order re2 (r > 0), est, re1, var.
void writeblocks(reportout& io, bool withre2) {
  if (withre2) wlines(io.re2, io.re2text);
  wlines(io.est, io.esttext);
  if (io.re1later) {
    // One block of lines at a time, from the copy of the residuals.
    std::string t;
    putinto(t, "\"Model\",I2,\" Standardized Residuals\"", {io.re1cycles});
    const std::span<const double> z(io.zcopy);
    for (std::size_t k = 0; k < z.size(); k += re1block) {
      formateach(t, "F15.8", z.subspan(k, std::min(re1block, z.size() - k)));
      wlines(io.re1, t);
      t.clear();
    }
    if (z.empty()) wlines(io.re1, t);
  } else {
    for (std::size_t b = 0; b < io.re1blocks; ++b) wlines(io.re1, io.re1text[b]);
  }
  wlines(io.var, io.vartext);
  // The residuals' text and copy are not kept for the next model.
  std::vector<std::string>().swap(io.re1text);
  std::vector<double>().swap(io.zcopy);
  io.re1blocks = 0;
}

// The writing thread's failure, if any, once it has ended; else nothing.
void settle(reportout& io) {
  if (io.writing.joinable()) io.writing.join();
  if (io.writefailure) {
    std::exception_ptr e = io.writefailure;
    io.writefailure = nullptr;
    io.writefailed = false;
    std::rethrow_exception(e);
  }
}

// Runs a routine that writes on this thread: a failed write of the result blocks comes first,
// before the routine starts when it is already known, else in place of the routine's own failure.
template <typename F>
void inorder(reportout& io, F&& body) {
  if (io.writefailed) settle(io);
  try {
    body();
  } catch (const fileerror&) {
    settle(io);
    throw;
  }
}

}  // namespace

void reportopen(reportout& io) {
  wopen(io.out2, io.out2path, io.out2shown);
  wopen(io.its, io.itspath, "ZELMORAN.ITS");
  io.its.linebuffered();
  io.resultsopen = false;
}

void reportsettle(reportout& io) { settle(io); }

reportout::~reportout() {
  if (writing.joinable()) writing.join();
}

void reportclose(reportout& io) {
  // Every open file is closed even when an earlier close fails; the first failure is passed on.
  std::exception_ptr first;
  try {
    settle(io);
  } catch (...) {
    first = std::current_exception();
  }
  for (writer* w : {&io.out2, &io.its, &io.re2, &io.est, &io.re1, &io.var}) {
    if (!w->isopen()) continue;
    try {
      w->close();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  io.resultsopen = false;
  if (first) std::rethrow_exception(first);
}

void reportout::started(int, const std::string& warning) {
  if (warning.empty()) return;
  std::fprintf(stderr, "zelmoran: warning: %s\n", warning.c_str());
  inorder(*this, [&] { wtext(out2, " NOTE: " + warning); });
}

namespace {

// The model writes an empirical Bayes block: it has a BS variance column (the one-effect route),
// always on the several-effect route.
bool haveeb(const modelfit& fit) { return several(fit) ? fit.desc.r > 0 : fit.r > 0; }

// The lines of header and pass.
void headerlines(reportout& io, int cycles) {
  const std::string title = modeltitle(cycles);
  const std::string dash(title.size(), '-');

  wtext(io.out2, "");
  wtext(io.out2, "");
  for (const std::string* t : {&dash, &title, &dash}) wtext(io.out2, *t);

  toscreen(io, "\n");
  for (const std::string* t : {&dash, &title, &dash}) toscreen(io, freeform({*t}));

  wtext(io.its, "");
  for (const std::string* t : {&dash, &title, &dash}) {
    if (cycles == 1)
      wfree(io.its, {*t});
    else
      wtext(io.its, *t);
  }
}

void passlines(reportout& io, const passline& line) {
  switch (line.kind) {
    case passkind::rejected:
      wput(io.out2, "\"==> BAD NR ITERATION \",I5,\" with NEW ridge = \",F8.4", {line.iter, line.ridge});
      wtext(io.out2, "");
      break;
    case passkind::newton:
      bothput(io, "\" Newton-Raphson Iteration \",I5,\" with ridge \",F8.4", {line.iter, line.ridge});
      break;
    case passkind::bhhh:
      bothput(io, "\" BHHH Iteration \",I5,\" with ridge \",F8.4", {line.iter, line.ridge});
      break;
    case passkind::maxcorr:
      bothfree(io, {std::string("  maximum correction and derivative")});
      bothfree(io, {std::string("  "), line.a, line.b});
      break;
    case passkind::loglik:
      bothput(io, "\"   -2 Log-Likelihood = \",F14.5", {-2.0 * line.a});
      break;
  }
}

// The lines of model written on this thread, the result blocks formatted.
void modellines(reportout& io, const modelfit& fit) {
  if (fit.nqcheck > 0) {
    bothput(io, "\" Quadrature check with nq = \",I2,\": deviance changes by \",F14.5", {fit.nqcheck, fit.devcheck});
  }
  resultsblock(io, fit);

  const bool withre2 = haveeb(fit);
  if (!io.resultsopen) {
    if (withre2) wopen(io.re2, io.re2path, "ZELMORAN.RE2");
    wopen(io.est, io.estpath, "ZELMORAN.EST");
    wopen(io.re1, io.re1path, "ZELMORAN.RE1");
    wopen(io.var, io.varpath, "ZELMORAN.VAR");
    io.resultsopen = true;
  }
  if (withre2) re2block(io.re2text, io, fit);
  estblock(io.esttext, fit);
  re1prepare(io, fit);
  varblock(io.vartext, fit);
}

}  // namespace

void reportout::header(int cycles) { inorder(*this, [&] { headerlines(*this, cycles); }); }

void reportout::pass(const passline& line) { inorder(*this, [&] { passlines(*this, line); }); }

void reportout::model(const modelfit& fit) {
  reportout& io = *this;
  checkfit(io, fit);
  // The blocks of the model before are on disk (or their failure known) before this one's start.
  settle(io);
  inorder(io, [&] { modellines(io, fit); });
  const bool withre2 = haveeb(fit);
  try {
    io.writing = std::thread([&io, withre2] {
      try {
        writeblocks(io, withre2);
      } catch (...) {
        io.writefailure = std::current_exception();
        io.writefailed = true;
      }
    });
  } catch (const std::system_error&) {
    writeblocks(io, withre2);  // no thread to be had: written here
  }
}

}  // namespace zelmoran
