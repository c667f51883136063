// The run of the command-line program: definition file, data, preparation of the covariates,
// starting values, the report's first half, the engine, and the join of the two report halves
// into the report file.
#pragma once

#include <string>
#include <vector>

#include "cli/settings.h"
#include "fit/fit.h"

namespace zelmoran {

// Fixed names of the two report halves in the working directory.
inline constexpr const char* half1name = "ZELMORAN1.OUT";
inline constexpr const char* half2name = "ZELMORAN2.OUT";

// The data, statistics and starting values of a run once the preparation steps are done.
struct prepared : fitstart {
  modeldata md;                      // from readat; x, u, w standardized when ncent = 1
  int pold = 0, rold = 0, sold = 0;  // covariate counts as read (intercepts not counted)
  int p = 0, r = 0, s = 0;           // column counts of x, u, w (intercepts counted)
  int ns = 0;                        // ncov + 1
};

// Reads the data of st (already checked) and computes everything the report's first half and
// the engine start from: intercept bookkeeping, then prepstart.
// Throws runerror on unreadable data, or when st has a model without any column or ncov outside
// 0..2 (settings that checkdef refuses).
void prepare(const settings& st, prepared& pr);

// Runs the engine on pr: its report half "ZELMORAN2.OUT", the iteration log and the result files.
// pr's starting values become the estimates of the last model. Returns the status note of every
// model that did not converge. Throws fileerror when a file cannot be written.
std::vector<std::string> estimate(const settings& st, prepared& pr);

// Writes the report file fileout (trailing blanks removed) as the bytes of "ZELMORAN1.OUT"
// followed by those of "ZELMORAN2.OUT", then removes both halves. No command interpreter is
// involved: the name is used as it stands. When the report cannot be written, both halves are
// kept, nothing partial is left under that name, and runerror names the file.
void joinreport(const std::string& fileout);

// The whole run: readdef(defpath), checkdef, writedef, prepare, printdesc, estimate, joinreport.
// Nothing but the echo file is written before the definition and the data have been read.
// Returns the status notes of the models that did not converge (empty: every model converged).
std::vector<std::string> runprogram(const std::string& defpath);

}  // namespace zelmoran
