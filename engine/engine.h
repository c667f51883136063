// The estimation engine zelmoranest: models 1 (no scale parameters), 2 (WS variance covariates) and
// 3 (random scale), each fitted by marginal maximum likelihood with Gauss-Hermite quadrature and
// ridged Newton-Raphson / BHHH steps, each starting where the previous one stopped.
//
// The engine prints nothing and writes no file. It reports through an output side (engineout)
// that the caller passes in: cli/report.cpp for the program, lib/libout.cpp for the library.
//
// Layouts: matrices are general column-major with one row per observation (x: nobs x p, ...);
// idni is nc2 x 2 column-major (idni[c] identifier, idni[nc2 + c] count); packed symmetric
// matrices over the parameters follow the order beta, alpha, tau, spar.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "engine/model.h"
#include "kernel/exactsum.h"

namespace zelmoran {

class workpool;

// Pass at which model 3 returns to the initial ridge (model 2 does at pass 5), in the program and
// the library alike.
inline constexpr int reset3 = 10;

// Rejection threshold: one millionth in single precision.
inline constexpr double rejectq = 9.999999974752427e-07;

// Model 3 counts as below the model it nests when its log-likelihood is lower by more than this
// fraction of that model's (the two differ by quadrature error only when the random scale vanishes).
inline constexpr double below2q = 1e-8;

// How a model ended, decided once its final pass is done. Every status but converged is noted by
// the output side; when several apply, the first in this order is given: nonfinite, stopped,
// belownested, notposdef, iterlimit, boundary. Boundary is the one status of a model that
// converged: see boundaryof.
enum class fitstatus {
  converged,  // the largest first derivative reached conv
  iterlimit,  // maxit passes made before the largest first derivative reached conv
  nonfinite,  // final log-likelihood, an estimate or a derivative is not finite
  notposdef,  // information matrix not positive definite: a sampling variance is not positive
  belownested,  // model 3: final log-likelihood below that of the model it nests (model 2, or
                // model 1 when there are no WS variance covariates)
  stopped,    // the caller asked the engine to stop
  boundary,   // converged, but at a boundary of the parameter space (modelfit::boundary says where)
};

// The boundary criterion of a converged model, in units free of those of y and the covariates
// (log variances shift by a constant when y changes units; each coefficient's standard error is
// taken times its column's SD). With v_b = exp(u'alpha) an observation's BS variance and
// v_w = exp(w'tau) its WS variance at zero random effects, the model is at a boundary when
//   (1) v_b < boundratio * v_w at some observation (the BS variance went to 0: an SD ratio below
//       1e-4, the tolerance of lme4's singular fit), or
//   (2) a standard error is beyond boundse in units of log variance, where no plausible value
//       lies (a 95% interval for a variance ratio wider than a factor e^39 = 1e17): a BS or WS
//       coefficient's SE times its column's SD over the observations, the SE of the fitted log BS
//       or log WS variance at some observation, or the SE of a model-3 scale parameter, or
//   (3) model 3: the random-scale SD is below boundsd (0 in the units of log variance).
// The first criterion met, in this order, is named.
// A variance that ran off to 0 meets (1) or (3); one that is merely small and well determined
// meets neither.
inline constexpr double boundratio = 1e-8;
inline constexpr double boundsd = 1e-4;
inline constexpr double boundse = 10;

// What the engine knows about one model once its final pass is done.
struct modelfit {
  fitstatus status = fitstatus::converged;
  int cycles = 0;  // model number 1, 2, 3
  int p = 0, r = 0, s = 0, ns = 0, npar = 0;
  int nc2 = 0, nobs = 0;
  int iter = 0;  // one more than the number of passes made
  int maxit = 0, ncent = 0, ncov = 0;
  double conv = 0, logl = 0, oridge = 0, maxder = 0;
  std::span<const double> beta, alpha, tau, spar;  // after the last correction (tau: s entries)
  int nested = 0;        // model 3: the model it nests and was started from (2, or 1 when s = 1)
  double lognested = 0;  // model 3: that model's final log-likelihood
  std::span<const double> se, der, corec;          // npar each, final pass (corec after halving);
                                                   // se is NaN where the variance is not positive
  std::span<const double> vcov;                    // packed npar(npar+1)/2: inverse information
  std::span<const double> theta, psd;              // models 1, 2: nc2 each (r > 0)
  std::span<const double> theta2, thetav;          // model 3: nc2 x 2, nc2 x 3 column-major (r > 0)
  std::span<const double> zerr;                    // nobs standardized residuals, data order
  bool haveeb = false;                             // false when r = 0 (no empirical Bayes values)
  bool stopped = false;                            // the output side asked to stop in this model
  // Points per dimension nq; quadrature check of a converged model 3: points of the finer grid (0: no check)
  // and the deviance with it minus the deviance with nq, both at the final estimates.
  int nq = 0, nqcheck = 0;
  double devcheck = 0;
  std::string boundary;   // boundary: which criterion, where, and the value, e.g. "BS variance model
                          // column 2: standard error x column SD = 3.1e+04 (above 10)"
  bool boundarysd = false;  // boundary: it is the random-scale SD at 0
  // The model's description and estimates in its layout (engine/model.h; with q = 1 the layout is
  // beta, alpha, tau, spar above). Fits of the several-effect pass (q >= 2, or rotate) also give
  // each subject's posterior of the neb latent values (ebmean nc2 x neb, ebcov nc2 x neb(neb+1)/2
  // packed lower by rows, column-major over subjects) and the correlations of the location effects
  // (ncorr, row-wise) with their delta-method standard errors; beta, alpha (nalpha entries), tau
  // and spar are set from params there too, and theta, psd / theta2, thetav give the first
  // effect's (and omega's) posterior for the one-effect outputs.
  modeldesc desc;
  std::span<const double> params;
  std::span<const double> ebmean, ebcov;
  std::span<const double> cor, corse;
  workpool* pool = nullptr;  // the engine's threads, free for the output side during model()
  // Threads of the passes: as planned (the setting, at most one per four subjects) and as started
  // (pool->size(); fewer when a thread could not be created). The library warns when they differ.
  int threadsplanned = 1, threadsstarted = 1;
};

// "model 3 (random scale): <what failed>" for a failed status, empty for converged: the text of
// the model's NOTE line and of the program's message.
std::string statusnote(const modelfit& fit);

// What to try for the status of fit, as the user's guide says it ("" for converged).
std::string statusadvice(const modelfit& fit);

// statusnote followed by "; what to try: " and statusadvice ("" for converged): the library's
// note of every model, and the program's NOTE line of a boundary model.
std::string modelnote(const modelfit& fit);

// Kinds of progress line written during the iterations.
enum class passkind { rejected, newton, bhhh, maxcorr, loglik };

// One progress line: iter and ridge for rejected/newton/bhhh; a = maxcorr, b = maxder for maxcorr
// (corr and der: the correction and the derivatives they are the largest of, npar each, valid
// during the call only); a = logl for loglik.
struct passline {
  passkind kind;
  int iter = 0;
  double ridge = 0, a = 0, b = 0;
  std::span<const double> corr = {}, der = {};
};

// The output side of a fit: the engine hands it each model's header, its progress lines and its
// results, and asks it after each pass, and before each model after the first, whether to go on.
// A no after a pass ends the model with a final pass at the current parameters (as when it
// converges), its results carry stopped, and the later models are not fitted; a no before a
// model fits neither it nor the later ones.
struct engineout {
  virtual ~engineout() = default;
  virtual void header(int cycles) = 0;          // a model starts
  virtual void pass(const passline& line) = 0;  // a progress line
  virtual void model(const modelfit& fit) = 0;  // a model's results, after its final pass
  virtual bool proceed() { return true; }       // asked after each pass and between models
  // Before model 1: the threads the passes run on and, when fewer than asked for could be
  // started, a warning line (else empty).
  virtual void started(int /*threads*/, const std::string& /*warning*/) {}
};

// Per-pass quantities, exposed for the derivative checks of the tests.
struct passresult {
  double logl = 0;
  std::vector<double> der, der2a, der2b;  // npar, npar2, npar2
  std::vector<double> theta, psd, theta2, thetav;  // empirical Bayes values (r > 0), as modelfit
  std::vector<int> modes;  // per subject of the pass: modes of its rule (1 but where the scan found several)
  // The exact sums of logl, der, der2a and der2b before rounding (1 + npar + 2 npar2, as
  // momentpass::sums): the sums of passes over disjoint subjects merge to the pass over their union.
  std::vector<exactsum> sums;
};

// Settings of one engine call.
struct enginesettings {
  double conv = 1e-5;
  int nq = 11, aquad = 1, maxit = 200, ncent = 0, ncov = 0;
  double ridgein = 0;
  int threads = 1;         // threads of the passes (at most one per four subjects are used)
  int isa = 0;             // point kernels (kernelisa): 0 by CPU, 1 baseline, 2 AVX2, 3 AVX-512 where the CPU has it
  bool quadcheck = false;  // check a converged model 3 against a reference rule (nq + 10 points, at most maxnq)
  bool scanmodes = true;   // model 3: scan each subject's posterior for several modes (tests: false fits
                           // with the rule adapted to one mode, blind to the others)
  bool rotate = false;     // q = 1: the several-effect pass with its rotated rule (q >= 2 always)
  double prune = 1e-12;    // several-effect pass: product-rule points below this fraction dropped
  // The one-effect passes over this many partitions of the subjects (contiguous ranges of whole
  // subjects, each with its own copy of their data), their exact sums merged; in reverse order
  // when mergereversed. Every result is the same bits for any number and order (tests).
  int partitions = 1;
  bool mergereversed = false;
};

// Options of a single pass: threads, kernels as in enginesettings, and the subjects it covers
// (first, count; count < 0: all from first on).
struct passopts {
  int threads = 1, isa = 0;
  int first = 0, count = -1;
  // Adaptive grid centred on these posteriors (models 1, 2: theta, psd, nc2 each; model 3: theta2
  // nc2 x 2, thetav nc2 x 3, as modelfit); empty: the standard rule.
  std::span<const double> theta, psd, theta2, thetav;
};

// Fits the models. y, x, u, w, idni as above with nobs = sum of the counts; p, r, s column counts
// (intercepts included, s >= 1, p >= 1); thetaem, pvarem (nc2): random-intercept posterior from
// the EM start; beta (p), alpha (r), tau (s), spar (ncov+1): [in,out] start values, on return the
// estimates of the last model. s holds 1 on return when only model 1 ran.
void zelmoranest(std::span<const int> idni, std::span<const double> y, std::span<const double> x,
                 std::span<const double> u, std::span<const double> w, int nc2, int p, int r, int& s,
                 const enginesettings& set, std::span<const double> thetaem,
                 std::span<const double> pvarem, std::span<double> beta, std::span<double> alpha,
                 std::span<double> tau, std::span<double> spar, engineout& io);

// One likelihood pass of model `cycles` at the given parameters with the grid held fixed (the
// standard rule, no adaptation, theta ignored): logl, der, der2a, der2b summed over the subjects
// of opt (a contiguous range; idni, y, x, u, w always hold the whole data set). The pass the
// engine runs: per-subject moment sums evaluated at each grid point.
void onepass(std::span<const int> idni, std::span<const double> y, std::span<const double> x,
             std::span<const double> u, std::span<const double> w, int nc2, int p, int r, int s,
             int cycles, int nq, int ncov, std::span<const double> beta, std::span<const double> alpha,
             std::span<const double> tau, std::span<const double> spar, passresult& out,
             const passopts& opt = {});

// Standardized residuals zerr ([out], nobs) of one model from the parameters and the empirical
// Bayes means (m = theta in models 1, 2, theta2(.,1) in model 3; zero when haveeb is false), on
// the pool's threads when one is given.
void stdresid(std::span<const int> idni, std::span<const double> y, std::span<const double> x,
              std::span<const double> u, std::span<const double> w, int nc2, int p, int r, int s, int ns,
              std::span<const double> beta, std::span<const double> alpha, std::span<const double> tau,
              std::span<const double> spar, std::span<const double> theta,
              std::span<const double> theta2, bool haveeb, std::span<double> zerr,
              workpool* pool = nullptr);

}  // namespace zelmoran
