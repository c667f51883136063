// The program's output step of the engine: the report's second half "ZELMORAN2.OUT", the iteration
// log "ZELMORAN.ITS", the result files "ZELMORAN.RE2", "ZELMORAN.EST", "ZELMORAN.RE1",
// "ZELMORAN.VAR", and the progress lines on the screen.
#pragma once

#include <atomic>
#include <exception>
#include <span>
#include <string>
#include <thread>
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
//           invalid_argument). A fit of the several-effect route (params set) is read in the
//           layout of fit.desc: its report adds the further effects' log variances, the
//           correlation parameters and the scale parameter of each effect, and (q >= 2) the
//           random-effect block of SDs and correlations; EST holds every estimate in layout
//           order (alpha with the log variances, then a record of the correlation parameters),
//           VAR the npar x npar covariance, RE2 the neb posterior means and packed covariance. The result blocks are formatted during the call (the residual
//           lines on fit.pool when its threads fill the machine's cores or the model is the
//           last, else by the writing thread from a copy) and written to their files by a thread of their own while the
//           engine goes on; that thread is joined before anything of the next model is written,
//           and by reportclose and the destructor.
// A write of that thread that failed is reported where today's serial write would have been the
// first to fail: its fileerror is thrown by the next routine called (header, pass, model,
// started, reportclose) before any write of that routine, and in place of a failure of a later
// write on this thread.
struct reportout final : engineout {
  reportout() = default;
  reportout(const reportout&) = delete;
  reportout& operator=(const reportout&) = delete;
  ~reportout() override;  // joins the writing thread (a failure it had is dropped)

  void header(int cycles) override;
  void pass(const passline& line) override;
  void model(const modelfit& fit) override;
  // A warning about the threads: "zelmoran: warning: ..." on stderr and a NOTE line in the report.
  void started(int threads, const std::string& warning) override;

  // Set by the driver before the engine runs.
  std::vector<std::string> blab, alab, tlab;  // covariate labels without intercepts (8 characters)
  int pnint = 0, rnint = 0, snint = 0;        // 1 = sub-model without intercept
  // Several-effect route: the random-effect columns' labels (without the intercept, 8
  // characters), znint = 1 when the intercept is not an effect, and the mean of each BS variance
  // column as fitted (r; the first effect's SD is reported there).
  std::vector<std::string> zlab;
  int znint = 0;
  std::vector<double> umean;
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

  // The result blocks of the last model, formatted, and the thread that writes them (in the
  // order re2, est, re1, var); its failure, if any.
  std::string re2text, esttext, vartext;
  std::vector<std::string> re1text;  // the residual lines in blocks (released once written)
  std::size_t re1blocks = 0;         // blocks of re1text in use
  bool re1later = false;             // the lines are formatted by the writing thread, from zcopy,
                                     // a block at a time (zcopy released once written)
  int re1cycles = 0;
  std::vector<double> zcopy;
  std::thread writing;
  std::exception_ptr writefailure;
  std::atomic<bool> writefailed{false};
};

// Waits for the result blocks being written; throws the fileerror of a write that failed there.
void reportsettle(reportout& io);

// Creates "ZELMORAN2.OUT" and then "ZELMORAN.ITS" (before model 1). Throws fileerror naming a file
// that cannot be created.
void reportopen(reportout& io);

// Waits for the result blocks being written, then closes the report, the log and the four result
// files, in that order; files never opened are skipped. Every open file is closed even when one
// fails; the first fileerror (a failed write of the result blocks first) is then rethrown.
void reportclose(reportout& io);

}  // namespace zelmoran
