// Fixed-column and free-form text output: layout parser, field writers and the line writer.
//
// A layout is parsed once into a flat list of operations (groups as open/close pairs that point at
// each other) and kept in a small per-thread cache, so that the per-observation files, which
// write the same layout up to 10^6 times, parse it once.
#include "kernel/format.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

namespace zelmoran {

namespace {

constexpr int maxnumber = 100000;  // largest width or count a layout may give
constexpr int maxdepth = 16;       // deepest nesting of groups

enum opkind : unsigned char { opi, opf, opa, opx, opslash, oplit, opopen, opclose };

// One operation of a parsed layout. w: width (-1 for a bare A), d: decimals, rep: repeat count,
// pos/len: the text of a literal in playout::lits, match: the other end of a group.
struct fop {
  opkind kind;
  int w = 0;
  int d = 0;
  int rep = 1;
  int pos = 0;
  int len = 0;
  int match = 0;
  bool counted = false;  // a group with a count written before it
};

// A parsed layout. revert: the operation where reuse starts; revertdata: the reused part holds a
// data code, so every reuse takes at least one item.
struct playout {
  std::vector<fop> ops;
  std::string lits;
  int revert = 0;
  bool revertdata = false;
};

struct lparser {
  std::string_view s;
  size_t i = 0;
  playout* pl = nullptr;
};

// Throws the error for a malformed layout, naming the column where parsing stopped.
[[noreturn]] void bad(const lparser& ps, const char* what) {
  throw std::invalid_argument("malformed layout \"" + std::string(ps.s) + "\" at column " +
                              std::to_string(ps.i + 1) + ": " + what);
}

void skipws(lparser& ps) {
  while (ps.i < ps.s.size() && (ps.s[ps.i] == ' ' || ps.s[ps.i] == '\t')) ++ps.i;
}

bool isdig(char c) { return c >= '0' && c <= '9'; }

// Reads an unsigned number of at most maxnumber.
int number(lparser& ps) {
  if (ps.i >= ps.s.size() || !isdig(ps.s[ps.i])) bad(ps, "number expected");
  long v = 0;
  while (ps.i < ps.s.size() && isdig(ps.s[ps.i])) {
    v = v * 10 + (ps.s[ps.i] - '0');
    if (v > maxnumber) bad(ps, "number too large");
    ++ps.i;
  }
  return static_cast<int>(v);
}

// Reads a width or count, which must be at least 1.
int positive(lparser& ps) {
  const size_t at = ps.i;
  const int v = number(ps);
  if (v < 1) {
    ps.i = at;
    bad(ps, "width or count must be positive");
  }
  return v;
}

void parselist(lparser& ps, int depth);

// Parses one item that is not a separator; n is the count written before it, -1 when none.
void parseitem(lparser& ps, int depth, int n) {
  playout& pl = *ps.pl;
  fop o{};
  const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(ps.s[ps.i])));
  switch (c) {
    case 'I':
      ++ps.i;
      o.kind = opi;
      o.w = positive(ps);
      o.rep = n > 0 ? n : 1;
      break;
    case 'F':
      ++ps.i;
      o.kind = opf;
      o.w = positive(ps);
      if (ps.i >= ps.s.size() || ps.s[ps.i] != '.') bad(ps, "'.' and decimals expected");
      ++ps.i;
      o.d = number(ps);
      o.rep = n > 0 ? n : 1;
      break;
    case 'A':
      ++ps.i;
      o.kind = opa;
      o.w = (ps.i < ps.s.size() && isdig(ps.s[ps.i])) ? positive(ps) : -1;
      o.rep = n > 0 ? n : 1;
      break;
    case 'X':
      if (n < 0) bad(ps, "X needs the number of blanks before it");
      ++ps.i;
      o.kind = opx;
      o.w = n;
      break;
    case '"': {
      if (n >= 0) bad(ps, "a literal takes no count");
      ++ps.i;
      o.kind = oplit;
      o.pos = static_cast<int>(pl.lits.size());
      for (;;) {
        if (ps.i >= ps.s.size()) bad(ps, "literal not closed");
        if (ps.s[ps.i] == '"') {
          if (ps.i + 1 < ps.s.size() && ps.s[ps.i + 1] == '"') {
            pl.lits += '"';
            ps.i += 2;
            continue;
          }
          ++ps.i;
          break;
        }
        pl.lits += ps.s[ps.i++];
      }
      o.len = static_cast<int>(pl.lits.size()) - o.pos;
      break;
    }
    case '(': {
      if (depth + 1 > maxdepth) bad(ps, "groups nested too deep");
      ++ps.i;
      const int open = static_cast<int>(pl.ops.size());
      o.kind = opopen;
      o.rep = n > 0 ? n : 1;
      o.counted = n > 0;
      pl.ops.push_back(o);
      parselist(ps, depth + 1);
      if (ps.i >= ps.s.size()) bad(ps, "')' missing");
      ++ps.i;
      fop cl{};
      cl.kind = opclose;
      cl.match = open;
      pl.ops[open].match = static_cast<int>(pl.ops.size());
      pl.ops.push_back(cl);
      return;
    }
    default:
      bad(ps, "unknown field code");
  }
  pl.ops.push_back(o);
}

