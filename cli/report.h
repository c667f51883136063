// The program's output step of the engine: the report's second half "ZELMORAN2.OUT", the iteration
// log "ZELMORAN.ITS", the result files "ZELMORAN.RE2", "ZELMORAN.EST", "ZELMORAN.RE1",
// "ZELMORAN.VAR", and the progress lines on the screen.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "kernel/writer.h"

namespace zelmoran {

// The program's output side. Its routines:
//   header  the model's dash/title/dash lines: report (after two empty lines), screen (after an
//           empty line, free-form), log (after an empty line; free-form in model 1 only).
//   pass    rejected: report line and an empty line; newton, bhhh, maxcorr, loglik: screen and log.
//   model   the results block in the report (a status other than converged adds its NOTE line
//           after the criteria, also on the screen and in the log, and to failures; a boundary
//           model's line is modelnote, the others' statusnote), then the blocks of
//           "ZELMORAN.RE2" (r > 0 only),
//           "ZELMORAN.EST", "ZELMORAN.RE1", "ZELMORAN.VAR"; the first call opens these files.
//           Labels and intercept switches come from the record, sizes and values from fit (p, r,
//           s, ns, npar of the model; arrays at least as long as those sizes, else
//           invalid_argument).
struct reportout final : engineout {
  void header(int cycles) override;
  void pass(const passline& line) override;
  void model(const modelfit& fit) override;
  // A warning about the threads: "zelmoran: warning: ..." on stderr and a NOTE line in the report.
  void started(int threads, const std::string& warning) override;

  // Set by the driver before the engine runs.
  std::vector<std::string> blab, alab, tlab;  // covariate labels without intercepts (8 characters)
  int pnint = 0, rnint = 0, snint = 0;        // 1 = sub-model without intercept
  std::span<const int> idni;                  // cluster index (nc2 x 2 column-major)
  int nc2 = 0;
  bool screen = true;                         // progress lines to standard output
  // Paths the files are opened under; messages give the fixed names (the driver points these at
  // temporary files that it renames into place).
  std::string out2path = "ZELMORAN2.OUT", itspath = "ZELMORAN.ITS", re2path = "ZELMORAN.RE2",
              estpath = "ZELMORAN.EST", re1path = "ZELMORAN.RE1", varpath = "ZELMORAN.VAR";
  std::string out2shown = "ZELMORAN2.OUT";    // how messages name the report's second half
  // Files, owned by the output step.
  writer out2, its, re2, est, re1, var;
  bool resultsopen = false;
  // The NOTE text of every model that did not converge or converged at a boundary, in order, and
  // whether any of them did not converge.
  std::vector<std::string> failures;
  bool unconverged = false;
};

// Creates "ZELMORAN2.OUT" and then "ZELMORAN.ITS" (before model 1). Throws fileerror naming a file
// that cannot be created.
void reportopen(reportout& io);

// Closes the report, the log and the four result files, in that order; files never opened are
// skipped. Every open file is closed even when one fails; the first fileerror is then rethrown.
void reportclose(reportout& io);

}  // namespace zelmoran
