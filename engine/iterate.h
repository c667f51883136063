// The safeguarded ridged Newton-Raphson / BHHH iteration of one model over a likelihood evaluator,
// as a stage object with named phases. The one-effect engine (engine/engine.cpp) and the
// several-effect fit (engine/multifit.cpp) both run their models on it.
//
// Each pass evaluates the log-likelihood l, its gradient g and the two second-derivative sums at
// the current parameters theta (der2a = sum over subjects of g_i g_i', der2b = sum of (H_i + g_i g_i'),
// so that the Hessian is der2b - der2a). With the ridge rho the step is
//   Newton:  c = (A - B)^-1 g  with A = der2a, B = der2b, both diagonals times (1 + rho),
//   BHHH:    c = A^-1 g        where the Newton matrix cannot be inverted,
// and theta + c is the next point. The safeguard keeps the best accepted point; a pass whose
// log-likelihood falls below the best one's by more than the relative threshold rejectq is
// rejected: back to the best point with its correction halved (three times), then the best point
// is evaluated again and becomes the base. The ridge grows by 0.1 at each rejection and drops to 0
// after ten passes in a row that are not worse. After convergence (the largest |g| at most conv),
// the iteration limit or a stop request, a final pass at the current point (or at the best point,
// when the current one is worse) gives the information matrix, its inverse and the standard errors.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace zelmoran {

// What one pass returns: the log-likelihood, the gradient (npar) and the two second-derivative
// sums (packed lower by rows, npar(npar+1)/2 each).
struct evalsums {
  double logl = 0;
  std::vector<double> der, der2a, der2b;
};

// The phase of the coming pass.
enum class phase {
  iterating,    // a pass whose correction is the next step
  final,        // the final pass at the current point: the inverse information and the SEs
  finalatbest,  // the final pass at the best point, the current one being worse
  done,         // no pass left
};

// Settings of one model's iteration.
struct iterationsettings {
  int maxit = 200;       // passes of the whole model (restarts included)
  double conv = 1e-5;    // convergence: the largest |first derivative| at most this
  double ridge = 0;      // the ridge of the first pass
  int resetat = 0;       // the pass at which the ridge returns to resetridge (0: never)
  double resetridge = 0;
  int halved = 0;        // the corrections of passes 1 .. halved are halved
  // The first pass of a model that nests the previous one: when its log-likelihood lies below that
  // model's (lognested) by more than below2q, the parameters nscale - 1 after oscale (the scale's
  // location effects) are set to 0 and the grid is centred anew; the better first pass is kept.
  bool retry = false;
  double lognested = 0;
  int oscale = 0, nscale = 0;
};

// The one schedule of model `cycles` in every fit, set's maxit and conv: the first ridge ridgein
// plus 0, 0.1 or 0.2 by model; back to ridgein at pass 5 of model 2 and pass reset3 of model 3;
// the corrections of the first five passes halved in a model with scale parameters (nscale of
// them, the first at oscale); model 3's first-pass retry when it nests a fitted model whose final
// log-likelihood is lognested.
iterationsettings schedule(int cycles, const fitsettings& set, int oscale, int nscale, bool nests, double lognested);

// How the iteration of a model ended.
struct iterationend {
  std::vector<double> params;  // npar: after the last correction (the best point after finalatbest)
  evalsums sums;               // of the final pass; der2b then holds the inverse information
  std::vector<double> se, corec;  // npar: standard errors (NaN where the variance is not positive)
                                  // and the final pass's correction (after halving)
  double maxder = 0, oridge = 0;  // the largest |derivative| and the ridge as the iterations ended
  int ierfin = 0;                 // the final inversion's error code (0: inverted)
  bool converged = false, stopped = false;
  int iter = 1;    // one more than the passes of the last attempt
  int before = 0;  // the passes of the attempts before it (restarts)
};

