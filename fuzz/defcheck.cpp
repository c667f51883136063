// The definition file through readdef, checkdef and the echo file.
#include <cmath>
#include <exception>
#include <string>
#include <vector>

#include "cli/settings.h"
#include "fuzz/checks.h"
#include "fuzz/fuzzutil.h"

namespace zelmoran {

namespace {

// shape holds the three name fields to exactly this width, and fuzzdefinition pads the echo name
// with blanks up to it.
constexpr std::size_t namew = 80;  // columns of a file name field

// NaN compares unequal to itself, so without the second test a NaN that was read and echoed
// correctly would be reported as a change.
bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

bool same(const std::vector<double>& a, const std::vector<double>& b) {
  // The sizes must agree before the loop, which indexes b by the length of a.
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (!same(a[k], b[k])) return false;
  return true;
}

// The first field in which a and b differ, or "" (doubles: equal, or both NaN).
std::string firstdiff(const settings& a, const settings& b) {
  // Comparison stops at the first mismatch, so one message names one field even when several
  // differ. Text goes through printable because fuzz input can put control characters in it.
  if (a.head1 != b.head1) return "head1 " + printable(a.head1) + " became " + printable(b.head1);
  if (a.head2 != b.head2) return "head2 " + printable(a.head2) + " became " + printable(b.head2);
  if (a.filedat != b.filedat) return "filedat " + printable(a.filedat) + " became " + printable(b.filedat);
  if (a.fileout != b.fileout) return "fileout " + printable(a.fileout) + " became " + printable(b.fileout);
  if (a.filedef != b.filedef) return "filedef " + printable(a.filedef) + " became " + printable(b.filedef);
  // ia, ib and names are parallel: a new integer field goes into all three at the same position.
  // The loop runs to the size of ia alone, so a shorter ib or names would be read past its end.
  const int ia[] = {a.nvar, a.p, a.r, a.s, a.pnint, a.rnint, a.snint, a.nq, a.aquad,
                    a.maxit, a.miss, a.ncent, a.ncov, a.id2ind, a.yind};
  const int ib[] = {b.nvar, b.p, b.r, b.s, b.pnint, b.rnint, b.snint, b.nq, b.aquad,
                    b.maxit, b.miss, b.ncent, b.ncov, b.id2ind, b.yind};
  const char* names[] = {"nvar", "p", "r", "s", "pnint", "rnint", "snint", "nq", "aquad",
                         "maxit", "miss", "ncent", "ncov", "id2ind", "yind"};
  // With nq 5 in a and 6 in b, k reaches 7 and the result is "nq 5 became 6".
  for (std::size_t k = 0; k < std::size(ia); ++k)
    if (ia[k] != ib[k])
      return std::string(names[k]) + " " + std::to_string(ia[k]) + " became " + std::to_string(ib[k]);
  if (!same(a.conv, b.conv)) return "conv changed";
  if (a.xind != b.xind || a.uind != b.uind || a.wind != b.wind) return "a position list changed";
  if (a.ylabel != b.ylabel) return "ylabel " + printable(a.ylabel) + " became " + printable(b.ylabel);
  // Pointers let one loop serve the three label lists without copying them; la and lb must keep
  // the same order.
  const std::vector<std::string>* la[] = {&a.blab, &a.alab, &a.tlab};
  const std::vector<std::string>* lb[] = {&b.blab, &b.alab, &b.tlab};
  for (std::size_t g = 0; g < 3; ++g) {
    // This comes before the element loop because that loop indexes both lists up to the length of
    // the one from a.
    if (la[g]->size() != lb[g]->size()) return "the number of labels changed";
    for (std::size_t k = 0; k < la[g]->size(); ++k)
      if ((*la[g])[k] != (*lb[g])[k])
        return "label " + printable((*la[g])[k]) + " became " + printable((*lb[g])[k]);
  }
  if (!same(a.ymiss, b.ymiss)) return "ymiss changed";
  if (!same(a.xmiss, b.xmiss) || !same(a.umiss, b.umiss) || !same(a.wmiss, b.wmiss))
    return "a missing-value code list changed";
  if (!same(a.ridgein, b.ridgein)) return "ridgein changed";
  if (a.random != b.random) return std::string("random ") + (a.random ? "true" : "false") + " became the other";
  // The same parallel layout as ia and ib above, for the integer random-effect fields.
  const int za[] = {a.nz, a.znint, a.rotate}, zb[] = {b.nz, b.znint, b.rotate};
  const char* znames[] = {"nz", "znint", "rotate"};
  for (std::size_t k = 0; k < std::size(za); ++k)
    if (za[k] != zb[k])
      return std::string(znames[k]) + " " + std::to_string(za[k]) + " became " + std::to_string(zb[k]);
  if (a.zind != b.zind) return "zind changed";
  if (a.zlab.size() != b.zlab.size()) return "the number of zlab labels changed";
  for (std::size_t k = 0; k < a.zlab.size(); ++k)
    if (a.zlab[k] != b.zlab[k]) return "zlab " + printable(a.zlab[k]) + " became " + printable(b.zlab[k]);
  if (!same(a.zmiss, b.zmiss)) return "zmiss changed";
  return "";
}

// "" when the record read has the shape its counts give it.
std::string shape(const settings& st) {
  // The cast would turn a negative count into a huge size, so the sign of p, r and s is tested
  // first here, and that of nz before its own lists are measured.
  const auto n = [](int c) { return static_cast<std::size_t>(c); };
  if (st.p < 0 || st.r < 0 || st.s < 0) return "readdef accepted a negative count";
  if (st.head1.size() != 72 || st.head2.size() != 72) return "a title line is not 72 characters";
  if (st.filedat.size() != namew || st.fileout.size() != namew || st.filedef.size() != namew)
    return "a file name field is not 80 characters";
  if (st.xind.size() != n(st.p) || st.uind.size() != n(st.r) || st.wind.size() != n(st.s))
    return "a position list does not match its count";
  if (st.blab.size() != n(st.p) || st.alab.size() != n(st.r) || st.tlab.size() != n(st.s))
    return "a label list does not match its count";
  if (st.ylabel.size() != 8) return "ylabel is not 8 characters";
  for (const auto* lab : {&st.blab, &st.alab, &st.tlab})
    for (const std::string& l : *lab)
      if (l.size() != 8) return "a label is not 8 characters";
  // miss decides whether codes exist at all: at 1 each list is as long as its count, at any other
  // value the lists are empty and ymiss is 0. unrunnable relies on this when it looks at the codes
  // only for miss equal to 1.
  if (st.miss == 1) {
    if (st.xmiss.size() != n(st.p) || st.umiss.size() != n(st.r) || st.wmiss.size() != n(st.s))
      return "a missing-value code list does not match its count";
  } else if (!st.xmiss.empty() || !st.umiss.empty() || !st.wmiss.empty() || st.ymiss != 0) {
    return "missing-value codes were read with miss other than 1";
  }
  // By the rule s + 1 - snint this pair would leave 0 + 1 - 1 = 0 columns, so a record that
  // readdef hands back must not hold it. unrunnable tests the like case for p and r only, since s
  // is settled here.
  if (st.s == 0 && st.snint == 1) return "s = 0 with snint = 1 was not adjusted";
  if (st.ridgein != 0) return "ridgein is not 0";
  // Without a RANDOM line the random-effect fields must be zero or empty, so that nothing left in
  // them can pass for a setting.
  if (!st.random) {
    if (st.nz != 0 || st.znint != 0 || st.rotate != 0 || !st.zind.empty() || !st.zlab.empty() || !st.zmiss.empty())
      return "random-effect fields were set without a RANDOM line";
  } else {
    if (st.nz < 0) return "readdef accepted a negative nz";
    if (st.zind.size() != n(st.nz) || st.zlab.size() != n(st.nz))
      return "the random-effect lists do not match nz";
    for (const std::string& l : st.zlab)
      if (l.size() != 8) return "a zlab label is not 8 characters";
    // With nz = 2 the list holds 2 codes when miss is 1 and none otherwise.
    if (st.zmiss.size() != (st.miss == 1 ? n(st.nz) : 0)) return "the zmiss list does not match nz and miss";
  }
  return "";
}

// The reason settings that checkdef accepted cannot be run, or "".
std::string unrunnable(const settings& st) {
  // Positions count from 1, so 0 is outside the range as well as nvar + 1.
  const auto in = [&](int v) { return v >= 1 && v <= st.nvar; };
  if (st.nvar < 1) return "nvar < 1";
  if (!in(st.id2ind) || !in(st.yind)) return "id2ind or yind outside 1..nvar";
  for (const auto* ind : {&st.xind, &st.uind, &st.wind})
    for (const int v : *ind)
      if (!in(v)) return "a covariate position outside 1..nvar";
  if (st.ncov < 0 || st.ncov > 2) return "ncov not 0, 1 or 2";
  if (st.nq < 1 || st.nq > 69) return "nq outside 1..69";
  if (st.aquad != 0 && st.aquad != 1) return "aquad not 0 or 1";
  if (st.nq == 1 && st.aquad == 1) return "nq = 1 with aquad = 1";
  // p = 0 with pnint = 1 gives 0 + 1 - 1 = 0 columns; p = 0 with pnint = 0 still leaves one and is
  // accepted.
  if (st.p == 0 && st.pnint == 1) return "no mean-model column";
  if (st.r == 0 && st.rnint == 1) return "no BS variance model column";
  if (st.random) {
    if (st.znint != 0 && st.znint != 1) return "znint not 0 or 1";
    if (st.rotate != 0 && st.rotate != 1) return "rotate not 0 or 1";
    if (st.q() < 1 || st.q() > maxre) return "a number of random effects outside 1..maxre";
    for (std::size_t k = 0; k < st.zind.size(); ++k) {
      if (!in(st.zind[k])) return "a random-effect position outside 1..nvar";
      // Each position is compared with the ones before it: for 3, 5, 3 the match is found at k =
      // 2, j = 0.
      for (std::size_t j = 0; j < k; ++j)
        if (st.zind[j] == st.zind[k]) return "a random-effect column named twice";
    }
  }
  if (st.miss == 1) {
    if (!std::isfinite(st.ymiss)) return "a non-finite ymiss";
    // zmiss can be walked here even without random effects, because shape has already made sure
    // that it is empty then.
    for (const auto* m : {&st.xmiss, &st.umiss, &st.wmiss, &st.zmiss})
      for (const double v : *m)
        if (!std::isfinite(v)) return "a non-finite missing-value code";
  }
  // The stored names are padded to their field width, so the tests for blank and equal names work
  // on the trimmed text.
  const std::string dat = trimname(st.filedat), out = trimname(st.fileout), def = trimname(st.filedef);
  if (dat.empty() || out.empty() || def.empty()) return "a blank file name";
  // A run writing to either of these names would overwrite the data it is to read.
  if (out == dat || def == dat) return "an output file named like the data file";
  return "";
}

}  // namespace

// Returns "" when every property holds and otherwise a one-line account of the first that fails.
// Input that readdef refuses properly ends the check early; a record it accepts goes through
// shape, checkdef and the echo round trip.
std::string fuzzdefinition(fuzzinput in) {
  // The name is fixed, so each input replaces the file of the one before.
  const std::string path = fuzzdir() + "/zelmoran.def";
  if (!putfile(path, in)) return "cannot write " + path;

  settings st;
  deflines lines;
  try {
    readdef(path, st, lines);
  } catch (const runerror& e) {
    // refusal gives "" for a well-formed message, so refused input passes here and there is no
    // record left to examine.
    return refusal("readdef", e.what(), path);
  } catch (const std::exception& e) {
    return "readdef failed with an exception that is not a refusal: " + printable(e.what());
  }
  // The shape is settled first because unrunnable takes for granted what it establishes.
  if (std::string bad = shape(st); !bad.empty()) return bad;
  // The RANDOM line is where checkdef points for the random-effect settings; zind follows it.
  if (st.random != (lines.first[grandom] != 0)) return "the RANDOM line's place does not match random";
  // The order is required only for nz above 0, since with no random-effect columns there are no
  // positions to place.
  if (st.random && st.nz > 0 && !(lines.first[gzind] > lines.first[grandom]))
    return "zind does not stand after the RANDOM line";

  try {
    checkdef(st, path, lines);
    // Only acceptance is tested against unrunnable. A refusal by checkdef is not compared with it,
    // so checkdef may be stricter than the list there.
    if (std::string why = unrunnable(st); !why.empty()) return "checkdef accepted " + why;
  } catch (const runerror& e) {
    // A proper refusal does not return: control goes on to the echo test, which holds for refused
    // records too.
    if (std::string bad = refusal("checkdef", e.what(), path); !bad.empty()) return bad;
  } catch (const std::exception& e) {
    return "checkdef failed with an exception that is not a refusal: " + printable(e.what());
  }

  // The echo of every record read, refused or not, reads back as the same record; only its own
  // name is put in place of the one read, so that nothing is written outside the scratch folder.
  const std::string echo = fuzzdir() + "/echo.def";
  if (echo.size() > namew) return "";  // the name would not fit its field
  // The change of name is made on a copy, and the comparison below uses that copy, because
  // firstdiff also compares filedef.
  settings e = st;
  // An echo path of 30 characters gets 50 blanks. The length test above keeps the unsigned
  // subtraction from wrapping round.
  e.filedef = echo + std::string(namew - echo.size(), ' ');
  settings back;
  // There is no separate handler for refusals here: the record has been read once, so failing to
  // write it or read it again is itself a finding.
  try {
    writedef(e);
    readdef(echo, back);
  } catch (const std::exception& x) {
    return "the echo file did not read back: " + printable(x.what());
  }
  if (std::string d = firstdiff(e, back); !d.empty()) return "echo round trip: " + d;
  return "";
}

}  // namespace zelmoran
