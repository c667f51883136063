// What both deliverables do before the engine runs: the one check of the fit settings, and the
// one preparation of the data and starting values (column statistics, standardization, subject
// summaries, least-squares starting values, the random-intercept EM). No printing, no files.
#pragma once

#include <array>
#include <span>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/model.h"
#include "fit/unitfree.h"

namespace zelmoran {

// The vocabulary of checkset's random-effect messages: the program's (nz, znint: the definition
// file's words) or the library's (nz, re_intercept: zm_data and zm_settings).
enum class setwords { program, library };

// Why a settings record cannot be fitted, as one clause naming the setting (the program puts the
// definition file's line in front, the library returns it); what: which settings it is about
// (fit: the counts, the intercept switches and the estimation settings; effects: nz and znint).
struct setfault {
  enum class kind { none, fit, effects } what = kind::none;
  std::string why;
};

// The one check of a settings record, the program's and the library's: a negative count, ncov
// not 0..2, nq not 1..69, aquad not 0/1, nq = 1 with aquad = 1, a sub-model without any column,
// conv not finite or not above 0, maxit negative, more parameters than an int counts; then the
// random location effects: nz negative, none at all, or more than maxre (the first fault found,
// in this order, worded in words' vocabulary).
setfault checkset(const fitsettings& set, setwords words = setwords::program);

// Why a design cannot be fitted, as found by checkdesign.
struct designfault {
  enum class kind {
    none,
    onesubject,  // a single subject: the BS variance is not identified
    oneobs,      // every subject has one observation: BS and WS variances not separately identified
    rank,        // a block is not of full column rank
    toomany,     // more random location effects than maxre (column: how many)
  } what = kind::none;
  int block = 0;            // rank: 0 mean, 1 BS variance, 2 WS variance, 3 random effects model
  int column = 0;           // rank: the first column (1-based) that depends on earlier ones
  std::vector<int> others;  // rank: the earlier columns it is a combination of; empty: it is zero
};

// The first column of the nobs x cols matrix a that is zero or a linear combination of the
// columns before it (kind none when there is none), by Gram-Schmidt with a relative tolerance.
designfault rankfault(std::span<const double> a, int nobs, int cols);

// The check of a design (engine/engine.h; y is not read) before its fit: at most maxre random
// effects, more than one subject, some subject with more than one observation, then each block of
// full column rank (mean, BS variance, WS variance model, then the random effects model when q >= 1, over
// observations: the engine uses u per observation, as the loading of the subject's location
// effect, so a BS covariate constant over every subject is a multiple of the intercept there).
// The design is checked as given (before standardization, which rescales columns only). The
// blocks are checked side by side on up to `threads` threads (the same result).
designfault checkdesign(const designview& d, int threads = 1);

// The message of a fault, e.g. "mean model: column 3 is a linear combination of columns 1, 2",
// "WS variance model: column 2 is zero". With labels (per block, the names of the design's
// columns in order, the intercept included: x, u, w, z) the columns are named too: "mean model:
// female2 (column 3) is a linear combination of the intercept, female (columns 1, 2)". "" for none.
std::string designmessage(const designfault& f, const std::array<std::vector<std::string>, 4>& labels = {});

// The statistics and starting values a fit starts from.
struct fitstart {
  double meany = 0, miny = 0, maxy = 0, stdy = 0;  // statistics of y (divisor nobs - 1)
  std::vector<double> meanx, stdx, minx, maxx;     // p each, before standardization
  std::vector<double> meanu, stdu, minu, maxu;     // r each
  std::vector<double> meanw, stdw, minw, maxw;     // s each
  double rcorrin = 0, sdlvin = 0;                  // subject summaries of the internal y from submandv
  double rcorr = 0, sdlv = 0;                      // the same after guardstart
  bool guarded = false;  // guardstart replaced a summary that enters the starting values
  double errv = 0;       // mean floored squared residual of the least-squares fit
  std::vector<double> beta, alpha, tau, spar;  // p, r, s, ncov + 1 starting values after the EM,
                                               // for the design as given (fs.inside mapped back)
  std::vector<double> thetaem, pvarem;         // nc2 each: random-intercept posterior of the EM
  unitmap map;         // the engine's internal problem (fit/unitfree.h)
  insidestart inside;  // the starting values above, of the internal problem (the engine's)
};

// The statistics of the columns of x, u, w ([in,out] nobs x p, r, s) into fs, then, when ncent = 1,
// the columns standardized in place with them (intercept and constant columns kept).
void prepcolumns(std::span<double> x, std::span<double> u, std::span<double> w, int nobs, int p, int r,
                 int s, int ncent, fitstart& fs);

// Prepares a fit of the design d (p, r, s >= 1, intercept columns included; x, u, w [in,out]:
// standardized in place when set.ncent = 1, intercept and constant columns kept): the statistics
// of y, prepcolumns, the unit map of the design so prepared, then startall (submandv, guardstart,
// startbeta, starttau, startalpha, randintem, scalestart, for set.ncov) on the internal problem:
// fs.inside, and mapped back, the starting values of fs for the design as given. The steps run on
// a pool of set.threads (at most a quarter of the subjects); no result depends on it.
void prepstart(const designedit& d, const fitsettings& set, fitstart& fs);

// Fits the models of a design prepared by prepstart (d as zelmoranest takes it): the engine runs
// on the internal problem of fs.map from fs.inside, and io receives every header, progress line
// and model mapped back to the design as given (estimates, standard errors, covariance matrix,
// derivatives, corrections, log-likelihoods; the EB values and residuals are the same in both).
// maxder and the convergence test are the engine's: the largest derivative of the internal problem.
void fitmodels(const designview& d, const fitsettings& set, const fitstart& fs, engineout& io);
// The same on a design whose arrays the caller gives up (d's y, x, u, w moved into data): the
// internal problem is made in those arrays, without a second copy, and they are freed on return.
void fitmodels(const designview& d, insidedata&& data, const fitsettings& set, const fitstart& fs,
               engineout& io);

// A fit with several random location effects (or one, with the rotated rule): the design as the
// caller holds it, intercepts included (z's intercept first where the caller adds it), and the
// labels of its columns for the parameter names.
struct severalinput {
  designview design;  // q >= 1: z holds every effect's column
  designlabels labels;
};

// Prepares and fits a several-effect design: the checks of checkdesign with z as a fourth block
// ("random effects model"), the column statistics and the unit map (z's columns scaled, not
// centred, so that the correlations of the effects are those of the caller's units), startmulti,
// then fitmulti, with the settings set (ncov and ncent among them); every model reaches io mapped
// back to the design as given, as fitmodels does. Throws std::invalid_argument with
// designmessage's text when the design cannot be fitted, or naming the sizes that do not describe one.
void fitseveral(const severalinput& in, const fitsettings& set, engineout& io);

}  // namespace zelmoran
