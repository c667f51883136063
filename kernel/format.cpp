// Fixed-column and free-form text: the field writers and the emitter of a parsed layout
// (kernel/layout.cpp parses and caches layouts).
#include "kernel/format.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "kernel/layout.h"

namespace zelmoran {

namespace {

// Appends text right-aligned in w columns. A text longer than room (w, or w - 1 when the field's
// first column must stay blank) is written in full instead, after one blank when room < w, so
// that the field grows rather than lose the number or run into its neighbour.
void putnumber(std::string& out, std::string_view text, int w, int room) {
  if (text.size() <= static_cast<size_t>(room)) {
    out.append(static_cast<size_t>(w) - text.size(), ' ');
    out.append(text);
    return;
  }
  if (room < w) out += ' ';
  out.append(text);
}

void puti(std::string& out, int v, int w, int room) {
  char buf[16];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  putnumber(out, std::string_view(buf, static_cast<size_t>(r.ptr - buf)), w, room);
}

// v (finite) in exponent form with p digits after the point: "1.2345e+05", "-5e-324" (p = 0).
std::string_view scientific(char (&buf)[32], double v, int p) {
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, p);
  return std::string_view(buf, static_cast<size_t>(r.ptr - buf));
}

// v (finite) in exponent form with the most significant digits, at most 17, whose text takes at
// most room columns; empty when not even one digit fits.
std::string_view exponent(char (&buf)[32], double v, int room) {
  for (int p = std::min(16, room - 5); p >= 0; --p) {
    const std::string_view t = scientific(buf, v, p);
    if (t.size() <= static_cast<size_t>(room)) return t;
  }
  return {};
}

// The significant digits of a fixed-point text: those from its first non-zero digit on.
int significant(std::string_view text) {
  int n = 0;
  for (char c : text)
    if (c >= '0' && c <= '9' && (n > 0 || c != '0')) ++n;
  return n;
}

// Fw.d, and Gw.d (keep3: a non-zero value whose fixed text shows fewer than 3 significant digits
// goes to exponent form too). The fixed digits come from std::to_chars in fixed notation, which
// rounds the binary value exactly, ties to even, as "%.*f" does, at a fraction of its cost. room:
// the columns the text may take (see putnumber). In order: the fixed text, when it fits room;
// the exponent form with as many digits as fit room; the fixed text of a G value that exponent
// form cannot hold; else the field grows to the shorter of the fixed text and three significant
// digits in exponent form.
void putf(std::string& out, double v, int w, int d, int room, bool keep3) {
  if (std::isnan(v)) return putnumber(out, "NaN", w, room);
  if (std::isinf(v)) return putnumber(out, v > 0 ? "Infinity" : "-Infinity", w, room);
  char digits[384];
  std::string large;
  char* t = digits;
  std::string_view text;  // the fixed text; empty when it is longer than any room could take
  // One byte is kept free for the point that d = 0 adds.
  auto r = std::to_chars(digits, digits + sizeof digits - 1, v, std::chars_format::fixed, d);
  if (r.ec != std::errc() && room >= static_cast<int>(sizeof digits) - 2) {
    // More than 382 characters, which only a field as wide can hold; the text has at most a
    // sign, 309 digits, the point and d decimals.
    large.resize(static_cast<size_t>(d) + 320);
    r = std::to_chars(large.data(), large.data() + large.size() - 1, v, std::chars_format::fixed, d);
    t = large.data();
  }
  if (r.ec == std::errc()) {
    size_t len = static_cast<size_t>(r.ptr - t);
    if (d == 0) t[len++] = '.';
    text = std::string_view(t, len);
    if (text.size() > static_cast<size_t>(room) && d > 0) {
      // Drop the 0 before the point when it is all that stands in the way.
      if (text.starts_with("0."))
        text.remove_prefix(1);
      else if (text.starts_with("-0.")) {
        t[1] = '-';
        text = std::string_view(t + 1, len - 1);
      }
    }
  }
  const bool fits = !text.empty() && text.size() <= static_cast<size_t>(room);
  if (fits && !(keep3 && v != 0 && significant(text) < 3)) return putnumber(out, text, w, room);
  char ebuf[32];
  if (const std::string_view e = exponent(ebuf, v, room); !e.empty()) return putnumber(out, e, w, room);
  if (fits) return putnumber(out, text, w, room);
  const std::string_view e3 = scientific(ebuf, v, 2);
  putnumber(out, !text.empty() && text.size() <= e3.size() ? text : e3, w, room);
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
  // A field was the last thing written on the line: a number written next keeps a blank column.
  bool afterfield = false;
  for (;;) {
    if (pc == nops) {
      if (k == items.size()) break;
      if (!pl.revertdata)
        throw std::invalid_argument("layout \"" + std::string(layout) + "\" has no field for item " +
                                    std::to_string(k + 1));
      out += '\n';
      pend = 0;
      afterfield = false;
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
        afterfield = false;
        break;
      case opslash:
        out.append(static_cast<size_t>(o.rep), '\n');
        pend = 0;
        afterfield = false;
        break;
      case oplit:
        if (o.len > 0) {
          flush();
          out.append(pl.lits, static_cast<size_t>(o.pos), static_cast<size_t>(o.len));
          afterfield = false;
        }
        break;
      case opi:
      case opf:
      case opg:
      case opa:
        for (int r = 0; r < o.rep; ++r, ++k) {
          if (k == items.size()) {
            out += '\n';
            return;
          }
          flush();
          const fitem& it = items[k];
          // A repeated code keeps the blank in every repetition, the first included, so that a
          // column of numbers takes one form.
          const int room = o.rep > 1 || afterfield ? o.w - 1 : o.w;
          afterfield = true;
          if (o.kind == opi) {
            if (const int* v = std::get_if<int>(&it))
              puti(out, *v, o.w, room);
            else
              mismatch(layout, k, it, 'I');
          } else if (o.kind == opf || o.kind == opg) {
            const bool keep3 = o.kind == opg;
            if (const double* v = std::get_if<double>(&it))
              putf(out, *v, o.w, o.d, room, keep3);
            else if (const int* v = std::get_if<int>(&it))
              putf(out, static_cast<double>(*v), o.w, o.d, room, keep3);
            else
              mismatch(layout, k, it, keep3 ? 'G' : 'F');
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

}  // namespace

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

void formateach(std::string& out, std::string_view layout, std::span<const double> values) {
  const playout& pl = lookup(layout);
  const size_t base = out.size();
  try {
    for (double v : values) {
      const fitem it = v;
      emit(out, layout, pl, std::span<const fitem>(&it, 1));
    }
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

}  // namespace zelmoran
