// The likelihood pass from per-subject moment sums, for every model.
//
// Per subject the pass forms, in the order of the subject's observations, weighted sums of the
// products of the design values (x, u, w and the constant 1) with the weights a, a s, a rc, a s^2,
// a s rc and a rc^2 (a = exp(-w'tau), s = sigma_b of the observation, rc = its residual at the
// centre c of the subject's grid). At a grid point with first latent value t1 (d = t1 - c) and
// WS shift l, the residual is rc - s d and the WS variance exp(w'tau + l), so the point's
// log-density sum, its first derivatives and its second derivatives are low-degree polynomials
// in d and t1, times E = exp(-l) and the scale values, of these sums: one exp per point instead of
// one per observation and point.
//
// Guards: a subject whose WS variance could reach the floor or the ceiling of the guarded exp at
// some point, or whose exp(-w'tau) would leave the normal range, is evaluated observation by
// observation with the guarded values instead. A subject whose largest point term lies outside
// about +-700 on the log scale has that term factored out of its likelihood, its derivative sums
// and its posterior weights, so the subject's log-likelihood and derivatives stay exact.
//
// Subjects run on a thread pool; each writes its empirical Bayes values into its own place and adds
// its log-likelihood and derivative sums exactly (kernel/exactsum.h) to its thread's sums, which
// are merged and rounded once: the results are the same bits for any number of threads, and for
// any split of the subjects into passes whose sums are merged.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "engine/passkern.h"
#include "engine/pool.h"
#include "kernel/exactsum.h"

