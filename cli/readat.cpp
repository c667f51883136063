// The data file reader readat. The file is cut into chunks of about equal size at line starts and
// read in three parallel sweeps over the chunks, each followed by a short serial step:
//   1. lines: every line's count of values (and where a comma without a value stands), kept as runs
//      of equal lines; the serial step walks these counts in file order and finds where each record
//      starts (a record is the next nvar values from a new line), the layout warnings and the first
//      record the layout already refuses.
//   2. clusters: the records of each chunk with only the identifier (and, with miss = 1, the values
//      that have codes) converted: records kept and runs of identifiers; the serial step gives each
//      chunk its first row and cluster, and nobs and nc2, so the arrays are made at their exact size.
//   3. fill: every value converted and checked, the rows and the cluster index written in place.
// Refusals come from the third sweep alone, in file order: every chunk stops at its first fault and
// the fault of the earliest chunk is the one reported, so the first faulty record wins as in a
// reading from start to end. The chunks and threads change nothing in the result.
// Memory: the arrays, the line counts as runs of equal lines (one run per chunk in a file of one
// record per line), and per thread a read buffer of a few hundred KiB (or the longest line).
#include "cli/readat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <string_view>
#include <unordered_set>

#include "cli/files.h"
#include "cli/freeform.h"
#include "engine/pool.h"
#include "kernel/format.h"
#include "kernel/kernel.h"

namespace zelmoran {

namespace {

constexpr double idmax = 2147483647.0;  // largest identifier magnitude
constexpr std::size_t blocksize = 1 << 16;  // the block that decides the line ends, as ffreader reads

// Everything a sweep needs besides the file: positions (0-based), codes and column counts.
struct layout {
  std::string name;  // the data file as opened
  std::size_t nvar = 0;
  std::size_t id = 0, y = 0;
  std::vector<std::size_t> xi, ui, wi, zi;
  bool miss = false, hasbs = true;
  bool hasz = false;  // the random-effect columns are read (the file names them)
  std::size_t x0 = 0, u0 = 0, w0 = 0, z0 = 0;  // 1 when the matrix has an intercept column first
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
  ly.hasz = st.random;
  if (ly.hasz) ly.zi = positions(ly.name, st, st.zind, st.nz, "zind");
  ly.miss = st.miss == 1;
  if (ly.miss && (st.xmiss.size() != ly.xi.size() || st.umiss.size() != ly.ui.size() ||
                  st.wmiss.size() != ly.wi.size() || (ly.hasz && st.zmiss.size() != ly.zi.size())))
    throw runerror(ly.name + ": the missing-value code lists do not match the counts p, r, s, nz");
  ly.hasbs = st.r > 0 || st.rnint != 1;
  ly.x0 = st.pnint != 1 ? 1 : 0;
  ly.u0 = st.rnint != 1 ? 1 : 0;
  ly.w0 = st.snint != 1 ? 1 : 0;
  ly.z0 = ly.hasz && st.znint != 1 ? 1 : 0;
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

// True when the record is dropped for a missing-value code (miss = 1 only).
bool dropped(const settings& st, const layout& ly, const std::vector<double>& rec) {
  return ly.miss && (iscode(rec[ly.y], st.ymiss) || anymiss(rec, ly.xi, st.xmiss) ||
                     anymiss(rec, ly.ui, st.umiss) || anymiss(rec, ly.wi, st.wmiss) ||
                     (ly.hasz && anymiss(rec, ly.zi, st.zmiss)));
}

// Row `row` of the column-major nobs-row matrix m: an optional 1.0, then the values at ind.
void putrow(std::vector<double>& m, std::size_t nobs, std::size_t row, std::size_t one,
            const std::vector<double>& rec, const std::vector<std::size_t>& ind) {
  if (one) m[row] = 1.0;
  for (std::size_t k = 0; k < ind.size(); ++k) m[(k + one) * nobs + row] = rec[ind[k]];
}

// What the line walk notes about the layout of the records, for the warnings.
struct shape {
  long long single = 0, spread = 0;      // records on one line, over several lines
  long long spreadrec = 0, spreadfirst = 0, spreadlast = 0;  // the first spread record
  long long extra = 0, extraline = 0, extrarec = 0;  // lines with values beyond nvar, the first
  long long reused = 0, reuserec = 0, reuseline = 0;  // subjects whose identifier came before
  int reuseid = 0;
  std::size_t cut = 0;  // values of a record cut short by the end of the file (0: none)
  long long cutrec = 0, cutfirst = 0, cutlast = 0;
};

// The warnings: data that read without error but most likely not as meant.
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

// A zero-filled nobs x cols array; sizes beyond what a vector can hold count as out of memory.
std::vector<double> matrix(long long nobs, std::size_t cols) {
  const std::vector<double> none;
  const auto n = static_cast<std::size_t>(nobs);
  if (cols != 0 && n > none.max_size() / cols) throw std::bad_alloc();
  return std::vector<double>(n * cols, 0.0);
}

[[noreturn]] void changed(const layout& ly) {
  throw runerror(ly.name + ": the data file changed between the two passes over it");
}

// ---------------------------------------------------------------------------------------------
// The bytes of the file

// The open data file: its size when opened (what lies beyond is not read), where the text starts
// (after a UTF-8 byte-order mark) and its line ends: '\n' for LF or CRLF (a CR before the LF is
// white space), '\r' when CR, CRLF and LF each end a line. As ffreader decides: the first 64 KiB
// block of the file holding a CR or an LF decides, CR-only when it holds no LF.
struct databytes {
  int fd = -1;
  long long size = 0, base = 0;
  char ends = '\n';
};

struct readfault {  // a read that failed (errno)
  int err = 0;
};
struct cutoff {};   // the file is shorter than when it was opened

// Reads at offset `at` into p, n bytes in full.
void readfull(const databytes& f, char* p, std::size_t n, long long at) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(f.fd, p + got, n - got, static_cast<off_t>(at + static_cast<long long>(got)));
    if (r < 0) {
      if (errno == EINTR) continue;
      throw readfault{errno};
    }
    if (r == 0) throw cutoff{};
    got += static_cast<std::size_t>(r);
  }
}

// The byte-order mark and the line ends.
void lookat(databytes& f) {
  std::vector<char> blk(blocksize);
  for (long long at = 0; at < f.size; at += static_cast<long long>(blocksize)) {
    const auto n = static_cast<std::size_t>(std::min<long long>(f.size - at, blocksize));
    readfull(f, blk.data(), n, at);
    std::size_t from = 0;
    if (at == 0 && n >= 3 && std::memcmp(blk.data(), "\xEF\xBB\xBF", 3) == 0) {
      f.base = 3;
      from = 3;
    }
    const bool lf = std::memchr(blk.data() + from, '\n', n - from) != nullptr;
    if (lf || std::memchr(blk.data() + from, '\r', n - from) != nullptr) {
      f.ends = lf ? '\n' : '\r';
      return;
    }
  }
}

// Lines of the file from a given offset, read in steps into a buffer of the thread.
class cursor {
 public:
  cursor(const databytes& f, std::vector<char>& buf, long long at, std::size_t step)
      : f(f), buf(buf), off(at), step(step) {}
  long long offset() const { return off + static_cast<long long>(pos); }
  // The next line without its line end (valid until the next call); false at the end.
  bool line(std::string_view& out);
  // Moves to the first line start after the current byte, when it lies before limit (else false,
  // the position left anywhere). The bytes passed over are not kept.
  bool nextstart(long long limit);

