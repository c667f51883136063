// Model 3's restart away from the random-scale SD = 0. The SD enters the likelihood only as
// SD * omega with omega standard normal, so the likelihood is even in the SD and SD = 0 is always
// a stationary point; when the WS variances do differ between subjects it is a saddle, which
// Newton steps from a small start can end at; the information is then not positive definite. On
// few observations per subject the random location and the random scale are hard to tell apart,
// and the maximum can lie where the BS variance of some subjects has collapsed to 0 (log BS
// variance -> -infinity) while the iterations end at a local maximum elsewhere, or the reverse. A
// model 3 whose iterations meet the convergence criterion at such a point (|SD| < nearzero with
// an information that is not positive definite; on few observations per subject also |SD| <
// nearzero or a collapsed BS variance) is fitted again from the point it started from with larger
// SDs and with a collapsed start, and the best of the maxima is kept.
#pragma once

#include <span>
#include <vector>

#include "engine/engine.h"
#include "engine/stage.h"
#include "start/start.h"

namespace zelmoran {

// |SD| below this counts as the stationary point SD = 0 (the SD of a log variance: unit-free).
inline constexpr double nearzero = 0.05;

// One restart: model 2's estimates with this SD, and with alpha moved towards collapsed BS
// variances when collapse is set (collapsedstart).
struct restartpoint {
  double sd = 0;
  bool collapse = false;
};

// The restarts in order; an SD of 0 stands for the start scalestart gives at model 2's
// estimates, at least restartfloor.
inline constexpr restartpoint restarts[] = {{0, false}, {1.0, false}, {2.5, false}, {0, true}};
inline constexpr double restartfloor = 0.5;

// The collapse start lowers the log BS variance of the subjects below the mean by this much.
inline constexpr double collapselog = 10;

// A BS variance below this fraction of the variance of y counts as collapsed.
inline constexpr double bsfloor = 1e-8;

// Few observations per subject: at most this many on average.
inline constexpr int fewobs = 5;

// The fewest passes left of maxit for which a restart is made.
inline constexpr int minpasses = 5;

// What the restarts read of the data: as scalestart, and u (nobs x r) for the BS variances.
struct restartdata {
  scaledata d;
  std::span<const double> u;
  int r = 0;
};

// The end of one attempt at model 3 as the engine holds it: parameters, posterior, the final
// pass's log-likelihood and sums, and how the iterations ended.
struct attemptend {
  std::span<double> beta, alpha, tau, spar;  // p, r, s, ns
  ebstate& eb;
  double& logl;
  std::vector<double>&der, &der2a, &der2b, &se, &corec;
  double &maxder, &oridge;
  int& ierfin;
  bool& converged;
};

// A copy of an attemptend.
struct attemptcopy {
  std::vector<double> beta, alpha, tau, spar, der, der2a, der2b, se, corec;
  ebstate eb;
  double logl = 0, maxder = 0, oridge = 0;
  int ierfin = 0;
  bool converged = false;
};

// Model 3's restarts: its start, the restarts, the best attempt so far.
struct restart3 {
  std::vector<double> beta, alpha, tau, spar;  // where model 3 started
  std::vector<restartpoint> points;            // the restarts, in order, SDs filled in
  std::span<const double> u;                   // the data's u (nobs x r)
  int nobs = 0, r = 0;
  bool few = false;                            // few observations per subject (fewobs)
  double logfloor = 0;                         // log(bsfloor var(y))
  std::size_t next = 0;                        // the next of points
  int passes = 0;                              // passes of the attempts before the current one
  bool havekept = false;
  attemptcopy kept;
};

// The restarts of a model 3 that starts at beta, alpha, tau, spar (p, r, s, ns): the points of
// restarts, each tried when the best attempt before it needs one. run: the subjects' tasks of the
// random-scale start (no result depends on it).
restart3 restartfrom(const restartdata& d, std::span<const double> beta, std::span<const double> alpha,
                     std::span<const double> tau, std::span<const double> spar, const taskrunner& run = {});

// Called when an attempt has ended after `passes` passes (stopped: the caller asked to stop;
// maxit: the passes of the whole model). The better of it and the best earlier attempt (the
// higher finite log-likelihood; the earlier one on a tie) is left in now. Returns true when
// model 3 is to be fitted again: the best attempt met the convergence criterion at a point of the
// kinds above, a restart is left and at least minpasses of maxit are; the best attempt
// is then kept in rs and now's parameters are model 3's start with the next restart's SD (and
// alpha). A restart runs the passes of maxit that are left.
bool restartagain(restart3& rs, const attemptend& now, int passes, bool stopped, int maxit);

// The engine's output side with the pass numbers of an attempt following those of the attempts
// before it (base: the passes made before the current attempt).
struct passnumbers : engineout {
  engineout& out;
  int base = 0;
  explicit passnumbers(engineout& o) : out(o) {}
  void header(int cycles) override { out.header(cycles); }
  void pass(const passline& line) override {
    passline l = line;
    l.iter += base;
    out.pass(l);
  }
  void model(const modelfit& fit) override { out.model(fit); }
  bool proceed() override { return out.proceed(); }
  void started(int threads, const std::string& warning) override { out.started(threads, warning); }
};

}  // namespace zelmoran