// Parses items up to the end of the layout or the ')' closing the current group.
// Items are separated by commas; a '/' separates by itself.
void parselist(lparser& ps, int depth) {
  enum { none, item, slash, comma } last = none;
  for (;;) {
    skipws(ps);
    if (ps.i >= ps.s.size() || ps.s[ps.i] == ')') {
      if (last == comma) bad(ps, "item missing after ','");
      if (last == none && depth > 0) bad(ps, "empty group");
      return;
    }
    if (ps.s[ps.i] == ',') {
      if (last != item && last != slash) bad(ps, "item missing before ','");
      ++ps.i;
      last = comma;
      continue;
    }
    const size_t start = ps.i;
    const int n = isdig(ps.s[ps.i]) ? positive(ps) : -1;
    if (ps.i >= ps.s.size()) bad(ps, "field code missing after count");
    if (ps.s[ps.i] == '/') {
      ++ps.i;
      fop o{};
      o.kind = opslash;
      o.rep = n > 0 ? n : 1;
      ps.pl->ops.push_back(o);
      last = slash;
      continue;
    }
    if (last == item) {
      ps.i = start;
      bad(ps, "',' missing");
    }
    parseitem(ps, depth, n);
    last = item;
  }
}

bool isdata(opkind k) { return k == opi || k == opf || k == opa; }

// Parses a layout; throws std::invalid_argument when it is malformed.
playout parse(std::string_view s) {
  playout pl;
  lparser ps{s, 0, &pl};
  parselist(ps, 0);
  if (ps.i < s.size()) bad(ps, "')' without '('");
  auto& ops = pl.ops;
  // Parentheses around the whole layout belong to the layout, not to a group.
  if (ops.size() >= 2 && ops.front().kind == opopen && !ops.front().counted &&
      ops.front().match == static_cast<int>(ops.size()) - 1) {
    ops.erase(ops.begin());
    ops.pop_back();
    for (auto& o : ops)
      if (o.kind == opopen || o.kind == opclose) --o.match;
  }
  int depth = 0;
  for (int k = 0; k < static_cast<int>(ops.size()); ++k) {
    if (ops[k].kind == opopen) {
      if (depth == 0) pl.revert = k;
      ++depth;
    } else if (ops[k].kind == opclose) {
      --depth;
    }
  }
  for (size_t k = static_cast<size_t>(pl.revert); k < ops.size(); ++k)
    if (isdata(ops[k].kind)) pl.revertdata = true;
  return pl;
}

// The parsed form of a layout, from the cache or freshly parsed into it. The reference stays
// valid until the next call on the same thread.
const playout& lookup(std::string_view s) {
  struct centry {
    std::string key;
    playout pl;
    bool used = false;
  };
  constexpr size_t ncache = 16;
  thread_local std::array<centry, ncache> cache;
  thread_local size_t next = 0;
  for (auto& e : cache)
    if (e.used && e.key == s) return e.pl;
  playout pl = parse(s);  // a malformed layout throws before the cache is touched
  centry& e = cache[next];
  next = (next + 1) % ncache;
  e.key.assign(s);
  e.pl = std::move(pl);
  e.used = true;
  return e.pl;
}

// Appends text right-aligned in w columns, or w asterisks when it is longer.
void putright(std::string& out, std::string_view text, int w) {
  const size_t width = static_cast<size_t>(w);
  if (text.size() > width) {
    out.append(width, '*');
    return;
  }
  out.append(width - text.size(), ' ');
  out.append(text);
}

void puti(std::string& out, int v, int w) {
  char buf[16];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  putright(out, std::string_view(buf, static_cast<size_t>(r.ptr - buf)), w);
}