 private:
  bool more(long long upto = 0);
  long long lineend(long long from) const;
  const databytes& f;
  std::vector<char>& buf;
  long long off;  // file offset of buf[0]
  std::size_t step, pos = 0, len = 0;
};

// Appends the next step of the file to the buffer, or the bytes up to offset upto when that is
// further (the bytes before pos are let go); false at the end.
bool cursor::more(long long upto) {
  const long long at = off + static_cast<long long>(len);
  if (at >= f.size) return false;
  upto = std::min(f.size, std::max(upto, at + static_cast<long long>(step)));
  if (pos > 0) {
    std::memmove(buf.data(), buf.data() + pos, len - pos);
    off += static_cast<long long>(pos);
    len -= pos;
    pos = 0;
  }
  const auto want = static_cast<std::size_t>(upto - at);
  if (buf.size() < len + want) buf.resize(len + want);
  readfull(f, buf.data() + len, want, at);
  len += want;
  return true;
}

bool cursor::line(std::string_view& out) {
  std::size_t scan = 0;  // bytes after pos already searched
  for (;;) {
    const char* s = buf.data() + pos;
    const std::size_t n = len - pos;
    std::size_t t = n;
    if (f.ends == '\r') {
      for (std::size_t k = scan; k < n; ++k)
        if (s[k] == '\n' || s[k] == '\r') {
          t = k;
          break;
        }
    } else if (const void* p = scan < n ? std::memchr(s + scan, '\n', n - scan) : nullptr) {
      t = static_cast<std::size_t>(static_cast<const char*>(p) - s);
    }
    if (t < n) {
      if (s[t] == '\r' && t + 1 == n) {  // an LF may complete the CR: look at the next byte
        scan = t;
        if (more()) continue;
        out = std::string_view(s, t);
        pos += t + 1;
        return true;
      }
      out = std::string_view(s, t);
      pos += t + 1;
      if (s[t] == '\r' && s[t + 1] == '\n') ++pos;
      return true;
    }
    scan = n;
    // A line longer than a step: its end is looked for first, so that the buffer is made once at
    // the line's size (and the line end and the byte after it), not doubled on the way.
    const long long upto = n >= step ? lineend(off + static_cast<long long>(len)) + 2 : 0;
    if (!more(upto)) {
      if (n == 0) return false;
      out = std::string_view(buf.data() + pos, n);
      pos = len;
      return true;
    }
  }
}

// The offset of the first line end at or after from (the file size when none).
long long cursor::lineend(long long from) const {
  std::vector<char> look(step);
  while (from < f.size) {
    const auto n = static_cast<std::size_t>(std::min<long long>(f.size - from, static_cast<long long>(step)));
    readfull(f, look.data(), n, from);
    for (std::size_t i = 0; i < n; ++i)
      if (look[i] == '\n' || (look[i] == '\r' && f.ends == '\r')) return from + static_cast<long long>(i);
    from += static_cast<long long>(n);
  }
  return f.size;
}

bool cursor::nextstart(long long limit) {
  for (;;) {
    const char* s = buf.data() + pos;
    const std::size_t n = len - pos;
    const long long room = limit - 1 - offset();  // a line end at or after limit - 1 starts no line before limit
    if (room <= 0) return false;
    const std::size_t m = std::min<std::size_t>(n, static_cast<std::size_t>(room));
    bool lookahead = false;
    for (std::size_t i = 0; i < m; ++i) {
      const char c = s[i];
      if (c != '\n' && (c != '\r' || f.ends != '\r')) continue;
      if (c == '\r' && i + 1 == n) {  // an LF may complete the CR: look at the next byte
        pos += i;
        lookahead = true;
        break;
      }
      {
        const long long start = offset() + static_cast<long long>(i) + (c == '\r' && s[i + 1] == '\n' ? 2 : 1);
        if (start >= limit) return false;
        pos = static_cast<std::size_t>(start - off);
        return true;
      }
    }
    if (lookahead) {
      if (!more()) return false;
      continue;
    }
    pos += m;
    if (m < n || !more()) return false;
  }
}

// White space inside a line, as ffreader has it.
bool isspc(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool issep(char c) { return isspc(c) || c == ',' ; }

constexpr std::uint32_t nocomma = 0xffffffffu;  // no comma without a value on the line
constexpr std::uint32_t countmax = 0xfffffffeu;

// The values on a line, and before how many of them the first comma without a value stands.
struct linecount {
  std::uint32_t values = 0, comma = nocomma;
};

linecount countline(std::string_view v) {
  linecount lc;
  const char* c = v.data();
  const char* e = c + v.size();
  bool afterval = false;
  while (c < e) {
    if (isspc(*c)) {
      ++c;
    } else if (*c == ',') {
      if (!afterval && lc.comma == nocomma) lc.comma = lc.values;
      afterval = false;
      ++c;
    } else {
      while (c < e && !issep(*c)) ++c;
      if (lc.values < countmax) ++lc.values;
      afterval = true;
    }
  }
  return lc;
}

// ---------------------------------------------------------------------------------------------
// Sweep 1: the lines of a chunk, and the walk over all of them

struct linerun {  // `repeat` lines in a row with the same count
  linecount lc;
  long long repeat = 0;
};

struct chunklines {
  long long start = 0, end = 0;  // the lines that start in [start, end)
  bool empty = false;            // no line starts in the chunk
  long long nlines = 0;
  std::vector<linerun> runs;
  bool failed = false;  // a read failed: the lines are those before it
  int err = 0;
  bool shorter = false;  // the file turned out shorter than when opened
};

// Chunk k covers the lines starting in [base + k * size, base + (k + 1) * size).
void scanchunk(const databytes& f, long long from, long long to, std::vector<char>& buf,
               std::size_t step, chunklines& out) {
  cursor cur(f, buf, from == f.base ? from : from - 1, step);
  std::string_view v;
  try {
    if (from != f.base && !cur.nextstart(to)) {  // the line that started before runs past the chunk
      out.empty = true;
      return;
    }
    out.start = cur.offset();
    while (cur.offset() < to && cur.line(v)) {
      const linecount lc = countline(v);
      if (!out.runs.empty() && out.runs.back().lc.values == lc.values && lc.comma == nocomma &&
          out.runs.back().lc.comma == nocomma)
        ++out.runs.back().repeat;
      else
        out.runs.push_back({lc, 1});
      ++out.nlines;
    }
    out.end = cur.offset();
  } catch (const readfault& e) {
    out.failed = true;
    out.err = e.err;
    if (out.start == 0) out.start = from;
  } catch (const cutoff&) {
    out.shorter = true;
  }
}

// What the serial walk over the line counts gives each chunk.
struct chunkplan {
  long long line0 = 0;  // lines before the chunk
  long long skip = 0;   // lines of the chunk before its first record starts
  long long rec0 = 0;   // that record's number (0: no record starts in the chunk)
  long long owned = 0;  // complete records that start in the chunk
  long long nrec = 0;   // records the sweeps read (owned, or up to the one refused)
  bool cutlast = false; // the last of them is the record cut short by the end of the file
  // sweep 2 and its serial step
  long long kept = 0, runs = 0;
  int firstid = 0, lastid = 0;
  long long row0 = 0, clus0 = 0;  // first row, first cluster started in the chunk
  bool cont = false;              // its first kept record continues the cluster before it
};

// The record state of the walk over the line counts, in file order.
struct linewalk {
  std::size_t nvar = 0;
  std::size_t need = 0;    // values the current record still needs
  long long first = 0;     // line of its first value (0: none yet)
  bool fresh = true;       // the next line starts a record
  long long records = 0;   // complete records
  long long badrec = 0;    // the record the layout refuses (0: none)
  shape sh;

  // One line (number l); false when the layout refuses the record.
  bool step(long long l, const linecount& lc) {
    fresh = false;
    if (lc.comma != nocomma && lc.comma < need) {
      badrec = records + 1;
      return false;
    }
    if (lc.values == 0) return true;
    if (first == 0) first = l;
    if (lc.values < need) {
      need -= lc.values;
      return true;
    }
    const std::size_t extra = std::min<std::size_t>(lc.values - need, nvar);
    ++records;
    if (extra >= nvar) {
      badrec = records;
      return false;
    }
    if (first == l) {
      ++sh.single;
    } else if (sh.spread++ == 0) {
      sh.spreadrec = records;
      sh.spreadfirst = first;
      sh.spreadlast = l;
    }
    if (extra > 0 && sh.extra++ == 0) {
      sh.extraline = l;
      sh.extrarec = records;
    }
    need = nvar;
    first = 0;
    fresh = true;
    return true;
  }
  // r lines from number l, each a whole record with fewer than nvar values beyond it, read
  // from a record start (fresh).
  bool wholelines(const linecount& lc) const {
    return fresh && lc.comma == nocomma && lc.values >= nvar && lc.values - nvar < nvar;
  }
  void steplines(long long l, const linecount& lc, long long r) {
    if (lc.values > nvar) {
      if (sh.extra == 0) {
        sh.extraline = l;
        sh.extrarec = records + 1;
      }
      sh.extra += r;
    }
    records += r;
    sh.single += r;
  }
};

// Where the walk stopped: the record the layout refuses and the chunk where it starts.
struct walkend {
  long long badrec = 0;
  std::size_t badchunk = 0;
  long long cutrec = 0;  // the record cut short by the end of the file (its values are read)
  std::size_t cutchunk = 0;
  long long lines = 0;
  long long records = 0;
};

walkend walklines(const layout& ly, const std::vector<chunklines>& scans, std::vector<chunkplan>& plan,
                  shape& sh) {
  linewalk w;
  w.nvar = w.need = ly.nvar;
  std::size_t owner = 0;  // the chunk where the current record started
  long long lines = 0;
  walkend we;
  for (std::size_t k = 0; k < scans.size(); ++k) {
    chunkplan& pk = plan[k];
    pk.line0 = lines;
    if (w.fresh) {
      owner = k;
      pk.rec0 = w.records + 1;
      pk.skip = 0;
    }
    long long i = 0;  // lines of the chunk walked
    for (const linerun& run : scans[k].runs) {
      long long left = run.repeat;
      while (left > 0) {
        if (w.wholelines(run.lc)) {  // every line a record that starts in this chunk
          w.steplines(pk.line0 + i + 1, run.lc, left);
          plan[owner].owned += left;
          i += left;
          break;
        }
        const long long before = w.records;
        if (!w.step(pk.line0 + i + 1, run.lc)) {
          we.badrec = w.badrec;
          we.badchunk = owner;
          sh = w.sh;
          return we;
        }
        ++i;
        --left;
        if (w.records > before) {
          ++plan[owner].owned;
          if (i < scans[k].nlines) {
            owner = k;
            if (pk.rec0 == 0) {
              pk.rec0 = w.records + 1;
              pk.skip = i;
            }
          }
        }
      }
    }
    lines += scans[k].nlines;
    if (scans[k].failed) {  // the record being read meets the failed read
      we.badrec = w.records + 1;
      if (w.fresh) {
        owner = k;
        if (pk.rec0 == 0) {
          pk.rec0 = w.records + 1;
          pk.skip = i;
        }
      }
      we.badchunk = owner;
      we.lines = lines;
      sh = w.sh;
      return we;
    }
  }
  sh = w.sh;
  const std::size_t got = ly.nvar - w.need;
  if (got > 0) {
    sh.cut = got;
    sh.cutrec = w.records + 1;
    sh.cutfirst = w.first;
    sh.cutlast = lines;
    we.cutrec = w.records + 1;
    we.cutchunk = owner;
  }
  we.lines = lines;
  we.records = w.records;
  return we;
}

// ---------------------------------------------------------------------------------------------
// Sweeps 2 and 3: the records of a chunk

struct sweep {
  const settings& st;
  const layout& ly;
  const databytes& f;
  std::size_t step = 0;
  std::vector<char> convert;  // sweep 2: the positions converted (the identifier, the coded ones)
  modeldata* out = nullptr;   // sweep 3: the arrays to fill (null: only check)
};

// What a sweep found in a chunk.
struct chunkrecords {
  long long kept = 0, runs = 0;
  int firstid = 0, lastid = 0;
  long long bad = 0;           // sweep 2: the record where a fault was seen
  std::string error;           // sweep 3: the refusal
  long long head = 0, tail = 0;  // sweep 3: sizes of the first and (when runs > 1) last run
  long long target = -1, foundrec = 0, foundline = 0;  // the record starting run `target`
  std::exception_ptr fault;    // anything else (out of memory)
};

struct refuse {  // a fault of the current record, with its message
  std::string what;
};

// The record's message head: file, record, line or lines.
std::string where(const layout& ly, long long recno, const std::string& at) {
  return ly.name + ", record " + std::to_string(recno) + ", " + at;
}

// One value the model uses must be finite; what names the setting that gives its position, with
// the index k when k > 0.
void finite(const layout& ly, long long recno, long long first, long long last, double v,
            std::size_t pos, const char* what, std::size_t k = 0) {
  if (std::isfinite(v)) return;
  const std::string name = k > 0 ? std::string(what) + "(" + std::to_string(k) + ")" : std::string(what);
  throw refuse{where(ly, recno, lines(first, last)) + ": position " + std::to_string(pos + 1) + " (" +
               name + ") holds " + num(v) +
               (std::isinf(v) ? " (or a number beyond the double range)" : "") + ", not a finite number"};
}

void finitelist(const layout& ly, long long recno, long long first, long long last,
                const std::vector<double>& rec, const std::vector<std::size_t>& ind, const char* what) {
  for (std::size_t k = 0; k < ind.size(); ++k) finite(ly, recno, first, last, rec[ind[k]], ind[k], what, k + 1);
}

// The identifier's faults, after the values are known finite.
void wholeid(const layout& ly, long long recno, long long first, long long last, double idv) {
  if (idv != std::trunc(idv) && std::fabs(idv) < idmax + 1)
    throw refuse{where(ly, recno, lines(first, last)) + ": identifier " + num(idv) + " (position " +
                 std::to_string(ly.id + 1) +
                 ") is not a whole number; identifiers must be whole numbers within +-2147483647"};
  if (idv < -idmax || idv > idmax)
    throw refuse{where(ly, recno, lines(first, last)) + ": identifier " + num(idv) + " (position " +
                 std::to_string(ly.id + 1) +
                 ") does not fit a 32-bit integer; identifiers must lie within +-2147483647"};
}

// Reads the pl.nrec records of a chunk. full: every value converted and checked (sweep 3), else
// only sw.convert's (sweep 2: a fault ends the chunk with cr.bad set, no message).
void readchunk(const sweep& sw, const chunklines& sc, const chunkplan& pl, bool full,
               std::vector<char>& buf, chunkrecords& cr) {
  const layout& ly = sw.ly;
  const std::size_t n = ly.nvar;
  cursor cur(sw.f, buf, sc.start, sw.step);
  std::string_view v;
  long long line = pl.line0;
  long long recno = pl.rec0;
  modeldata* out = full ? sw.out : nullptr;
  const auto nobs = out != nullptr ? static_cast<std::size_t>(out->nobs) : 0;
  const auto nc2 = out != nullptr ? static_cast<std::size_t>(out->nc2) : 0;
  long long g = pl.cont ? pl.clus0 - 1 : pl.clus0;  // cluster of the current run
  long long size = 0;
  int prev = 0;
  std::vector<double> rec(n, 0.0);
  // The identifier's text repeats over a subject's records: the same text is the same number.
  std::string idtext;
  double idvalue = 0;
  bool haveid = false;
  try {
    for (long long i = 0; i < pl.skip; ++i) {
      if (!cur.line(v)) changed(ly);
      ++line;
    }
    for (long long r = 0; r < pl.nrec; ++r, ++recno) {
      // The record: the next n values from the next line on; the rest of its last line is
      // counted up to n, not read.
      std::size_t k = 0, extra = 0;
      long long first = 0;
      while (k < n) {
        if (!cur.line(v)) break;
        ++line;
        const char* c = v.data();
        const char* e = c + v.size();
        bool afterval = false;
        while (c < e && k < n) {
          if (isspc(*c)) {
            ++c;
          } else if (*c == ',') {
            if (!afterval)
              throw refuse{where(ly, recno, "line " + std::to_string(line)) +
                           ": \",\" has no value before it (an empty field)"};
            afterval = false;
            ++c;
          } else {
            const char* b = c;
            while (c < e && !issep(*c)) ++c;
            if (first == 0) first = line;
            const std::string_view t(b, static_cast<std::size_t>(c - b));
            if (k == ly.id && haveid && t == idtext) {
              rec[k] = idvalue;
            } else if (full || sw.convert[k]) {
              if (!ffnumber(t, rec[k]))
                throw refuse{where(ly, recno, "line " + std::to_string(line)) + ": \"" + ffquote(t) +
                             "\" is not a number"};
              if (k == ly.id) {
                idtext.assign(t);
                idvalue = rec[k];
                haveid = true;
              }
            }
            ++k;
            afterval = true;
          }
        }
        if (k == n)
          while (c < e && extra < n) {
            if (issep(*c)) {
              ++c;
              continue;
            }
            ++extra;
            while (c < e && !issep(*c)) ++c;
          }
      }
      if (k < n) {
        if (pl.cutlast && r + 1 == pl.nrec) break;
        changed(ly);  // the line walk counted this record complete
      }
      if (extra >= n)
        throw refuse{where(ly, recno, lines(first, line)) + ": line " + std::to_string(line) +
                     " goes on with at least nvar = " + std::to_string(n) +
                     " more values after this record, which would be ignored; every record must "
                     "start on a new line (check nvar and the line ends)"};
      if (dropped(sw.st, ly, rec)) continue;
      const double idv = rec[ly.id];
      finite(ly, recno, first, line, idv, ly.id, "id2ind, the identifier");
      if (full) {
        finite(ly, recno, first, line, rec[ly.y], ly.y, "yind, the dependent variable");
        finitelist(ly, recno, first, line, rec, ly.xi, "xind");
        finitelist(ly, recno, first, line, rec, ly.ui, "uind");
        finitelist(ly, recno, first, line, rec, ly.wi, "wind");
        finitelist(ly, recno, first, line, rec, ly.zi, "zind");
      }
      wholeid(ly, recno, first, line, idv);
      const int id = static_cast<int>(idv);
      if (pl.row0 + cr.kept >= INT_MAX)
        throw refuse{ly.name + ", record " + std::to_string(recno) + ": more than 2147483647 records are kept"};
      // Runs of equal identifiers (every record one of its own without a BS variance model).
      if (cr.kept == 0) {
        cr.firstid = id;
        cr.runs = 1;
        size = 1;
        if (!pl.cont && out != nullptr) out->idni[static_cast<std::size_t>(g)] = id;
        if (cr.target == 0 && !pl.cont) {
          cr.foundrec = recno;
          cr.foundline = first;
        }
      } else if (ly.hasbs && id == prev) {
        ++size;
      } else {
        if (out != nullptr && cr.runs > 1) out->idni[nc2 + static_cast<std::size_t>(g)] = static_cast<int>(size);
        if (cr.runs == 1) cr.head = size;
        ++g;
        size = 1;
        if (out != nullptr) out->idni[static_cast<std::size_t>(g)] = id;
        if (cr.target == cr.runs) {
          cr.foundrec = recno;
          cr.foundline = first;
        }
        ++cr.runs;
      }
      prev = id;
      cr.lastid = id;
      if (out != nullptr) {
        const auto row = static_cast<std::size_t>(pl.row0 + cr.kept);
        out->y[row] = rec[ly.y];
        putrow(out->x, nobs, row, ly.x0, rec, ly.xi);
        putrow(out->u, nobs, row, ly.u0, rec, ly.ui);
        putrow(out->w, nobs, row, ly.w0, rec, ly.wi);
        if (ly.hasz) putrow(out->z, nobs, row, ly.z0, rec, ly.zi);
      }
      ++cr.kept;
    }
    if (cr.kept > 0) {
      if (cr.runs == 1)
        cr.head = size;
      else
        cr.tail = size;
    }
  } catch (const refuse& e) {
    if (full)
      cr.error = e.what;
    else
      cr.bad = recno;
  } catch (const readfault& e) {
    if (full)
      cr.error = where(ly, recno, "line " + std::to_string(line + 1)) + ": the file cannot be read (" +
                 std::strerror(e.err) + ")";
    else
      cr.bad = recno;
  } catch (const cutoff&) {
    cr.fault = std::make_exception_ptr(runerror(ly.name + ": the data file changed between the two passes over it"));
  } catch (...) {
    cr.fault = std::current_exception();
  }
}

// Runs body(k, thread) for the chunks k, on the pool; a chunk whose index lies beyond one that
// reported a fault (stop(k) true) is not begun.
template <class Body, class Stop>
void eachchunk(workpool& pool, std::size_t nchunks, Body body, Stop stop) {
  std::atomic<std::size_t> firstbad{nchunks};
  pool.run(static_cast<int>(nchunks), [&](int task, int thread) {
    const auto k = static_cast<std::size_t>(task);
    if (k > firstbad.load(std::memory_order_relaxed)) return;
    body(k, thread);
    if (stop(k)) {
      std::size_t cur = firstbad.load();
      while (k < cur && !firstbad.compare_exchange_weak(cur, k)) {
      }
    }
  });
}

}  // namespace

void readat(const settings& st, modeldata& md, const readopts& opt) {
  const layout ly = makelayout(st);
  std::string why;
  std::FILE* file = openregular(ly.name, why);
  if (file == nullptr) throw runerror(ly.name + ": the data file cannot be opened (" + why + ")");
  struct closer {
    std::FILE* f;
    ~closer() { std::fclose(f); }
  } guard{file};
  databytes f;
  f.fd = ::fileno(file);
  struct stat sb {};
  if (::fstat(f.fd, &sb) != 0) throw runerror(ly.name + ": the data file cannot be opened (" + std::strerror(errno) + ")");
  f.size = static_cast<long long>(sb.st_size);
  try {
    lookat(f);
  } catch (const readfault& e) {
    throw runerror(ly.name + ", record 1, line 1: the file cannot be read (" + std::strerror(e.err) + ")");
  } catch (const cutoff&) {
    changed(ly);
  }

  // The chunks and the threads.
  const long long text = f.size - f.base;
  const int threads = std::max(1, opt.threads);
  long long chunk = static_cast<long long>(opt.chunk);
  if (chunk <= 0) chunk = std::clamp<long long>(text / (8LL * threads), 1LL << 16, 1LL << 22);
  const std::size_t nchunks = text > 0 ? static_cast<std::size_t>((text + chunk - 1) / chunk) : 0;
  if (nchunks > static_cast<std::size_t>(INT_MAX)) throw std::bad_alloc();
  workpool pool(static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(threads), std::max<std::size_t>(nchunks, 1))));
  std::vector<std::vector<char>> bufs(static_cast<std::size_t>(pool.size()));
  const auto step = static_cast<std::size_t>(std::min<long long>(chunk, 1LL << 18));  // bytes per read
  // A buffer that grew for a long line is let go before the next sweep.
  const auto trim = [&] {
    for (std::vector<char>& b : bufs)
      if (b.size() > 4 * step) std::vector<char>().swap(b);
  };

  // Sweep 1: lines.
  std::vector<chunklines> scans(nchunks);
  pool.run(static_cast<int>(nchunks), [&](int task, int thread) {
    const auto k = static_cast<long long>(task);
    scanchunk(f, f.base + k * chunk, std::min(f.size, f.base + (k + 1) * chunk), bufs[static_cast<std::size_t>(thread)],
              step, scans[static_cast<std::size_t>(task)]);
  });
  for (const chunklines& sc : scans)
    if (sc.shorter) changed(ly);
  // Each chunk ends where the next one with lines starts.
  for (std::size_t k = 0, next = 1; next < nchunks; ++next) {
    if (scans[next].empty) continue;
    if (!scans[k].failed && !scans[next].failed && scans[k].end != scans[next].start) changed(ly);
    k = next;
  }
  std::vector<chunkplan> plan(nchunks);
  shape sh;
  const walkend we = walklines(ly, scans, plan, sh);
  for (chunklines& sc : scans) std::vector<linerun>().swap(sc.runs);
  trim();
  for (std::size_t k = 0; k < nchunks; ++k) {
    chunkplan& pk = plan[k];
    pk.nrec = we.badrec == 0 || k < we.badchunk ? pk.owned : k == we.badchunk ? we.badrec - pk.rec0 + 1 : 0;
  }
  // Sweep 3 also reads the values of a record cut short by the end of the file.
  const auto withcut = [&] {
    if (we.cutrec == 0) return;
    ++plan[we.cutchunk].nrec;
    plan[we.cutchunk].cutlast = true;
  };

  sweep sw{st, ly, f, step, std::vector<char>(ly.nvar, 0), nullptr};
  sw.convert[ly.id] = 1;
  if (ly.miss) {
    sw.convert[ly.y] = 1;
    for (const auto* ind : {&ly.xi, &ly.ui, &ly.wi, &ly.zi})
      for (const std::size_t p : *ind) sw.convert[p] = 1;
  }

  // Sweep 2: records kept and runs of identifiers, up to the record the layout refuses.
  std::vector<chunkrecords> counts(nchunks);
  eachchunk(
      pool, nchunks,
      [&](std::size_t k, int thread) {
        chunkplan pk = plan[k];
        if (we.badrec != 0 && k == we.badchunk) pk.nrec -= 1;
        if (pk.nrec > 0) readchunk(sw, scans[k], pk, false, bufs[static_cast<std::size_t>(thread)], counts[k]);
      },
      [&](std::size_t k) { return counts[k].bad != 0 || counts[k].fault; });
  trim();
  long long bad = we.badrec;
  std::size_t badchunk = we.badchunk;
  long long rows = 0, clusters = 0;
  bool haveprev = false;
  int lastid = 0;
  for (std::size_t k = 0; k < nchunks; ++k) {
    chunkrecords& c = counts[k];
    if (c.fault) std::rethrow_exception(c.fault);
    chunkplan& pk = plan[k];
    pk.kept = c.kept;
    pk.runs = c.runs;
    pk.firstid = c.firstid;
    pk.lastid = c.lastid;
    pk.row0 = rows;
    pk.cont = ly.hasbs && c.kept > 0 && haveprev && c.firstid == lastid;
    pk.clus0 = clusters;
    rows += c.kept;
    clusters += c.runs - (pk.cont ? 1 : 0);
    if (c.kept > 0) {
      haveprev = true;
      lastid = c.lastid;
    }
    if (c.bad != 0) {
      bad = c.bad;
      badchunk = k;
      break;
    }
  }
  if (bad != 0)
    for (std::size_t k = 0; k < nchunks; ++k)
      plan[k].nrec = k < badchunk ? plan[k].owned : k == badchunk ? bad - plan[k].rec0 + 1 : 0;
  else
    withcut();

  // Sweep 3: every value, into the arrays when nothing stands in the way.
  modeldata d;
  const bool fill = bad == 0 && rows <= INT_MAX;
  if (fill) {
    d.nobs = static_cast<int>(rows);
    d.nc2 = static_cast<int>(clusters);
    // The zero-filled arrays made side by side: filling them is most of their cost.
    std::vector<double>* arrays[5] = {&d.y, &d.x, &d.u, &d.w, &d.z};
    const std::size_t cols[5] = {1, ly.xi.size() + ly.x0, ly.ui.size() + ly.u0, ly.wi.size() + ly.w0,
                                 ly.zi.size() + ly.z0};
    std::exception_ptr nomem[5];
    pool.run(5, [&](int a, int) {
      try {
        *arrays[a] = matrix(rows, cols[a]);
      } catch (...) {
        nomem[a] = std::current_exception();
      }
    });
    for (const std::exception_ptr& e : nomem)
      if (e) std::rethrow_exception(e);
    d.idni.assign(2 * static_cast<std::size_t>(clusters), 0);
    sw.out = &d;
  }
  std::vector<chunkrecords> fills(nchunks);
  eachchunk(
      pool, nchunks,
      [&](std::size_t k, int thread) {
        if (plan[k].nrec > 0) readchunk(sw, scans[k], plan[k], true, bufs[static_cast<std::size_t>(thread)], fills[k]);
      },
      [&](std::size_t k) { return !fills[k].error.empty() || fills[k].fault; });
  for (std::size_t k = 0; k < nchunks; ++k) {
    if (fills[k].fault) std::rethrow_exception(fills[k].fault);
    if (!fills[k].error.empty()) throw runerror(fills[k].error);
  }
  if (!fill) {
    if (we.badrec != 0 && bad == we.badrec && scans[we.badchunk].failed)
      throw runerror(where(ly, we.badrec, "line " + std::to_string(we.lines + 1)) + ": the file cannot be read (" +
                     std::strerror(scans[we.badchunk].err) + ")");
    changed(ly);  // the record refused before was read without fault
  }
  for (std::size_t k = 0; k < nchunks; ++k)
    if (fills[k].kept != plan[k].kept || fills[k].runs != plan[k].runs) changed(ly);
  if (rows == 0) {
    if (we.lines == 0)
      throw runerror(ly.name + ": the file is empty; it holds no complete record of nvar = " +
                     std::to_string(ly.nvar) + " values");
    if (we.records == 0)
      throw runerror(ly.name + ", line " + std::to_string(we.lines) +
                     " (end of file): the file holds no complete record of nvar = " +
                     std::to_string(ly.nvar) + " values");
    throw runerror(ly.name + ": all " + std::to_string(we.records) + " records (" + lines(1, we.lines) +
                   ") hold a missing-value code; none is left");
  }

  // The runs that cross chunks: their parts added up; maxk.
  const auto nc2 = static_cast<std::size_t>(d.nc2);
  for (std::size_t k = 0; k < nchunks; ++k) {
    const chunkplan& pk = plan[k];
    if (pk.kept == 0) continue;
    const auto g = static_cast<std::size_t>(pk.cont ? pk.clus0 - 1 : pk.clus0);
    d.idni[nc2 + g] += static_cast<int>(fills[k].head);
    if (pk.runs > 1) d.idni[nc2 + g + static_cast<std::size_t>(pk.runs - 1)] += static_cast<int>(fills[k].tail);
  }
  for (std::size_t c = 0; c < nc2; ++c) d.maxk = std::max(d.maxk, d.idni[nc2 + c]);

  // Subjects whose identifier started an earlier subject: counted over the cluster index, the
  // first one's record found again in its chunk.
  if (ly.hasbs) {
    bool rising = true;
    for (std::size_t c = 1; c < nc2 && rising; ++c) rising = d.idni[c] > d.idni[c - 1];
    if (!rising) {
      std::unordered_set<int> ids;
      long long firstc = -1;
      for (std::size_t c = 0; c < nc2; ++c)
        if (!ids.insert(d.idni[c]).second && sh.reused++ == 0) firstc = static_cast<long long>(c);
      if (sh.reused > 0) {
        sh.reuseid = d.idni[static_cast<std::size_t>(firstc)];
        std::size_t k = 0;
        while (k + 1 < nchunks && plan[k + 1].clus0 <= firstc) ++k;  // the chunk that started it
        chunkrecords look;
        look.target = firstc - (plan[k].cont ? plan[k].clus0 - 1 : plan[k].clus0);
        readchunk(sw, scans[k], plan[k], false, bufs[0], look);
        if (look.fault) std::rethrow_exception(look.fault);
        if (look.bad != 0 || look.foundrec == 0) changed(ly);
        sh.reuserec = look.foundrec;
        sh.reuseline = look.foundline;
      }
    }
  }
  d.warnings = warnings(st, ly, sh);
  md = std::move(d);
}

void readat(const settings& st, modeldata& md) { readat(st, md, readopts{}); }

}  // namespace zelmoran
