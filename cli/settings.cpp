// The definition file: reading it group by group, writing its echo, and checking the settings.
#include "cli/settings.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "cli/files.h"
#include "cli/freeform.h"
#include "kernel/format.h"

namespace zelmoran {

namespace {

constexpr std::size_t headw = 72;  // columns of a title line
constexpr std::size_t namew = 80;  // columns of a file name
constexpr std::size_t labw = 8;    // columns of a label
constexpr std::size_t labperline = 10;
constexpr std::string_view bom = "\xEF\xBB\xBF";  // the UTF-8 byte-order mark

// Columns 1..w of line: cut, or padded with blanks. A carriage return within them is a blank, as in
// the numeric groups: left in place it could end a line of the echo file and be lost on reading.
std::string field(const std::string& line, std::size_t w) {
  std::string f = line.substr(0, w);
  f.resize(w, ' ');
  std::replace(f.begin(), f.end(), '\r', ' ');
  return f;
}

std::string where(const std::string& path, long long line) {
  return path + ", line " + std::to_string(line) + ": ";
}

// "path, line L" or "path, lines L1-L2" for group g, or just the path when it was not read.
std::string at(const std::string& path, const deflines& lines, int g) {
  const long long a = lines.first[g], b = lines.last[g];
  if (a <= 0) return path;
  if (b <= a) return path + ", line " + std::to_string(a);
  return path + ", lines " + std::to_string(a) + "-" + std::to_string(b);
}

// Message for a count that is negative while reading (checkset words it the same way); loc from at().
std::string negcount(const std::string& loc, const char* name, int v, const char* what) {
  return loc + ": " + name + " = " + std::to_string(v) + " is negative (the number of " + what +
         ")";
}

// State of one readdef call: the open file, the name of the definition file, and where each
// group stood.
struct defreader {
  ffreader rd;
  std::string path;
  deflines lines;
};

// Records that group g ran from line first to the line last read.
void mark(defreader& d, int g, long long first) {
  d.lines.first[g] = first;
  d.lines.last[g] = d.rd.line;
}

// "before group g (what)": where a read stands, for the message when the file ends there.
std::string before(int g, const std::string& what) {
  return "before group " + std::to_string(g) + " (" + what + ")";
}

// The next text line; the file ending here is an error saying which group was wanted.
std::string textline(defreader& d, const std::string& wanted) {
  try {
    if (!ffline(d.rd))
      throw runerror(d.path + ": the file ends after line " + std::to_string(d.rd.line) + ", " +
                     wanted);
  } catch (const inputerror& e) {
    throw runerror(where(d.path, e.line) + e.what());
  }
  return d.rd.buf;
}

bool iscontrol(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 32 || u == 127;
}

// A name or label line with the blanks and control characters that end it removed (the carriage
// return of a CRLF file); a control character within its first cols columns is refused.
std::string cleanline(const defreader& d, const std::string& line, std::size_t cols,
                      const std::string& what) {
  std::size_t e = line.size();
  while (e > 0 && (line[e - 1] == ' ' || iscontrol(line[e - 1]))) --e;
  for (std::size_t k = 0; k < e && k < cols; ++k)
    if (iscontrol(line[k]))
      throw runerror(where(d.path, d.rd.line) + what + ": a control character (code " +
                     std::to_string(static_cast<unsigned char>(line[k])) + ") in column " +
                     std::to_string(k + 1));
  return line.substr(0, e);
}

// Checks that read returned all n values of group g and turns read errors into runerror.
template <class Read>
void numgroup(defreader& d, std::size_t n, int g, const char* what, Read read) {
  std::size_t got = 0;
  try {
    got = read();
  } catch (const inputerror& e) {
    throw runerror(where(d.path, e.line) + e.what() + " (reading " + what + ")");
  }
  if (got == 0)
    throw runerror(d.path + ": the file ends after line " + std::to_string(d.rd.line) +
                   ", before group " + std::to_string(g) + " (" + what + ")");
  if (got < n)
    throw runerror(d.path + ": the file ends after line " + std::to_string(d.rd.line) + " with " +
                   std::to_string(got) + " of the " + std::to_string(n) + " values of group " +
                   std::to_string(g) + " (" + what + ")");
}

void readints(defreader& d, int n, int g, const char* what, std::vector<int>& out) {
  out.clear();
  if (n <= 0) return;
  const auto un = static_cast<std::size_t>(n);
  numgroup(d, un, g, what, [&] { return ffint(d.rd, un, out); });
  mark(d, g, d.rd.first);
}

void readreals(defreader& d, int n, int g, const char* what, std::vector<double>& out) {
  out.clear();
  if (n <= 0) return;
  const auto un = static_cast<std::size_t>(n);
  numgroup(d, un, g, what, [&] { return ffreal(d.rd, un, out); });
  mark(d, g, d.rd.first);
}

// n labels, ten per line in columns 1-8, 9-16, ..., 73-80.
void readlabels(defreader& d, int n, int g, const char* what, std::vector<std::string>& out) {
  out.clear();
  for (int k = 0; k < n; ++k) {
    if (static_cast<std::size_t>(k) % labperline == 0) {
      const std::string rest =
          std::string(what) + ", labels " + std::to_string(k + 1) + "-" + std::to_string(n);
      textline(d,
               k == 0 ? before(g, what) : "within group " + std::to_string(g) + " (" + rest + ")");
    }
    if (static_cast<std::size_t>(k) % labperline == 0) {
      const std::size_t left = static_cast<std::size_t>(n - k);
      d.rd.buf = cleanline(d, d.rd.buf, labw * (left < labperline ? left : labperline), what);
    }
    const std::size_t col = (static_cast<std::size_t>(k) % labperline) * labw;
    out.push_back(field(col < d.rd.buf.size() ? d.rd.buf.substr(col) : std::string(), labw));
  }
}

// Appends " v" with the shortest digits that read back to the same double.
void putreal(std::string& s, double v) {
  s += ' ';
  s += shortest(v);
}

template <class T>
std::string freeline(const std::vector<T>& v) {
  std::string s;
  for (const T x : v) {
    if constexpr (std::is_same_v<T, int>) {
      s += ' ';
      s += std::to_string(x);
    } else {
      putreal(s, x);
    }
  }
  return s;
}

std::string labellines(const std::vector<std::string>& lab) {
  std::string s;
  for (std::size_t k = 0; k < lab.size(); ++k) {
    if (k > 0 && k % labperline == 0) s += '\n';
    s += field(lab[k], labw);
  }
  return s;
}

std::string str(int v) { return std::to_string(v); }

// The file name of group g: 80 columns; text beyond them is refused, not cut.
std::string nameline(defreader& d, int g, const std::string& what) {
  const std::string t = cleanline(d, textline(d, before(g, what)), namew, what);
  if (t.size() > namew)
    throw runerror(where(d.path, d.rd.line) + what + ": file name longer than 80 characters (" +
                   std::to_string(t.size()) + ")");
  mark(d, g, d.rd.line);
  return field(t, namew);
}

bool isblankline(const std::string& line) {
  return line.find_first_not_of(" \t\r") == std::string::npos;
}

// The words of a line, split at blanks, tabs and commas.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::size_t k = 0;
  while (k < line.size()) {
    while (k < line.size() && (line[k] == ' ' || line[k] == '\t' || line[k] == '\r' || line[k] == ',')) ++k;
    const std::size_t b = k;
    while (k < line.size() && line[k] != ' ' && line[k] != '\t' && line[k] != '\r' && line[k] != ',') ++k;
    if (k > b) out.push_back(line.substr(b, k - b));
  }
  return out;
}

// The random-effect groups after the last group of the format, when the first line that is not
// blank there starts with the keyword; else nothing more is read.
void readrandom(defreader& d, settings& t) {
  bool found = false;
  try {
    while (!found && ffline(d.rd)) found = !isblankline(d.rd.buf);
  } catch (const inputerror& e) {
    throw runerror(where(d.path, e.line) + e.what());
  }
  if (!found) return;
  const std::vector<std::string> w = words(d.rd.buf);
  if (w.empty() || w[0] != randomkey) return;
  const std::string at = where(d.path, d.rd.line);
  const char* names[] = {"nz", "znint", "rotate"};
  int vals[3] = {0, 0, 0};
  if (w.size() < 3)
    throw runerror(at + "the RANDOM line holds " + std::to_string(w.size() - 1) +
                   " of its values nz, znint (and optionally rotate)");
  for (std::size_t k = 1; k < w.size() && k <= 3; ++k) {
    double v = 0;
    if (!ffnumber(w[k], v) || !(v == std::floor(v)) || std::fabs(v) > 2147483647.0)
      throw runerror(at + names[k - 1] + ": \"" + ffquote(w[k]) + "\" is not an integer (RANDOM nz znint rotate)");
    vals[k - 1] = static_cast<int>(v);
  }
  t.random = true;
  t.nz = vals[0];
  t.znint = vals[1];
  t.rotate = vals[2];
  mark(d, grandom, d.rd.line);
  if (t.nz < 0) throw runerror(negcount(at.substr(0, at.size() - 2), "nz", t.nz, "random-effect columns"));
  // Refused before the groups it sizes are looked for (their end would be the message otherwise).
  if (t.nz > maxre)
    throw runerror(at + "nz = " + str(t.nz) + ": at most " + str(maxre) + " random effects can be fitted");
  readints(d, t.nz, gzind, "zind", t.zind);
  readlabels(d, t.nz, gzlab, "zlab", t.zlab);
  if (t.miss == 1) readreals(d, t.nz, gzmiss, "zmiss", t.zmiss);
}

// Groups 1-17 of the open definition file into t, then the random-effect groups.
void readgroups(defreader& d, settings& t) {
  const std::string& path = d.path;
  t.head1 = field(textline(d, before(1, "head, the first title line")), headw);
  t.head2 = field(textline(d, before(1, "head, the second title line")), headw);
  mark(d, 1, 1);
  t.filedat = nameline(d, 2, "filedat, the data file name");
  t.fileout = nameline(d, 3, "fileout, the report file name");
  t.filedef = nameline(d, 4, "filedef, the echo file name");

  const char* g5 = "nvar, p, r, s, ...";
  std::vector<double> v;
  numgroup(d, 14, 5, g5, [&] { return ffmix(d.rd, "iiiiiiiriiiiii", v); });
  mark(d, 5, d.rd.first);
  int* ints[] = {&t.nvar, &t.p,  &t.r,     &t.s,     &t.pnint, &t.rnint, &t.snint,
                 nullptr, &t.nq, &t.aquad, &t.maxit, &t.miss,  &t.ncent, &t.ncov};
  for (std::size_t k = 0; k < 14; ++k) {
    if (ints[k] != nullptr) *ints[k] = static_cast<int>(v[k]);
  }
  t.conv = v[7];
  // The later groups are sized by p, r, s: a negative count leaves them unlocatable.
  const std::string at5 = at(path, d.lines, 5);
  if (t.p < 0) throw runerror(negcount(at5, "p", t.p, "mean-model covariates"));
  if (t.r < 0) throw runerror(negcount(at5, "r", t.r, "BS variance model covariates"));
  if (t.s < 0) throw runerror(negcount(at5, "s", t.s, "WS variance model covariates"));
  if (t.s == 0 && t.snint == 1) t.snint = 0;

  std::vector<int> pos;
  readints(d, 2, 6, "id2ind, yind", pos);
  t.id2ind = pos[0];
  t.yind = pos[1];
  readints(d, t.p, 7, "xind", t.xind);
  readints(d, t.r, 8, "uind", t.uind);
  readints(d, t.s, 9, "wind", t.wind);
  t.ylabel = field(cleanline(d, textline(d, before(10, "ylabel")), labw, "ylabel"), labw);
  mark(d, 10, d.rd.line);
  readlabels(d, t.p, 11, "blab", t.blab);
  readlabels(d, t.r, 12, "alab", t.alab);
  readlabels(d, t.s, 13, "tlab", t.tlab);
  if (t.miss == 1) {
    std::vector<double> ym;
    readreals(d, 1, 14, "ymiss", ym);
    t.ymiss = ym[0];
    readreals(d, t.p, 15, "xmiss", t.xmiss);
    readreals(d, t.r, 16, "umiss", t.umiss);
    readreals(d, t.s, 17, "wmiss", t.wmiss);
  }
  readrandom(d, t);
}

}  // namespace