namespace zelmoran {

// The model data as a pass sees it (layouts of engine.h).
struct passdata {
  std::span<const int> idni;
  std::span<const double> y, x, u, w;
  int nc2 = 0, nobs = 0, p = 0, r = 0;
};

// Posterior of each subject: the previous pass's values centre an adaptive grid (prev), and the
// pass writes the new ones (cur) when r > 0. Models 1, 2: theta, psd (nc2); model 3: theta2
// (nc2 x 2), thetav (nc2 x 3), column-major.
struct passeb {
  std::span<const double> thetaa, psda, thetaa2, thetaav;
  std::span<double> theta, psd, theta2, thetav;
};

// A subject's quadrature grid and the conditional likelihoods at its points, as the posterior
// summaries read them: points bq and weights aq (nq each), in model 3 (ns > 0) also bq2, aq2 of the
// second dimension; lik at nq points, or nq x nq with the second dimension fastest. summed: s1
// (and s2) already hold the weighted sums of the points (t1, t2) over the grid, in point order.
struct ebgrid {
  int nq = 0, ns = 0;
  const double *bq = nullptr, *aq = nullptr, *bq2 = nullptr, *aq2 = nullptr, *lik = nullptr;
  bool summed = false;
  double s1 = 0, s2 = 0;
};

// Posterior summaries of subject i (of nc2) from the raw point weights, hi their weighted sum:
// models 1, 2 write eb.theta[i] and eb.psd[i] (mean and SD), model 3 eb.theta2 (nc2 x 2 means)
// and eb.thetav (nc2 x 3: location variance, covariance, scale variance). work: nq values.
// A grid of nqc points t1, t2 with weights wt (a rule per mode) instead: the same summaries.
void ebpoints(const double* t1, const double* t2, const double* wt, const double* lik, std::size_t nqc, double hi,
              std::size_t i, std::size_t nc2, const passeb& eb);
void ebsummary(const ebgrid& g, double hi, double* work, std::size_t i, std::size_t nc2, const passeb& eb);

// Several modes. In model 3 with a location effect on the WS variance (ncov >= 1) a subject's
// posterior in the location effect t1 can have more than one mode (with ncov = 2 the WS variance is
// symmetric around its minimum, so two values of t1 explain the subject's spread alike); a rule
// adapted to one of them misses the others. Before adapting, the pass scans the subject's log
// posterior F(t1, t2) along t1 at the previous posterior mean of the scale effect t2, on an even
// lattice over [-7, 7] (widened to the previous centre +- 7 SDs) of spacing 0.2, or the main mode's
// SD when that is smaller. A subject with one local maximum (the usual case) keeps the adapted
// rule, bit for bit. With several, the subject's grid becomes a nested rule that does not depend on
// the modes' shapes: along t1 the trapezoidal rule on an even grid over the intervals where the
// profile P(t1) = F(t1, u(t1)) + log s2(t1) (u, s2: the conditional mode and SD of t2, whose
// conditional posterior has one mode) is within e^-40 of its top, of spacing s / 1.5 with s the
// smallest SD of its modes of mass at least `negligible` times the largest (the rule's error is then
// about exp(-2 pi^2 1.5^2) = 1e-19 relative); at each t1, nq points t2 = u(t1) + s2(t1) z adapted
// to the conditional posterior there, so that it also follows a posterior curved in (t1, t2).
// Log-likelihood, derivatives and EB values all come from that grid.
inline constexpr int maxmodes = 4;
inline constexpr double negligible = 1e-9;

// A subject's log posterior F(t1, t2) up to a constant (-inf where it vanishes): at n values t1 with
// t2 held at `t2`, and at one point.
struct logpost {
  double t2 = 0;
  virtual ~logpost() = default;
  virtual void eval(const double* t1, int n, double* f) const = 0;
  virtual double at2(double t1, double t2) const = 0;
  // At the n points t1 = t0 + k h (the scan's lattice; it may round differently from eval).
  virtual void lattice(double t0, double h, int n, double* f) const;
};

// The nested rule's t1 points: the intervals [lo, hi] where the profile is within e^-40 of its top
// and the spacing h (the smallest mode SD seen / 1.5; wider when the intervals would need more
// than maxnodes points); n: the profile's modes of non-negligible mass (reported).
inline constexpr int maxints = 8, maxnodes = 160;
struct modeset {
  int n = 0, nint = 0;
  bool nested = false;  // several maxima along t1: the nested rule replaces the adapted one
  double lo[maxints] = {}, hi[maxints] = {}, h = 0;
};

// The scan described above: c, sdc the previous posterior mean and SD of t1 (f.t2: that of t2);
// tw, fw: work, grown as the lattice needs.
void findmodes(const logpost& f, double c, double sdc, std::vector<double>& tw, std::vector<double>& fw,
               modeset& ms);

// The nested rule of ms with nq points per t1 point from the standard rule (gz, ga; ez =
// exp(gz^2/2)), the t2 point fastest, into t1, t2 and their weights wt (the prior density
// included); returns the number of points (at most maxnodes nq).
int moderule(const modeset& ms, const logpost& f, std::span<const double> gz, std::span<const double> ga,
             std::span<const double> ez, double* t1, double* t2, double* wt);

// The log posterior of a subject from its observations: residuals res (y - x'beta), sigma_b and
// w'tau per observation, ns and spar of model 3.
struct obspost final : logpost {
  const double *res = nullptr, *sigb = nullptr, *wt = nullptr;
  std::size_t ni = 0;
  int ns = 0;
  const double* spar = nullptr;
  void eval(const double* t1, int n, double* f) const override;
  double at2(double t1, double t2) const override;
};

// Per-thread scratch of a pass: the subject's observations, grid, points and moments.
struct passscratch {
  std::vector<double> res, sigb, wt;               // per observation of the subject
  std::vector<double> bq, aq, bq2, aq2, workqa;    // the subject's grid, nq each
  std::vector<double> la1, la2, l1, l2, e1, e2;    // per dimension: log a, WS shift part, exp(-part)
  std::vector<double> t1, dd, ee, ll, wq, lwq;     // per point (nqcp); lwq = log wq
  std::vector<double> psum, lik;                   // per point
  std::vector<double> tiles;                       // per tile of four points: t1, d, E, pra, scale values
  std::vector<double> mom, g1, mom4;               // moments (nmom x ng2), lane copies (nmom x ng2 x 4)
  std::vector<double> g4, w4;                      // four observations' design values and weights
  std::vector<double> tile, dq, acc1, acc2, accs;  // one tile's copy (literal subjects), lane accumulators
  std::vector<double> ssum;                        // lane sums of accs
  std::vector<double> derp, derp2;                 // the subject's sums over points
  std::vector<double> pmom;                        // one point's moments (observation-wise subjects)
  std::vector<double> slot;                        // the subject's terms of momentpass::sums
  exactrow part;                                   // the thread's exact sums (as momentpass::sums)
  std::vector<double> scant, scanf;                // the mode scan's lattice and values
  std::vector<double> mt1, mt2, mwt;               // a rule per mode: points and weights
  unsigned long setupfor = 0;                      // the pass whose standard-rule points t1 .. tiles hold
  bool setupok = false;                            // and that set-up's result and range of l
  double setuplmin = 0, setuplmax = 0;
  std::vector<double> gap, gap2;                   // unused: space between the threads' records
};

// One stage's pass: sizes, the standard rule, design rows, exact sums, scratch, and the chosen kernels.
struct momentpass {
  int cycles = 1, p = 0, r = 0, s = 0, ns = 0, m = 0, npar = 0, nq = 0, nqc = 0, aquad = 0;
  bool scan = false;  // model 3, ncov >= 1, adaptive: subjects are scanned for several modes
  int isa = isaauto;  // the kernels asked for (kernelisa)
  std::size_t npar2 = 0, nqcp = 0, ng2 = 0;
  int first = 0, count = 0;  // the subjects of the pass
  passdata d;
  std::vector<double> gz, ga, ez, lga;  // the standard rule; exp(z^2/2); log ga
  unsigned long passno = 0;  // passes run (runmoments)
  std::shared_ptr<const double[]> rows;  // nobs x (m + 1): x, u, w and 1, row-major
  std::vector<std::size_t> start;  // first observation of each subject, nc2 + 1
  std::vector<int> gidx, blk;
  std::vector<std::size_t> momruns;  // the moment entries the kernels form: [begin, end) pairs, ascending
  kernshape shape;
  const kernels* kern = nullptr;
  // The exact sums over the pass's subjects of log h, derps (npar), the outer products derps derps'
  // (npar2, packed) and derp2 / h (npar2): logl, der, der2a and der2b before rounding.
  std::vector<exactsum> sums;
  std::vector<int> modes;     // per subject of the pass: modes of its rule (1: the adapted rule)
  std::vector<passscratch> scratch;  // per thread
  std::size_t chunk = 1;      // subjects per task
  double logl = 0;
  std::vector<double> der, der2a, der2b;
};

// Sets up the pass of model `cycles` (s WS columns) for subjects first..first+count-1 with the
// standard rule gz, ga (nq points), adaptive when aquad == 1 and r > 0, for the pool's threads (which build the design rows) and
// the kernels of isa (kernelisa: by CPU, baseline, AVX2, AVX-512). share: a pass on the same data arrays
// (may be null); when its p, r and s are those of this pass, its design rows are used instead of
// a copy of their own.
void setpass(momentpass& mp, const passdata& d, int cycles, int s, int ncov, int nq, int aquad,
             std::span<const double> gz, std::span<const double> ga, int first, int count,
             workpool& pool, int isa, const momentpass* share = nullptr);

// One pass at the given parameters: fills mp.sums, mp.logl, der, der2a, der2b and, when r > 0,
// eb's current values of the pass's subjects.
void runmoments(momentpass& mp, workpool& pool, const passeb& eb, std::span<const double> beta,
                std::span<const double> alpha, std::span<const double> tau,
                std::span<const double> spar);

// mp.logl, der, der2a and der2b: mp.sums rounded (the sums of several passes over parts of the
// subjects, merged, give the bits of one pass over them all).
void roundsums(momentpass& mp);

// The quadrature check's reference (model 3): each subject's log-likelihood at the given
// parameters by a rule that does not depend on where the posterior was found. In t1 an even grid
// (the trapezoidal rule) over [-9, 9], widened to the posterior mean +- 9 SDs (eb's current values),
// of spacing min(0.2, s / 2) with s the SD of the posterior's highest point along t1 (laid only over
// the stretches a coarse screening of the profile, spacing 0.25, finds within e^-80 of its top); at each of its
// points the integral over t2, whose conditional posterior has one mode, by nq2 points adapted to
// that conditional mode and curvature (points whose Laplace value is below e^-60 of the largest
// are left out). logl: the subjects' values (nc2).
void widepass(const momentpass& mp, workpool& pool, const passeb& eb, std::span<const double> beta,
              std::span<const double> alpha, std::span<const double> tau, std::span<const double> spar, int nq2,
              std::vector<double>& logl);

}  // namespace zelmoran
