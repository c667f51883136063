// The run of the command-line program: definition file, data, preparation of the covariates,
// starting values, the report's first half, the engine, the join of the two report halves, and
// the report and result files put in place.
#pragma once

#include <string>
#include <vector>

#include "cli/files.h"
#include "cli/readat.h"
#include "cli/settings.h"
#include "engine/engine.h"
#include "fit/fit.h"

namespace zelmoran {

// Names of the two report halves when printdesc and the engine's output step are used alone; a
// run writes them to temporary files instead.
inline constexpr const char* half1name = "ZELMORAN1.OUT";
inline constexpr const char* half2name = "ZELMORAN2.OUT";

// The data, statistics and starting values of a run once the preparation steps are done.
struct prepared : fitstart {
  modeldata md;                      // from readat; x, u, w standardized when ncent = 1
  int pold = 0, rold = 0, sold = 0;  // covariate counts as read (intercepts not counted)
  int p = 0, r = 0, s = 0;           // column counts of x, u, w (intercepts counted)
  int ns = 0;                        // ncov + 1
  // The several-effect route (settings::several): z's column count and statistics (z's columns
  // as read, the intercept first unless znint = 1). The route prepares its own starting values:
  // beta, alpha, tau, spar and the EM's posterior stay empty, x, u, w as read.
  int q = 1;
  std::vector<double> meanz, stdz, minz, maxz;
};

// The one-effect design of pr as prepstart and the engine take it (z left out).
designedit onedesign(prepared& pr);

// How prepare reads the data: the reader's threads and chunks (the starting values run on the
// same threads; no result depends on them), and whether the reader's warnings go to stderr
// ("zelmoran: warning: ...") as soon as the data are read, before any later refusal.
struct prepareopts {
  readopts read;
  bool printwarnings = false;
};

// Reads the data of st (already checked) and computes everything the report's first half and
// the engine start from: intercept bookkeeping, the design check, then prepstart (on the
// several-effect route only the column statistics).
// Throws runerror on unreadable data, or when st has a model without any column or ncov outside
// 0..2 (settings that checkdef refuses).
void prepare(const settings& st, prepared& pr, const prepareopts& opt = {});

// The temporary files of a run and the names they are renamed to: the report (its first half,
// then the second appended) and its second half beside the report file, the result files in
// the working directory.
struct runfiles {
  staged report, its, est, var, re1, re2;
  std::string half2;
};

// Creates the empty temporary files of a run for the report file fileout, and the journal that
// names them (journalstaged). Throws runerror naming a file that cannot be created (a folder that
// does not exist or cannot be written).
runfiles stageall(const std::string& fileout);

// What a finished run says about its models: the NOTE text of every model that did not converge
// or converged at a boundary, in order, and whether any of them did not converge.
struct runnotes {
  std::vector<std::string> notes;
  bool unconverged = false;
};

// The mean of each BS variance column as the fit uses it: 0 for a column standardized (ncent = 1
// and a positive SD), else its mean as read (the intercept 1).
std::vector<double> fittedumean(const settings& st, const prepared& pr);

// Runs the engine on pr (fitmodels, or fitseveral on the several-effect route): the report's second half, the iteration log and the result files go to
// the temporary files of rf; the log is renamed into place as soon as it is open, so that it can
// be followed. pr's starting values become the estimates of the last model. Returns the notes of
// the models. Throws fileerror when a file cannot be written. On the one-effect route pr.md's y, x, u
// and w are used up (the engine's internal copy is made in them).
// threads: threads of the likelihood passes (the outputs do not depend on it).
runnotes estimate(const settings& st, prepared& pr, const runfiles& rf, int threads = 1);

// Appends the report's second half to its first half and removes the second half. Throws
// runerror naming the report file when it cannot be written.
void joinreport(const runfiles& rf);

// The whole run: the lock of the working folder and recover (before anything else), readdef
// (defpath), checkdef, checknames, the lock of the report's folder, stageall (and its journal),
// writedef, prepare (the data warnings to stderr as soon as read), printdesc, estimate, joinreport; then the report and the
// result files replace those of an earlier run as one set (commitset). Nothing but the echo file
// and the log is written under a final name before that; a failure or a handled signal leaves the
// earlier files as they were and removes the temporary ones. Throws runerror when another run
// holds a folder's lock (and waitvar does not ask to wait). Returns the notes of the models
// (none: every model converged).
// threads: threads of the reader and the likelihood passes (the outputs do not depend on it).
runnotes runprogram(const std::string& defpath, int threads = 1);

}  // namespace zelmoran
