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

// The settings of a fit as the caller states them: covariate counts without intercept columns,
// the intercept switches (1 = no intercept, anything else = an intercept column first) and the
// estimation settings.
struct fitsettings {
  int p = 0, r = 0, s = 0;
  int pnint = 0, rnint = 0, snint = 0;
  double conv = 1e-5;
  int nq = 11, aquad = 1, maxit = 200, ncov = 0;
};

// The reason the settings cannot be fitted, as one clause naming the setting (the program puts
// the definition file's line in front, the library returns it), or "" when they can: a negative
// count, ncov not 0..2, nq not 1..69, aquad not 0/1, nq = 1 with aquad = 1, a sub-model without
// any column, conv not finite or not above 0, maxit negative, more parameters than an int counts.
std::string checkset(const fitsettings& fs);

// The design of a fit as the engine receives it: y's cluster index idni (nc2 x 2: identifiers,
// then counts) and the nobs x p, r, s matrices x, u, w with their intercept columns; with several
// random location effects also the nobs x q matrix z of their columns (q = 0: the one-effect
// model, whose z is the intercept and is not checked).
struct designview {
  std::span<const int> idni;
  int nobs = 0, nc2 = 0;
  std::span<const double> x, u, w;
  int p = 0, r = 0, s = 0;
  std::span<const double> z = {};
  int q = 0;
  int threads = 1;  // the blocks are checked side by side on up to this many threads (the same result)
};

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

// The check of a design before its fit: at most maxre random effects, more than one subject, some
// subject with more than one observation, then each block of full column rank (mean, BS variance,
// WS variance model, then the random effects model when q >= 1, over
// observations: the engine uses u per observation, as the loading of the subject's location
// effect, so a BS covariate constant over every subject is a multiple of the intercept there).
// The design is checked as given (before standardization, which rescales columns only).
designfault checkdesign(const designview& d);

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

// Prepares a fit of y (nobs) with the cluster index idni (nc2 x 2) and the design matrices x, u, w
// ([in,out] nobs x p, r, s, intercept columns included; p, r, s >= 1; standardized in place when
// ncent = 1, intercept and constant columns kept): the statistics of y, prepcolumns, the unit map
// of the design so prepared, then startall (submandv, guardstart, startbeta, starttau, startalpha,
// randintem, scalestart) on the internal problem: fs.inside, and mapped back, the starting values
// of fs for the design as given. threads: the size of the pool the steps run on (at most a
// quarter of the subjects); no result depends on it.
void prepstart(std::span<const double> y, std::span<const int> idni, int nobs, int nc2,
               std::span<double> x, std::span<double> u, std::span<double> w, int p, int r, int s,
               int ncov, int ncent, fitstart& fs, int threads = 1);

// Fits the models of a design prepared by prepstart (y, idni, x, u, w, sizes as zelmoranest takes
// them; s as there): the engine runs on the internal problem of fs.map from fs.inside, and io
// receives every header, progress line and model mapped back to the design as given (estimates,
// standard errors, covariance matrix, derivatives, corrections, log-likelihoods; the EB values and
// residuals are the same in both). maxder and the convergence test are the engine's: the largest
// derivative of the internal problem.
void fitmodels(std::span<const int> idni, std::span<const double> y, std::span<const double> x,
               std::span<const double> u, std::span<const double> w, int nc2, int p, int r, int& s,
               const enginesettings& set, const fitstart& fs, engineout& io);
// The same on a design the caller gives up (y, x, u, w moved in, nobs = y.size()): the internal
// problem is made in its arrays, without a second copy, and they are freed on return.
void fitmodels(std::span<const int> idni, insidedata&& data, int nc2, int p, int r, int& s,
               const enginesettings& set, const fitstart& fs, engineout& io);

// A fit with several random location effects (or one, with the rotated rule): the design as the
// caller holds it, intercepts included (z's intercept first where the caller adds it), and the
// labels of its columns for the parameter names.
struct severalinput {
  std::span<const int> idni;  // nsubj x 2: identifiers, then counts
  int nobs = 0, nsubj = 0;
  std::span<const double> y, x, u, w, z;  // nobs x p, r, s, q column-major
  int p = 0, r = 0, s = 0, q = 1;
  int ncov = 0, ncent = 0;
  designlabels labels;
};

// Prepares and fits a several-effect design: the checks of checkdesign with z as a fourth block
// ("random effects model"), the column statistics and the unit map (z's columns scaled, not
// centred, so that the correlations of the effects are those of the caller's units), startmulti,
// then fitmulti; every model reaches io mapped back to the design as given, as fitmodels does.
// Throws std::invalid_argument with designmessage's text when the design cannot be fitted.
void fitseveral(const severalinput& in, const enginesettings& set, engineout& io);

}  // namespace zelmoran
