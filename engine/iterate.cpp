// The safeguarded ridged Newton-Raphson / BHHH iteration (engine/iterate.h).
#include "engine/iterate.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "engine/stage.h"
#include "kernel/kernel.h"

namespace zelmoran {
namespace {

constexpr double loglpstart = -999999986991104.0;  // -1e15 held in single precision

using sz = std::size_t;

}  // namespace

bool belownested(double l, double lognested) {
  return !std::isfinite(l) || l < lognested - below2q * std::fabs(lognested);
}

iteration::iteration(evaluator& ev, engineout& io, const iterationsettings& set, std::span<const double> start)
    : ev_(ev), io_(io), set_(set), npar_(start.size()) {
  end_.params.assign(start.begin(), start.end());
  end_.sums.der.assign(npar_, 0.0);
  end_.sums.der2a.assign(packedsize(npar_), 0.0);
  end_.sums.der2b.assign(packedsize(npar_), 0.0);
  end_.se.assign(npar_, 0.0);
  end_.corec.assign(npar_, 0.0);
  work_.assign(npar_, 0.0);
}

void iteration::run() {
  for (;;) {
    attempt();
    const int passes = iter_ - 1;
    if (!ev_.again(end_, passes)) break;
    end_.before += passes;  // a restart runs the passes of maxit that are left
  }
  end_.iter = iter_;
}

void iteration::setpoint(double f) {
  for (sz k = 0; k < npar_; ++k) end_.params[k] = best_[k] + f * bestcor_[k];
  ev_.tobest();
}

void iteration::tofinal() {
  next_ = phase::final;
  end_.oridge = ridge_;
  ridge_ = 0;
}

// The model nests the one before it: from a first pass below that model's maximum, its estimates
// with no location effects on the WS variance are tried too, and the better start is kept (that
// pass is then the first one).
void iteration::firstretry() {
  evalsums& sums = end_.sums;
  const sz o = static_cast<sz>(set_.oscale), n = static_cast<sz>(set_.nscale);
  const std::vector<double> scale0(end_.params.begin() + static_cast<std::ptrdiff_t>(o),
                                   end_.params.begin() + static_cast<std::ptrdiff_t>(o + n));
  const double logl0 = sums.logl;
  for (sz k = 0; k + 1 < n; ++k) end_.params[o + k] = 0;
  ev_.recentre(end_.params);
  ev_.evaluate(end_.params, sums);
  if (!(std::isfinite(sums.logl) && (sums.logl > logl0 || !std::isfinite(logl0)))) {
    std::copy(scale0.begin(), scale0.end(), end_.params.begin() + static_cast<std::ptrdiff_t>(o));
    ev_.tostart();
    ev_.evaluate(end_.params, sums);
  }
}

// Back to the best point; the correction is tried again at half its length, three times, then the
// best point itself is evaluated again and becomes the base with the log-likelihood of its own
// grid (an adaptive grid moves with the posterior).
void iteration::reject() {
  ridgeit_ = 0;
  ridge_ += 0.1;
  io_.pass({passkind::rejected, iter_, ridge_, 0, 0});
  ++nrej_;
  rebase_ = nrej_ > 3;
  setpoint(rebase_ ? 0.0 : std::ldexp(1.0, -nrej_));
}

// At the iteration limit, or a final pass below the best point: the final pass is made again at
// the best point.
void iteration::finalatbest() {
  io_.pass({passkind::rejected, iter_, ridge_, 0, 0});
  if (phase_ == phase::iterating) {
    end_.oridge = ridge_;
    ridge_ = 0;
  }
  next_ = phase::finalatbest;
  setpoint(0);
}

// Nothing finite to return to: this pass is the final one, no correction is applied.
void iteration::nothingfinite() {
  std::fill(end_.corec.begin(), end_.corec.end(), 0.0);
  std::fill(end_.se.begin(), end_.se.end(), std::numeric_limits<double>::quiet_NaN());
  end_.maxder = maxabs(end_.sums.der);
  if (phase_ == phase::iterating) end_.oridge = ridge_;
  next_ = phase::done;
}

// The pass is not worse: it becomes the base of the next step (the best point when it is the
// best one so far), or it is the final pass.
void iteration::accept(double q, bool rebased) {
  evalsums& sums = end_.sums;
  std::vector<double>& corec = end_.corec;
  const double logl = sums.logl;
  const int npar = static_cast<int>(npar_);
  if (q <= rejectq) {
    if (ridgeit_ <= 9)
      ++ridgeit_;
    else
      ridge_ = 0;
  }
  const bool iterating = phase_ == phase::iterating;
  const bool newbest = iterating && (!havebest_ || rebased || logl >= bestlogl_);
  if (newbest) {
    best_ = end_.params;
    ev_.keepbest();
    bestlogl_ = logl;
    havebest_ = true;
    nrej_ = 0;
  }
  // Ridge on the BHHH diagonal, then the Newton-Raphson matrix, ridged again.
  for (sz l = 1; l <= npar_; ++l) sums.der2a[rowstart(l) - 1] *= 1 + ridge_;
  for (sz e = 0; e < sums.der2b.size(); ++e) sums.der2b[e] = sums.der2a[e] - sums.der2b[e];
  for (sz l = 1; l <= npar_; ++l) sums.der2b[rowstart(l) - 1] *= 1 + ridge_;
  double det = 0;
  int ier = 0;
  if (iterating) {
    invs(sums.der2b, npar, det, work_, ier);
    if (ier == 0) {
      io_.pass({passkind::newton, iter_, ridge_, 0, 0});
      mpym(sums.der2b, sums.der, corec, npar, npar, 1, 0, 1);
    } else {
      io_.pass({passkind::bhhh, iter_, ridge_, 0, 0});
      invs(sums.der2a, npar, det, work_, ier);
      mpym(sums.der2a, sums.der, corec, npar, npar, 1, 0, 1);
    }
  } else {
    invs(sums.der2b, npar, det, work_, ier);
    end_.ierfin = ier;
    mpym(sums.der2b, sums.der, corec, npar, npar, 1, 0, 1);
    // A variance that is not positive has no standard error.
    for (sz l = 1; l <= npar_; ++l) {
      const double v = sums.der2b[rowstart(l) - 1];
      end_.se[l - 1] = ier == 0 && v > 0 ? std::sqrt(v) : std::numeric_limits<double>::quiet_NaN();
    }
  }
  end_.maxder = maxabs(sums.der);
  const double maxcorr = maxabs(corec);
  io_.pass({passkind::maxcorr, iter_, ridge_, maxcorr, end_.maxder, corec, sums.der});
  if (iter_ <= set_.halved)
    for (double& c : corec) c *= 0.5;
  if (iterating && (end_.maxder <= set_.conv || iter_ >= maxit_)) {
    end_.converged = end_.maxder <= set_.conv;
    tofinal();
  }
  // The final pass at the best point reports that point: its correction is not applied.
  if (phase_ != phase::finalatbest)
    for (sz k = 0; k < npar_; ++k) end_.params[k] += corec[k];
  if (newbest) bestcor_ = corec;
}

void iteration::attempt() {
  maxit_ = set_.maxit - end_.before;  // passes left to this attempt
  ridge_ = set_.ridge;
  ridgeit_ = 0;
  iter_ = 1;
  next_ = phase::iterating;
  end_.stopped = false;
  end_.oridge = 0;
  end_.maxder = 0;
  end_.converged = false;
  end_.ierfin = 0;
  ev_.begin(end_.params);

  // The safeguard: the best accepted point (before its correction), its log-likelihood, the state
  // that centres its rule (kept by the evaluator), and the correction applied from it. A pass
  // within the rejection threshold of the best log-likelihood becomes the base of the next step.
  best_.assign(npar_, 0.0);
  bestcor_.assign(npar_, 0.0);
  havebest_ = false;
  rebase_ = false;
  bestlogl_ = 0;
  nrej_ = 0;  // passes rejected since the best one

  while (next_ != phase::done) {
    phase_ = next_;
    next_ = phase_ == phase::iterating ? phase::iterating : phase::done;  // a final pass ends the attempt
    if (set_.resetat > 0 && iter_ == set_.resetat) ridge_ = set_.resetridge;

    ev_.evaluate(end_.params, end_.sums);
    if (set_.retry && iter_ == 1 && set_.nscale > 1 && belownested(end_.sums.logl, set_.lognested)) firstretry();
    const double logl = end_.sums.logl;
    const double loglp = havebest_ ? bestlogl_ : loglpstart;
    const double logdiff = logl - loglp;
    // q > threshold means the log-likelihood fell below the best one, whatever its sign.
    const double q = logl < 0 ? logdiff / logl : -logdiff / std::fabs(logl);
    const bool rebased = rebase_ && std::isfinite(logl);
    const bool worse = havebest_ && phase_ != phase::finalatbest && !rebased && (!std::isfinite(logl) || q > rejectq);
    rebase_ = false;

    if (worse && iter_ < maxit_ && phase_ == phase::iterating)
      reject();
    else if (worse)
      finalatbest();
    else if (!havebest_ && !std::isfinite(logl))
      nothingfinite();
    else
      accept(q, rebased);
    io_.pass({passkind::loglik, iter_, ridge_, logl, 0});
    ++iter_;
    if (!end_.stopped && !io_.proceed()) {
      end_.stopped = true;
      if (next_ == phase::iterating) tofinal();  // end as at convergence: a final pass at the current point
    }
  }
}

fitstatus statusof(const iterationend& end, bool nests, double lognested, double conv) {
  bool finite = std::isfinite(end.sums.logl) && std::isfinite(end.maxder);
  for (double v : end.params) finite = finite && std::isfinite(v);
  bool posdef = end.ierfin == 0;
  for (double v : end.se) posdef = posdef && std::isfinite(v);
  if (!finite) return fitstatus::nonfinite;
  if (end.stopped) return fitstatus::stopped;
  if (nests && belownested(end.sums.logl, lognested)) return fitstatus::belownested;
  if (!posdef) return fitstatus::notposdef;
  if (!(end.converged || end.maxder <= conv)) return fitstatus::iterlimit;
  return fitstatus::converged;
}

bool flipsd(iterationend& end) {
  if (end.params.empty() || !(end.params.back() < 0)) return false;
  const sz k = end.params.size() - 1;
  end.params[k] = -end.params[k];
  for (sz b = 0; b < k; ++b) end.sums.der2b[rowstart(k) + b] = -end.sums.der2b[rowstart(k) + b];
  end.sums.der[k] = -end.sums.der[k];
  end.corec[k] = -end.corec[k];
  return true;
}

iterationsettings schedule(int cycles, const fitsettings& set, int oscale, int nscale, bool nests, double lognested) {
  iterationsettings is;
  is.maxit = set.maxit;
  is.conv = set.conv;
  is.ridge = set.ridgein + (cycles == 1 ? 0.0 : cycles == 2 ? 0.1 : 0.2);
  is.resetat = cycles == 2 ? 5 : cycles == 3 ? reset3 : 0;
  is.resetridge = set.ridgein;
  is.halved = nscale > 0 ? 5 : 0;
  is.retry = cycles == 3 && nests;
  is.lognested = lognested;
  is.oscale = oscale;
  is.nscale = nscale;
  return is;
}

}  // namespace zelmoran
