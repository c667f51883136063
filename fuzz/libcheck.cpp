// zelmoranr called with small calls chosen by the input bytes.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fuzz/checks.h"
#include "fuzz/fuzzutil.h"
#include "lib/zelmoran3.h"

namespace zelmoran {

namespace {

// One call: its scalar arguments, the data and the 25 outputs (24 arrays and dev in front of each
// model's group), each array a vector of its exact length so that a write past it is caught.
struct call {
  // The pointers handed to zelmoranr lead to these members, and an accepted call overwrites p, r
  // and s with P, R and S.
  int n = 0, nclust = 0, p = 0, r = 0, s = 0, pnint = 0, rnint = 0, snint = 0;
  double conv = 0;
  int nq = 0, aquad = 0, maxit = 0, ncent = 0, ncov = 0;
  std::vector<int> ids;
  std::vector<double> y, x0, u0, w0;
  bool nullempty = false;  // pass null for a matrix without columns
  int nullarg = -1;        // argument (0-based) passed as null, -1 for none
  // Worked out by choose from the counts and switches before the call, so they stay as the
  // expected values to compare with afterwards.
  long long P = 0, R = 0, S = 0, ns = 0;
  std::vector<double> out[25];
};

// In the order of call::out: entries 0 to 7 belong to model 1, 8 to 15 to model 2 and 16 to 24 to
// model 3. The position is also the argument number less 19.
constexpr const char* outname[25] = {"dev1",  "beta1",  "alpha1", "tau1",  "se1",   "thet1", "pvar1",
                                     "zerr1", "dev2",   "beta2",  "alpha2", "tau2", "se2",   "thet2",
                                     "pvar2", "zerr2",  "dev3",   "beta3", "alpha3", "tau3", "se3",
                                     "spar3", "thet3",  "pvar3",  "zerr3"};

// The order of the next() calls fixes what each byte of a kept input means, so a read added in the
// middle changes the meaning of those inputs. Once the input is used up, the remaining choices are
// made from zeros.
call choose(bytes& b) {
  call c;
  const std::uint8_t flags = b.next();
  const bool specials = flags & 1;
  c.nullempty = flags & 2;
  const std::uint8_t bn = b.next();
  // 20 gives 1 + 20 % 9 = 3 observations; from 252 up, even bytes give 0 and odd ones -1.
  c.n = bn >= 252 ? (bn % 2 == 0 ? 0 : -1) : 1 + bn % 9;
  c.ids = identifiers(b, c.n);
  const std::uint8_t bc = b.next();
  // Mostly the true number of runs. From 240 up it is shifted by -2 to 2: 240 gives -2 and 242
  // leaves it right.
  c.nclust = runs(c.ids) + (bc >= 240 ? bc % 5 - 2 : 0);
  c.p = count(b.next());
  c.r = count(b.next());
  c.s = count(b.next());
  c.pnint = onoff(b.next());
  c.rnint = onoff(b.next());
  c.snint = onoff(b.next());
  // Four of the eight are usable; 0, -1, NaN and infinity are there to be refused.
  const double convs[8] = {1e-5, 1e-3, 1e-8, 0, -1, std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity(), 0.5};
  c.conv = convs[b.next() % 8];
  const std::uint8_t bq = b.next();
  const int nqs[8] = {0, 69, 70, -1, 68, 2, 3, 4};
  // 249 picks 69, the largest accepted value, and 250 picks 70, just beyond it.
  c.nq = bq >= 248 ? nqs[bq - 248] : 1 + bq % 6;
  const std::uint8_t ba = b.next();
  c.aquad = ba >= 250 ? (ba % 2 == 0 ? 2 : -1) : ba % 2;
  const std::uint8_t bm = b.next();
  c.maxit = bm >= 254 ? (bm == 254 ? -1 : 25) : bm % 5;
  if (c.nq > 7) c.maxit = std::min(c.maxit, 2);  // a large grid is costly: few passes
  c.ncent = b.next() % 3;
  const std::uint8_t bv = b.next();
  // Remainders 0 to 2 are the valid values. For remainder 3 the next bit chooses the bad one: 3
  // gives 3 and 7 gives -1.
  c.ncov = bv % 4 == 3 ? (bv & 4 ? -1 : 3) : bv % 4;
  const std::uint8_t bz = b.next();
  c.nullarg = bz >= 240 ? bz % 44 : -1;

  const auto fill = [&](std::vector<double>& v, long long len) {
    for (long long i = 0; i < len; ++i) v.push_back(value(b.next(), specials));
  };
  // Negative sizes count as 0 here, so a call with a bad n or count gets empty data instead of a
  // negative length.
  const long long n = std::max(c.n, 0);
  fill(c.y, n);
  fill(c.x0, n * std::max(c.p, 0));
  fill(c.u0, n * std::max(c.r, 0));
  fill(c.w0, n * std::max(c.s, 0));

  // Output lengths as the header gives them; at least 1 where the call is refused anyway.
  c.P = c.p + 1LL - c.pnint;
  // r = 2 with rnint = 0 gives 3; r = 0 with rnint = 1 gives 0, which refusable reports.
  c.R = c.r + 1LL - c.rnint;
  c.S = c.s + 1LL - c.snint;
  c.ns = c.ncov + 1LL;
  const long long nc = c.nclust, P = c.P, R = c.R, S = c.S, ns = c.ns;
  // Same order as outname. With P = 2, R = 1, S = 1 and ns = 1, se1 has 4 elements, se2 has 4 and
  // se3 has 5.
  const long long len[25] = {1, P, R, 1, P + R + 1, nc, nc, n,          1,      P,      R,      S,  P + R + S,
                             nc, nc, n, 1, P, R, S, P + R + S + ns, ns, 2 * nc, 3 * nc, n};
  for (int k = 0; k < 25; ++k)
    c.out[k].assign(static_cast<std::size_t>(std::clamp(len[k], 1LL, 1000LL)), unset);
  return c;
}

// The contract's reason to refuse c, or "" when the call must be accepted.
std::string refusable(const call& c) {
  // The order of the tests decides only which reason is reported, not whether the call counts as
  // refused.
  if (c.n < 1) return "n < 1";
  if (c.nclust != runs(c.ids)) return "nclust not the number of runs";
  for (const int sw : {c.pnint, c.rnint, c.snint})
    if (sw != 0 && sw != 1) return "an intercept switch not 0 or 1";
  if (c.P < 1 || c.R < 1 || c.S < 1) return "P, R or S below 1";
  if (c.nq < 1 || c.nq > 69) return "nq outside 1..69";
  if (c.aquad != 0 && c.aquad != 1) return "aquad not 0 or 1";
  if (c.nq == 1 && c.aquad == 1) return "nq = 1 with aquad = 1";
  if (c.ncov < 0 || c.ncov > 2) return "ncov not 0, 1 or 2";
  if (c.nullarg >= 0) {
    // Arguments 2, 3 and 4 are x0, u0 and w0. With a count of 0 nothing is to be read from them,
    // so null is allowed there and the tests go on.
    const bool emptymatrix = (c.nullarg == 2 && c.p == 0) || (c.nullarg == 3 && c.r == 0) ||
                             (c.nullarg == 4 && c.s == 0);
    if (!emptymatrix) return "a null pointer";
  }
  if (!(std::isfinite(c.conv) && c.conv > 0)) return "conv not finite and above 0";
  if (c.maxit < 0) return "maxit < 0";
  if (!allfinite(c.y) || !allfinite(c.x0) || !allfinite(c.u0) || !allfinite(c.w0)) return "a non-finite value";
  // A single observation equals itself, so every call with n = 1 is refused here at the latest.
  if (std::all_of(c.y.begin(), c.y.end(), [&](double v) { return v == c.y[0]; })) return "y without spread";
  return "";
}

std::string describe(const call& c) {
  const auto i = [](int v) { return std::to_string(v); };
  return " [n " + i(c.n) + " nclust " + i(c.nclust) + " p r s " + i(c.p) + " " + i(c.r) + " " + i(c.s) +
         " nint " + i(c.pnint) + i(c.rnint) + i(c.snint) + " nq " + i(c.nq) + " aquad " + i(c.aquad) + " maxit " +
         i(c.maxit) + " ncent " + i(c.ncent) + " ncov " + i(c.ncov) + " null " + i(c.nullarg) + "]";
}

}  // namespace

std::string fuzzzelmoranr(fuzzinput in) {
  bytes b{in};
  call c = choose(b);
  // The copy is taken before the call because zelmoranr may change p, r and s; the verdict and the
  // messages below rest on the values passed in.
  const call before = c;

  // The 44 arguments in order, each replaceable by null.
  void* arg[44] = {c.ids.data(), c.y.data(), c.x0.data(), c.u0.data(), c.w0.data(), &c.n, &c.nclust,
                   &c.p, &c.r, &c.s, &c.pnint, &c.rnint, &c.snint, &c.conv, &c.nq, &c.aquad, &c.maxit,
                   &c.ncent, &c.ncov};
  double dummy = 0;
  for (int k = 0; k < 5; ++k)
    if (arg[k] == nullptr) arg[k] = &dummy;  // an empty vector's data() may be null
  // This comes after the replacement by dummy, which would otherwise undo these nulls.
  if (c.nullempty) {
    if (c.p == 0) arg[2] = nullptr;
    if (c.r == 0) arg[3] = nullptr;
    if (c.s == 0) arg[4] = nullptr;
  }
  for (int k = 0; k < 25; ++k) arg[19 + k] = c.out[k].data();
  // Done last, so that the chosen argument is null whatever was put there before.
  if (c.nullarg >= 0) arg[c.nullarg] = nullptr;
  const auto d = [&](int k) { return static_cast<double*>(arg[k]); };
  const auto ip = [&](int k) { return static_cast<int*>(arg[k]); };
  zelmoranr(ip(0), d(1), d(2), d(3), d(4), ip(5), ip(6), ip(7), ip(8), ip(9), ip(10), ip(11), ip(12), d(13),
            ip(14), ip(15), ip(16), ip(17), ip(18), d(19), d(20), d(21), d(22), d(23), d(24), d(25), d(26),
            d(27), d(28), d(29), d(30), d(31), d(32), d(33), d(34), d(35), d(36), d(37), d(38), d(39), d(40),
            d(41), d(42), d(43));

  const std::string what = describe(before);
  // p, r and s are left out, since an accepted call is meant to change them. The data are compared
  // by bits so that an untouched NaN does not look changed.
  if (c.ids != before.ids || !samebits(c.y, before.y) || !samebits(c.x0, before.x0) ||
      !samebits(c.u0, before.u0) || !samebits(c.w0, before.w0) ||
      c.n != before.n || c.nclust != before.nclust || c.nq != before.nq || c.ncov != before.ncov)
    return "zelmoranr changed an input" + what;
  const std::string why = refusable(before);
  // Both can hold at once: with all three switches at 1, P, R and S equal p, r and s.
  const bool pset = c.p == before.P && c.r == before.R && c.s == before.S;
  const bool puntouched = c.p == before.p && c.r == before.r && c.s == before.s;
  if (!why.empty()) {
    if (!puntouched) return "zelmoranr changed p, r, s in a call with " + why + what;
    // A refusal must leave each output wholly as choose filled it, with no element written.
    for (int k = 0; k < 25; ++k)
      if (!std::all_of(c.out[k].begin(), c.out[k].end(), isunset))
        return std::string("zelmoranr wrote ") + outname[k] + " in a call with " + why + what;
    return "";
  }
  if (!pset) return "zelmoranr accepted the call but did not set p, r, s to P, R, S" + what;
  // s = 1 with snint = 0 gives S = 2, so model 2 is expected; with S = 1 its outputs, 8 to 15,
  // must stay unset.
  const bool model2 = before.S >= 2;
  for (int k = 0; k < 25; ++k) {
    const bool fitted = k < 8 || k >= 16 || model2;
    const auto& v = c.out[k];
    // One element still unset is enough to fail, so an array filled only in part is found too.
    if (fitted && std::any_of(v.begin(), v.end(), isunset))
      return std::string("zelmoranr accepted the call but left (part of) ") + outname[k] + " unset" + what;
    if (!fitted && !std::all_of(v.begin(), v.end(), isunset))
      return std::string("zelmoranr wrote ") + outname[k] + " of model 2, which it does not fit" + what;
  }
  return "";
}

}  // namespace zelmoran