std::string trimname(const std::string& field) {
  const std::size_t e = field.find_last_not_of(' ');
  return e == std::string::npos ? std::string() : field.substr(0, e + 1);
}

void readdef(const std::string& path, settings& st) {
  deflines lines;
  readdef(path, st, lines);
}

void readdef(const std::string& path, settings& st, deflines& lines) {
  defreader d;
  d.path = path;
  if (!ffopen(d.rd, path))
    throw runerror(path + ": the definition file cannot be opened (" + d.rd.why + ")");
  settings t;
  try {
    readgroups(d, t);
  } catch (...) {
    ffclose(d.rd);
    throw;
  }
  ffclose(d.rd);
  st = std::move(t);
  lines = d.lines;
}

void writedef(const settings& st) {
  std::string s;
  // The reader skips a byte-order mark opening the file: a title that starts with one (a second
  // mark in the file read) keeps it only behind a mark of the echo's own.
  if (st.head1.starts_with(bom)) s += bom;
  s += field(st.head1, headw) + '\n';
  s += field(st.head2, headw) + '\n';
  s += field(st.filedat, namew) + '\n';
  s += field(st.fileout, namew) + '\n';
  s += field(st.filedef, namew) + '\n';
  s += ' ' + str(st.nvar) + ' ' + str(st.p) + ' ' + str(st.r) + ' ' + str(st.s) + ' ' +
       str(st.pnint) + ' ' + str(st.rnint) + ' ' + str(st.snint);
  putreal(s, st.conv);
  s += ' ' + str(st.nq) + ' ' + str(st.aquad) + ' ' + str(st.maxit) + ' ' + str(st.miss) + ' ' +
       str(st.ncent) + ' ' + str(st.ncov) + '\n';
  s += ' ' + str(st.id2ind) + ' ' + str(st.yind) + '\n';
  if (st.p > 0) s += freeline(st.xind) + '\n';
  if (st.r > 0) s += freeline(st.uind) + '\n';
  if (st.s > 0) s += freeline(st.wind) + '\n';
  s += field(st.ylabel, labw) + '\n';
  if (st.p > 0) s += labellines(st.blab) + '\n';
  if (st.r > 0) s += labellines(st.alab) + '\n';
  if (st.s > 0) s += labellines(st.tlab) + '\n';
  if (st.miss == 1) {
    std::string y;
    putreal(y, st.ymiss);
    s += y + '\n';
    if (st.p > 0) s += freeline(st.xmiss) + '\n';
    if (st.r > 0) s += freeline(st.umiss) + '\n';
    if (st.s > 0) s += freeline(st.wmiss) + '\n';
  }
  if (st.random) {
    s += std::string(randomkey) + ' ' + str(st.nz) + ' ' + str(st.znint) + ' ' + str(st.rotate) + '\n';
    if (st.nz > 0) {
      s += freeline(st.zind) + '\n';
      s += labellines(st.zlab) + '\n';
      if (st.miss == 1) s += freeline(st.zmiss) + '\n';
    }
  }

  replacefile(trimname(st.filedef), s, "echo file");
}