// The model as the iteration sees it. evaluate is the pass; the hooks keep the state that centres
// an adaptive rule with the point it belongs to.
struct evaluator {
  virtual ~evaluator() = default;
  // One pass at params into out (its vectors already sized).
  virtual void evaluate(std::span<const double> params, evalsums& out) = 0;
  // An attempt starts at params: the first rule's centres (kept as the attempt's start).
  virtual void begin(std::span<const double> /*params*/) {}
  // The pass just made is the best point: keep its rule's state; tobest restores it.
  virtual void keepbest() {}
  virtual void tobest() {}
  // The first pass's retry: the first rule centred anew at params; tostart restores the start's.
  virtual void recentre(std::span<const double> /*params*/) {}
  virtual void tostart() {}
  // An attempt has ended after `passes` passes: true when the model is to be fitted again from
  // end.params (which the hook has set). The hook may leave an earlier attempt's end in end.
  virtual bool again(iterationend& /*end*/, int /*passes*/) { return false; }
};

// One model's iteration: run() makes the passes of every attempt, reporting each pass to io and
// asking io after each whether to go on.
class iteration {
 public:
  iteration(evaluator& ev, engineout& io, const iterationsettings& set, std::span<const double> start);
  void run();
  const iterationend& end() const { return end_; }
  iterationend& end() { return end_; }

 private:
  void attempt();
  void setpoint(double f);  // the best point plus f times its correction
  void firstretry();
  void reject();            // a worse pass while iterating: back towards the best point
  void finalatbest();       // a worse pass at the limit or in the final pass
  void nothingfinite();     // a pass that is not finite with no best point to return to
  void accept(double q, bool rebased);
  void tofinal();           // the next pass is the final one

  evaluator& ev_;
  engineout& io_;
  iterationsettings set_;
  iterationend end_;
  std::size_t npar_ = 0;
  // The attempt's state.
  phase phase_ = phase::iterating, next_ = phase::iterating;
  int maxit_ = 0, iter_ = 1, ridgeit_ = 0, nrej_ = 0;
  double ridge_ = 0, bestlogl_ = 0;
  bool havebest_ = false, rebase_ = false;
  std::vector<double> best_, bestcor_, work_;
};

// The status of a model from its iteration's end, most serious first (engine.h's order; boundary
// is decided by the caller for a converged model). nests: the model nests another whose final
// log-likelihood is lognested; conv as in iterationsettings.
fitstatus statusof(const iterationend& end, bool nests, double lognested, double conv);

// What the boundary criterion reads of a converged model: the cluster index, u and w (nobs x r,
// nobs x s: the model's s columns), the block sizes, the estimates, their standard errors and
// the packed inverse information vcov.
struct boundaryinput {
  std::span<const int> idni;
  int nc2 = 0, nobs = 0;
  std::span<const double> u, w;
  int p = 0, r = 0, s = 0, ns = 0;
  std::span<const double> alpha, tau, spar, se, vcov;
  // Offsets of the WS block and of the scale parameters in se and vcov (-1: p + r and p + r + s,
  // the one-effect layout), and the location effects the scale parameters belong to.
  int ows = -1, oscale = -1, q = 1;
  workpool* pool = nullptr;  // the observations' loops run on it when given (the same result)
};

// The boundary criterion (engine.h): which part is met, where, and the value ("" when none);
// sdatzero says whether it is the random-scale SD at 0.
struct boundaryfound {
  std::string where;
  bool sdatzero = false;
};


// The boundary criterion (engine.h) of a converged model: the first effect's BS block at offset p,
// the WS block, the scale parameters.
boundaryfound boundaryof(const boundaryinput& in);

// Whether l lies below the nested model's log-likelihood by more than below2q (or is not finite).
bool belownested(double l, double lognested);

// The sign of the random-scale SD (the last parameter of a model with a random scale) is not
// identified: a negative one is made positive, with its row of the inverse information, its derivative and its correction flipped.
// Returns true when it flipped (the caller flips the posterior of the scale effect).
bool flipsd(iterationend& end);

}  // namespace zelmoran
