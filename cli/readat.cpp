// The data file reader readat: two passes over the file, the first counting records and clusters,
// the second filling arrays created at the sizes the first found.
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <unordered_set>

#include "cli/freeform.h"
#include "cli/settings.h"
#include "kernel/format.h"
#include "kernel/kernel.h"

namespace zelmoran {

namespace {

constexpr double idmax = 2147483647.0;  // largest identifier magnitude

// Everything a pass needs besides the file: positions (0-based), codes and column counts.
struct layout {
  std::string name;  // the data file as opened
  std::size_t nvar = 0;
  std::size_t id = 0, y = 0;
  std::vector<std::size_t> xi, ui, wi;
  bool miss = false, hasbs = true;
  std::size_t x0 = 0, u0 = 0, w0 = 0;  // 1 when the matrix has an intercept column first
};

// What a pass found.
struct tally {
  long long records = 0;  // records read in full, kept or not
  int nobs = 0, nc2 = 0, maxk = 0;
  bool operator==(const tally&) const = default;
};

std::string num(double v) { return shortest(v); }

std::string lines(long long a, long long b) {
  return a == b ? "line " + std::to_string(a)
                : "lines " + std::to_string(a) + "-" + std::to_string(b);
}

std::size_t position(const std::string& name, const settings& st, int pos,
                     const std::string& what) {
  if (pos < 1 || pos > st.nvar)
    throw runerror(name + ": " + what + " = " + std::to_string(pos) +
                   " is outside 1..nvar = " + std::to_string(st.nvar));
  return static_cast<std::size_t>(pos - 1);
}

std::vector<std::size_t> positions(const std::string& name, const settings& st,
                                   const std::vector<int>& ind, int n, const char* what) {
  if (n < 0 || ind.size() != static_cast<std::size_t>(n))
    throw runerror(name + ": the " + what + " list does not match its count");
  std::vector<std::size_t> out;
  for (std::size_t k = 0; k < ind.size(); ++k)
    out.push_back(
        position(name, st, ind[k], std::string(what) + "(" + std::to_string(k + 1) + ")"));
  return out;
}

// Settings readat relies on, checked so that bad ones cannot index outside a record.
layout makelayout(const settings& st) {
  layout ly;
  ly.name = trimname(st.filedat);
  if (st.nvar < 1)
    throw runerror(ly.name + ": nvar = " + std::to_string(st.nvar) + ": a record needs a value");
  ly.nvar = static_cast<std::size_t>(st.nvar);
  ly.id = position(ly.name, st, st.id2ind, "id2ind");
  ly.y = position(ly.name, st, st.yind, "yind");
  ly.xi = positions(ly.name, st, st.xind, st.p, "xind");
  ly.ui = positions(ly.name, st, st.uind, st.r, "uind");
  ly.wi = positions(ly.name, st, st.wind, st.s, "wind");
  ly.miss = st.miss == 1;
  if (ly.miss && (st.xmiss.size() != ly.xi.size() || st.umiss.size() != ly.ui.size() ||
                  st.wmiss.size() != ly.wi.size()))
    throw runerror(ly.name + ": the missing-value code lists do not match the counts p, r, s");
  ly.hasbs = st.r > 0 || st.rnint != 1;
  ly.x0 = st.pnint != 1 ? 1 : 0;
  ly.u0 = st.rnint != 1 ? 1 : 0;
  ly.w0 = st.snint != 1 ? 1 : 0;
  return ly;
}

// True when v is the missing-value code: fp_equal, but a value that is not finite is never a code
// (fp_equal(inf, c) holds for every c); it is refused as such instead.
bool iscode(double v, double code) { return std::isfinite(v) && fp_equal(v, code); }

// True when a value at the positions ind equals its code.
bool anymiss(const std::vector<double>& rec, const std::vector<std::size_t>& ind,
             const std::vector<double>& code) {
  for (std::size_t k = 0; k < ind.size(); ++k)
    if (iscode(rec[ind[k]], code[k])) return true;
  return false;
}

// One value the model uses must be finite; what names the setting that gives its position, with
// the index k when k > 0. The message is only built for a value that fails.
void finite(const layout& ly, const ffreader& rd, long long recno, double v, std::size_t pos,
            const char* what, std::size_t k = 0) {
  if (std::isfinite(v)) return;
  const std::string name = k > 0 ? std::string(what) + "(" + std::to_string(k) + ")" : std::string(what);
  throw runerror(ly.name + ", record " + std::to_string(recno) + ", " + lines(rd.first, rd.line) +
                 ": position " + std::to_string(pos + 1) + " (" + name + ") holds " + num(v) +
                 (std::isinf(v) ? " (or a number beyond the double range)" : "") +
                 ", not a finite number");
}

void finitelist(const layout& ly, const ffreader& rd, long long recno,
                const std::vector<double>& rec, const std::vector<std::size_t>& ind,
                const char* what) {
  for (std::size_t k = 0; k < ind.size(); ++k) finite(ly, rd, recno, rec[ind[k]], ind[k], what, k + 1);
}

// Row `row` of the column-major nobs-row matrix m: an optional 1.0, then the values at ind.
void putrow(std::vector<double>& m, std::size_t nobs, std::size_t row, std::size_t one,
            const std::vector<double>& rec, const std::vector<std::size_t>& ind) {
  if (one) m[row] = 1.0;
  for (std::size_t k = 0; k < ind.size(); ++k) m[(k + one) * nobs + row] = rec[ind[k]];
}

[[noreturn]] void changed(const layout& ly) {
  throw runerror(ly.name + ": the data file changed between the two passes over it");
}

// One pass over the file. With out null it only counts; otherwise out holds arrays sized by the
// counting pass (out->nobs rows, out->nc2 clusters) and the pass fills them.
// What the counting pass notes about the layout of the records, for the warnings.
struct shape {
  long long single = 0, spread = 0;      // records on one line, over several lines
  long long spreadrec = 0, spreadfirst = 0, spreadlast = 0;  // the first spread record
  long long extra = 0, extraline = 0, extrarec = 0;  // lines with values beyond nvar, the first
  long long reused = 0, reuserec = 0, reuseline = 0;  // subjects whose identifier came before
  int reuseid = 0;
  std::size_t cut = 0;  // values of a record cut short by the end of the file (0: none)
  long long cutrec = 0, cutfirst = 0, cutlast = 0;
};

// The warnings of a counting pass: data that read without error but most likely not as meant.
std::vector<std::string> warnings(const settings& st, const layout& ly, const shape& sh) {
  std::vector<std::string> w;
  if (st.miss != 0 && st.miss != 1)
    w.push_back("miss = " + std::to_string(st.miss) +
                " is neither 0 nor 1: no missing-value codes are read and no record is dropped");
  if (sh.reused > 0)
    w.push_back(ly.name + ", record " + std::to_string(sh.reuserec) + ", line " +
                std::to_string(sh.reuseline) + ": identifier " + std::to_string(sh.reuseid) +
                " appears again after other identifiers and starts a new subject (" +
                std::to_string(sh.reused) + (sh.reused == 1 ? " subject reuses" : " subjects reuse") +
                " an identifier); the data should be sorted by subject");
  if (sh.spread > 0 && sh.single > 0)
    w.push_back(ly.name + ": " + std::to_string(sh.spread) + " of the " +
                std::to_string(sh.spread + sh.single) +
                " records run over more than one line (the first: record " +
                std::to_string(sh.spreadrec) + ", " + lines(sh.spreadfirst, sh.spreadlast) +
                ") while the others stand on one line each; check nvar = " +
                std::to_string(ly.nvar) + " and the short lines");
  if (sh.extra > 0)
    w.push_back(ly.name + ": " + std::to_string(sh.extra) +
                (sh.extra == 1 ? " line holds" : " lines hold") + " values beyond nvar = " +
                std::to_string(ly.nvar) + ", which are ignored (the first: line " +
                std::to_string(sh.extraline) + ", record " + std::to_string(sh.extrarec) + ")");
  if (sh.cut > 0)
    w.push_back(ly.name + ", record " + std::to_string(sh.cutrec) + ", " +
                lines(sh.cutfirst, sh.cutlast) + ": the file ends after " + std::to_string(sh.cut) +
                " of the nvar = " + std::to_string(ly.nvar) +
                " values of this record, which is dropped");
  return w;
}

tally pass(const settings& st, const layout& ly, modeldata* out, shape* sh = nullptr) {
  ffreader rd;
  if (!ffopen(rd, ly.name))
    throw runerror(ly.name + ": the data file cannot be opened (" + rd.why + ")");
  tally t;
  try {
    std::vector<double> rec;
    std::unordered_set<int> ids;  // identifiers that started a subject (counting pass)
    int size = 0, prev = 0;
    // Closes the current cluster c (0-based).
    const auto close = [&] {
      if (size > t.maxk) t.maxk = size;
      if (out != nullptr) {
        const auto c = static_cast<std::size_t>(t.nc2 - 1);
        if (t.nc2 > out->nc2) changed(ly);
        out->idni[c] = prev;
        out->idni[static_cast<std::size_t>(out->nc2) + c] = size;
      }
    };
    for (;;) {
      std::size_t got = 0;
      try {
        got = ffreal(rd, ly.nvar, rec);
      } catch (const inputerror& e) {
        throw runerror(ly.name + ", record " + std::to_string(t.records + 1) + ", line " +
                       std::to_string(e.line) + ": " + e.what());
      }
      if (got < ly.nvar) {  // end of file; a partial record is dropped
        if (got > 0 && sh != nullptr) {
          sh->cut = got;
          sh->cutrec = t.records + 1;
          sh->cutfirst = rd.first;
          sh->cutlast = rd.line;
        }
        break;
      }
      const long long recno = ++t.records;
      // A whole record's worth of values left on the line is a record lost, not a stray column:
      // the records of the file are not laid out as nvar says (or its line ends were not seen).
      if (rd.extra >= ly.nvar)
        throw runerror(ly.name + ", record " + std::to_string(recno) + ", " +
                       lines(rd.first, rd.line) + ": line " + std::to_string(rd.line) +
                       " goes on with at least nvar = " + std::to_string(ly.nvar) +
                       " more values after this record, which would be ignored; every record "
                       "must start on a new line (check nvar and the line ends)");
      if (sh != nullptr) {
        if (rd.first == rd.line) {
          ++sh->single;
        } else if (sh->spread++ == 0) {
          sh->spreadrec = recno;
          sh->spreadfirst = rd.first;
          sh->spreadlast = rd.line;
        }
        if (rd.more && sh->extra++ == 0) {
          sh->extraline = rd.line;
          sh->extrarec = recno;
        }
      }
      const double yv = rec[ly.y];
      if (ly.miss && (iscode(yv, st.ymiss) || anymiss(rec, ly.xi, st.xmiss) ||
                      anymiss(rec, ly.ui, st.umiss) || anymiss(rec, ly.wi, st.wmiss)))
        continue;
      const double idv = rec[ly.id];
      finite(ly, rd, recno, idv, ly.id, "id2ind, the identifier");
      finite(ly, rd, recno, yv, ly.y, "yind, the dependent variable");
      finitelist(ly, rd, recno, rec, ly.xi, "xind");
      finitelist(ly, rd, recno, rec, ly.ui, "uind");
      finitelist(ly, rd, recno, rec, ly.wi, "wind");
      if (idv != std::trunc(idv) && std::fabs(idv) < idmax + 1)
        throw runerror(ly.name + ", record " + std::to_string(recno) + ", " +
                       lines(rd.first, rd.line) + ": identifier " + num(idv) + " (position " +
                       std::to_string(ly.id + 1) +
                       ") is not a whole number; identifiers must be whole numbers within "
                       "+-2147483647");
      if (idv < -idmax || idv > idmax)
        throw runerror(ly.name + ", record " + std::to_string(recno) + ", " +
                       lines(rd.first, rd.line) + ": identifier " + num(idv) + " (position " +
                       std::to_string(ly.id + 1) +
                       ") does not fit a 32-bit integer; identifiers must lie within "
                       "+-2147483647");
      const int id = static_cast<int>(idv);

      if (t.nobs == INT_MAX)
        throw runerror(ly.name + ", record " + std::to_string(recno) +
                       ": more than 2147483647 records are kept");
      if (t.nobs == 0) {
        t.nc2 = 1;
        size = 1;
      } else if (ly.hasbs && id == prev) {
        ++size;
      } else {
        close();
        ++t.nc2;
        size = 1;
      }
      if (sh != nullptr && ly.hasbs && size == 1 && !ids.insert(id).second &&
          sh->reused++ == 0) {
        sh->reuserec = recno;
        sh->reuseline = rd.first;
        sh->reuseid = id;
      }
      prev = id;
      if (out != nullptr) {
        if (t.nobs >= out->nobs) changed(ly);
        const auto row = static_cast<std::size_t>(t.nobs);
        const auto n = static_cast<std::size_t>(out->nobs);
        out->y[row] = yv;
        putrow(out->x, n, row, ly.x0, rec, ly.xi);
        putrow(out->u, n, row, ly.u0, rec, ly.ui);
        putrow(out->w, n, row, ly.w0, rec, ly.wi);
      }
      ++t.nobs;
    }
    if (t.nobs > 0) close();
    if (t.nobs == 0) {
      if (rd.line == 0)
        throw runerror(ly.name + ": the file is empty; it holds no complete record of nvar = " +
                       std::to_string(ly.nvar) + " values");
      if (t.records == 0)
        throw runerror(ly.name + ", line " + std::to_string(rd.line) +
                       " (end of file): the file holds no complete record of nvar = " +
                       std::to_string(ly.nvar) + " values");
      throw runerror(ly.name + ": all " + std::to_string(t.records) + " records (" +
                     lines(1, rd.line) + ") hold a missing-value code; none is left");
    }
  } catch (...) {
    ffclose(rd);
    throw;
  }
  ffclose(rd);
  return t;
}

// A zero-filled nobs x cols array; sizes beyond what a vector can hold count as out of memory.
std::vector<double> matrix(int nobs, std::size_t cols) {
  const std::vector<double> none;
  const auto n = static_cast<std::size_t>(nobs);
  if (cols != 0 && n > none.max_size() / cols) throw std::bad_alloc();
  return std::vector<double>(n * cols, 0.0);
}

}  // namespace

void readat(const settings& st, modeldata& md) {
  const layout ly = makelayout(st);
  shape sh;
  const tally t = pass(st, ly, nullptr, &sh);

  modeldata d;
  d.nobs = t.nobs;
  d.nc2 = t.nc2;
  d.y = matrix(t.nobs, 1);
  d.x = matrix(t.nobs, ly.xi.size() + ly.x0);
  d.u = matrix(t.nobs, ly.ui.size() + ly.u0);
  d.w = matrix(t.nobs, ly.wi.size() + ly.w0);
  d.idni.assign(2 * static_cast<std::size_t>(t.nc2), 0);
  if (!(pass(st, ly, &d) == t)) changed(ly);
  d.maxk = t.maxk;
  d.warnings = warnings(st, ly, sh);
  md = std::move(d);
}

}  // namespace zelmoran