// Fw.d. The digits come from std::to_chars in fixed notation, which rounds the binary value
// exactly, ties to even, as "%.*f" does, at a fraction of its cost.
void putf(std::string& out, double v, int w, int d) {
  if (std::isnan(v)) return putright(out, "NaN", w);
  if (std::isinf(v)) return putright(out, v > 0 ? "Infinity" : "-Infinity", w);
  char digits[384];
  std::string large;
  char* t = digits;
  // One byte is kept free for the point that d = 0 adds.
  auto r = std::to_chars(digits, digits + sizeof digits - 1, v, std::chars_format::fixed, d);
  if (r.ec != std::errc()) {
    // More than 382 characters, which only a field as wide can hold; the text has at most a
    // sign, 309 digits, the point and d decimals.
    if (w < static_cast<int>(sizeof digits) - 2) {
      out.append(static_cast<size_t>(w), '*');
      return;
    }
    large.resize(static_cast<size_t>(d) + 320);
    r = std::to_chars(large.data(), large.data() + large.size() - 1, v, std::chars_format::fixed, d);
    if (r.ec != std::errc()) {
      out.append(static_cast<size_t>(w), '*');
      return;
    }
    t = large.data();
  }
  size_t len = static_cast<size_t>(r.ptr - t);
  if (d == 0) t[len++] = '.';
  std::string_view text(t, len);
  if (text.size() > static_cast<size_t>(w) && d > 0) {
    // Drop the 0 before the point when it is all that stands in the way.
    if (text.starts_with("0."))
      text.remove_prefix(1);
    else if (text.starts_with("-0.")) {
      t[1] = '-';
      text = std::string_view(t + 1, len - 1);
    }
  }
  putright(out, text, w);
}

void puta(std::string& out, const std::string& s, int w) {
  if (w < 0) {
    out.append(s);
    return;
  }
  const size_t width = static_cast<size_t>(w);
  if (s.size() >= width) {
    out.append(s, 0, width);
  } else {
    out.append(width - s.size(), ' ');
    out.append(s);
  }
}

const char* kindname(const fitem& it) {
  if (std::holds_alternative<int>(it)) return "an int";
  if (std::holds_alternative<double>(it)) return "a double";
  return "a text";
}

[[noreturn]] void mismatch(std::string_view layout, size_t k, const fitem& it, char code) {
  throw std::invalid_argument("layout \"" + std::string(layout) + "\": item " +
                              std::to_string(k + 1) + " is " + kindname(it) +
                              ", which does not match code " + code);
}

// Writes the items by the parsed layout; may throw with part of the text appended.
void emit(std::string& out, std::string_view layout, const playout& pl,
          std::span<const fitem> items) {
  struct frame {
    int open;
    int left;
  };
  std::array<frame, maxdepth + 1> stack;
  int top = 0;
  const auto& ops = pl.ops;
  const size_t nops = ops.size();
  size_t pc = 0;
  size_t k = 0;
  // Blanks of X codes wait until something follows them on the line, so that no line ends in
  // blanks that only an X put there.
  size_t pend = 0;
  const auto flush = [&out, &pend] {
    out.append(pend, ' ');
    pend = 0;
  };
  for (;;) {
    if (pc == nops) {
      if (k == items.size()) break;
      if (!pl.revertdata)
        throw std::invalid_argument("layout \"" + std::string(layout) + "\" has no field for item " +
                                    std::to_string(k + 1));
      out += '\n';
      pend = 0;
      pc = static_cast<size_t>(pl.revert);
      top = 0;
      continue;
    }
    const fop& o = ops[pc];
    switch (o.kind) {
      case opopen:
        stack[top++] = frame{static_cast<int>(pc), o.rep};
        break;
      case opclose:
        if (--stack[top - 1].left > 0) {
          pc = static_cast<size_t>(stack[top - 1].open);
        } else {
          --top;
        }
        break;
      case opx:
        pend += static_cast<size_t>(o.w);
        break;
      case opslash:
        out.append(static_cast<size_t>(o.rep), '\n');
        pend = 0;
        break;
      case oplit:
        if (o.len > 0) {
          flush();
          out.append(pl.lits, static_cast<size_t>(o.pos), static_cast<size_t>(o.len));
        }
        break;
      case opi:
      case opf:
      case opa:
        for (int r = 0; r < o.rep; ++r, ++k) {
          if (k == items.size()) {
            out += '\n';
            return;
          }
          flush();
          const fitem& it = items[k];
          if (o.kind == opi) {
            if (const int* v = std::get_if<int>(&it))
              puti(out, *v, o.w);
            else
              mismatch(layout, k, it, 'I');
          } else if (o.kind == opf) {
            if (const double* v = std::get_if<double>(&it))
              putf(out, *v, o.w, o.d);
            else if (const int* v = std::get_if<int>(&it))
              putf(out, static_cast<double>(*v), o.w, o.d);
            else
              mismatch(layout, k, it, 'F');
          } else {
            if (const std::string* v = std::get_if<std::string>(&it))
              puta(out, *v, o.w);
            else
              mismatch(layout, k, it, 'A');
          }
        }
        break;
    }
    ++pc;
  }
  out += '\n';
}

}  // namespace

