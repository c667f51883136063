// Layout parsing: a layout is parsed once into a flat list of operations (groups as open/close
// pairs that point at each other) and kept in a small per-thread cache, so that the
// per-observation files, which write the same layout up to 10^6 times, parse it once.
#include "kernel/layout.h"

#include <array>
#include <cctype>
#include <stdexcept>
#include <utility>

namespace zelmoran {

namespace {

constexpr int maxnumber = 100000;  // largest width or count a layout may give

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
    case 'G':
      ++ps.i;
      o.kind = c == 'F' ? opf : opg;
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

}  // namespace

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

}  // namespace zelmoran