fitsettings fitof(const settings& st) {
  return {.p = st.p,
          .r = st.r,
          .s = st.s,
          .pnint = st.pnint,
          .rnint = st.rnint,
          .snint = st.snint,
          .conv = st.conv,
          .nq = st.nq,
          .aquad = st.aquad,
          .maxit = st.maxit,
          .ncov = st.ncov};
}

void checkdef(const settings& st, const std::string& path) { checkdef(st, path, deflines{}); }

void checkdef(const settings& st, const std::string& path, const deflines& lines) {
  // Each message names the line (or lines) of the group that holds the setting.
  int grp = 0;
  const auto no = [&](const std::string& msg) {
    throw runerror((grp > 0 ? at(path, lines, grp) : path) + ": " + msg);
  };
  const auto is = [](const char* name, int v) { return std::string(name) + " = " + str(v); };

  grp = 5;
  if (const std::string why = checkset(fitof(st)); !why.empty()) no(why);
  // The switches of group 5 (aquad is one of checkset's): any other value would be read as 0
  // for the intercepts and ncent, and is most likely a slip.
  const struct {
    const char* name;
    int v;
    const char* meaning;
  } switches[] = {
      {"pnint", st.pnint, "is not 0 (the mean model has an intercept) or 1 (it has none)"},
      {"rnint", st.rnint, "is not 0 (the BS variance model has an intercept) or 1 (it has none)"},
      {"snint", st.snint, "is not 0 (the WS variance model has an intercept) or 1 (it has none)"},
      {"ncent", st.ncent, "is not 0 (covariates as read) or 1 (standardized)"},
  };
  for (const auto& sw : switches)
    if (sw.v != 0 && sw.v != 1) no(is(sw.name, sw.v) + " " + sw.meaning);
  if (st.nvar < 1) no(is("nvar", st.nvar) + ": a data record must hold at least one value");
  grp = 0;
  if (st.xind.size() != static_cast<std::size_t>(st.p) ||
      st.uind.size() != static_cast<std::size_t>(st.r) ||
      st.wind.size() != static_cast<std::size_t>(st.s))
    no("the position lists do not match the counts p, r, s");

  const std::string range = " is outside 1..nvar = " + str(st.nvar);
  const auto inrange = [&](int v) { return v >= 1 && v <= st.nvar; };
  grp = 6;
  if (!inrange(st.id2ind)) no(is("id2ind", st.id2ind) + range);
  if (!inrange(st.yind)) no(is("yind", st.yind) + range);
  const auto positions = [&](const std::vector<int>& ind, const char* name, int g) {
    grp = g;
    for (std::size_t k = 0; k < ind.size(); ++k)
      if (!inrange(ind[k]))
        no(std::string(name) + "(" + std::to_string(k + 1) + ") = " + str(ind[k]) + range);
  };
  positions(st.xind, "xind", 7);
  positions(st.uind, "uind", 8);
  positions(st.wind, "wind", 9);

  if (st.random) {
    grp = grandom;
    if (st.znint != 0 && st.znint != 1)
      no(is("znint", st.znint) + " is not 0 (the intercept is the first random effect) or 1 (it is not one)");
    if (st.rotate != 0 && st.rotate != 1)
      no(is("rotate", st.rotate) + " is not 0 (the standard rule) or 1 (the rotated rule)");
    if (st.nz < 0) no(is("nz", st.nz) + " is negative (the number of random-effect columns)");
    if (st.q() < 1) no("nz = 0 with znint = 1: there is no random effect (no column and no intercept)");
    if (st.q() > maxre)
      no("nz = " + str(st.nz) + (st.znint != 1 ? " with the intercept" : "") + " makes " + str(st.q()) +
         " random effects; at most " + str(maxre) + " can be fitted");
    grp = 0;
    if (st.zind.size() != static_cast<std::size_t>(st.nz) || st.zlab.size() != static_cast<std::size_t>(st.nz))
      no("the random-effect lists do not match the count nz");
    positions(st.zind, "zind", gzind);
    for (std::size_t k = 0; k < st.zind.size(); ++k)
      for (std::size_t j = 0; j < k; ++j)
        if (st.zind[j] == st.zind[k])
          no("zind(" + std::to_string(k + 1) + ") = " + str(st.zind[k]) + " names the same column as zind(" +
             std::to_string(j + 1) + "): a random effect can be given once");
  }

  if (st.miss == 1) {
    grp = 0;
    const auto finite = [&](const std::vector<double>& m, const char* name, int g) {
      grp = g;
      for (std::size_t k = 0; k < m.size(); ++k)
        if (!std::isfinite(m[k])) {
          std::string c;
          putreal(c, m[k]);
          no(std::string(name) + "(" + std::to_string(k + 1) + ") =" + c +
             ": a missing-value code must be finite (it could never match)");
        }
    };
    grp = 14;
    if (!std::isfinite(st.ymiss)) {
      std::string c;
      putreal(c, st.ymiss);
      no("ymiss =" + c + ": a missing-value code must be finite (it could never match)");
    }
    grp = 0;
    if (st.xmiss.size() != static_cast<std::size_t>(st.p) ||
        st.umiss.size() != static_cast<std::size_t>(st.r) ||
        st.wmiss.size() != static_cast<std::size_t>(st.s))
      no("the missing-value code lists do not match the counts p, r, s");
    finite(st.xmiss, "xmiss", 15);
    finite(st.umiss, "umiss", 16);
    finite(st.wmiss, "wmiss", 17);
    if (st.random) {
      grp = 0;
      if (st.zmiss.size() != static_cast<std::size_t>(st.nz)) no("the zmiss list does not match the count nz");
      finite(st.zmiss, "zmiss", gzmiss);
    }
  }

  const std::string dat = trimname(st.filedat);
  const std::string out = trimname(st.fileout);
  const std::string def = trimname(st.filedef);
  grp = 2;
  if (dat.empty()) no("filedat, the data file name, is blank");
  grp = 3;
  if (out.empty()) no("fileout, the report file name, is blank");
  grp = 4;
  if (def.empty()) no("filedef, the echo file name, is blank");
  // The echo file is written before the data are read, the report after: either would destroy
  // the data file if both names lead to it.
  const auto same = [&](const std::string& a) {
    if (a == dat) return true;
    std::error_code ec;
    return std::filesystem::equivalent(a, dat, ec) && !ec;
  };
  grp = 4;
  if (same(def)) no("filedef \"" + def + "\" names the data file, which it would overwrite");
  grp = 3;
  if (same(out)) no("fileout \"" + out + "\" names the data file, which it would overwrite");
}

}  // namespace zelmoran