std::string shortest(double v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, static_cast<size_t>(r.ptr - buf));
}

namespace {

// Appends the shortest text that reads back to v.
void putshortest(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "Infinity" : "-Infinity";
    return;
  }
  out += shortest(v);
}

void freeinto(std::string& out, std::span<const fitem> items) {
  for (const fitem& it : items) {
    out += ' ';
    if (const int* i = std::get_if<int>(&it)) {
      char buf[16];
      const auto r = std::to_chars(buf, buf + sizeof buf, *i);
      out.append(buf, static_cast<size_t>(r.ptr - buf));
    } else if (const double* d = std::get_if<double>(&it)) {
      putshortest(out, *d);
    } else {
      out += std::get<std::string>(it);
    }
  }
  out += '\n';
}

std::string reason(int e) { return e != 0 ? std::strerror(e) : "unknown error"; }

// Writes w.buf to the file, remembering the first failure.
void writeout(writer& w) {
  if (w.f == nullptr) throw fileerror("cannot write " + w.name + ": the file is not open");
  if (w.err != 0) throw fileerror("cannot write " + w.name + ": " + reason(w.err));
  errno = 0;
  if (std::fwrite(w.buf.data(), 1, w.buf.size(), w.f) != w.buf.size()) {
    w.err = errno != 0 ? errno : EIO;
    throw fileerror("cannot write " + w.name + ": " + reason(w.err));
  }
}

}  // namespace

void formatinto(std::string& out, std::string_view layout, std::span<const fitem> items) {
  const playout& pl = lookup(layout);
  const size_t base = out.size();
  try {
    emit(out, layout, pl, items);
  } catch (...) {
    out.resize(base);
    throw;
  }
}

std::string formatted(std::string_view layout, const std::vector<fitem>& items) {
  std::string out;
  formatinto(out, layout, items);
  return out;
}

std::string formatted(std::string_view layout, std::initializer_list<fitem> items) {
  std::string out;
  formatinto(out, layout, std::span<const fitem>(items.begin(), items.size()));
  return out;
}

std::string freeform(const std::vector<fitem>& items) {
  std::string out;
  freeinto(out, items);
  return out;
}

std::string freeform(std::initializer_list<fitem> items) {
  std::string out;
  freeinto(out, std::span<const fitem>(items.begin(), items.size()));
  return out;
}

void wopen(writer& w, const std::string& name) { wopen(w, name, name); }

void wopen(writer& w, const std::string& path, const std::string& shown) {
  if (w.f != nullptr) wclose(w);
  errno = 0;
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) throw fileerror("cannot create " + shown + ": " + reason(errno));
  std::setvbuf(f, nullptr, _IOFBF, 1 << 16);
  w.f = f;
  w.name = shown;
  w.err = 0;
}

void wput(writer& w, std::string_view layout, const std::vector<fitem>& items) {
  w.buf.clear();
  formatinto(w.buf, layout, items);
  writeout(w);
}

void wput(writer& w, std::string_view layout, std::initializer_list<fitem> items) {
  w.buf.clear();
  formatinto(w.buf, layout, std::span<const fitem>(items.begin(), items.size()));
  writeout(w);
}

void wfree(writer& w, const std::vector<fitem>& items) {
  w.buf.clear();
  freeinto(w.buf, items);
  writeout(w);
}

void wfree(writer& w, std::initializer_list<fitem> items) {
  w.buf.clear();
  freeinto(w.buf, std::span<const fitem>(items.begin(), items.size()));
  writeout(w);
}

void wtext(writer& w, std::string_view line) {
  w.buf.assign(line);
  w.buf += '\n';
  writeout(w);
}

void wclose(writer& w) {
  if (w.f == nullptr) return;
  int e = w.err;
  errno = 0;
  if (std::fflush(w.f) != 0 && e == 0) e = errno != 0 ? errno : EIO;
  if (std::ferror(w.f) && e == 0) e = EIO;
  errno = 0;
  if (std::fclose(w.f) != 0 && e == 0) e = errno != 0 ? errno : EIO;
  w.f = nullptr;
  w.err = 0;
  if (e != 0) throw fileerror("cannot write " + w.name + ": " + reason(e));
}

}  // namespace zelmoran
