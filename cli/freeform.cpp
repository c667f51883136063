// Free-form numeric input: line splitting over a block buffer, field splitting and number
// conversion (std::from_chars, with the Fortran D exponent mapped to E).
#include "cli/freeform.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "cli/files.h"

namespace zelmoran {

namespace {

constexpr std::size_t blksize = 1 << 16;
constexpr std::size_t quotemax = 40;  // longest text quoted in a message

// White space inside a line; the line end itself never reaches the field splitter.
bool isspc(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool issep(char c) { return isspc(c) || c == ','; }

[[noreturn]] void fail(const ffreader& rd, const std::string& msg) {
  throw inputerror(msg, rd.name, rd.line);
}

// Splits the lines after the current one into fields and hands each to take(index, text) until
// n fields are taken; the rest of the last line is not looked at. Returns the count taken.
template <class Take>
std::size_t ffread(ffreader& rd, std::size_t n, Take take) {
  std::size_t k = 0;
  rd.first = 0;
  rd.more = false;
  rd.extra = 0;
  while (k < n && ffline(rd)) {
    const char* c = rd.buf.data();
    const char* e = c + rd.buf.size();
    bool afterval = false;  // a value stands between the last comma (or line start) and here
    while (c < e && k < n) {
      if (isspc(*c)) {
        ++c;
      } else if (*c == ',') {
        if (!afterval) fail(rd, "\",\" has no value before it (an empty field)");
        afterval = false;
        ++c;
      } else {
        const char* b = c;
        while (c < e && !issep(*c)) ++c;
        if (rd.first == 0) rd.first = rd.line;
        take(k, std::string_view(b, static_cast<std::size_t>(c - b)));
        ++k;
        afterval = true;
      }
    }
    // The values left on the last line, counted up to n (nothing in them is checked).
    if (k == n)
      while (c < e && rd.extra < n) {
        if (issep(*c)) {
          ++c;
          continue;
        }
        ++rd.extra;
        while (c < e && !issep(*c)) ++c;
      }
  }
  rd.more = rd.extra > 0;
  return k;
}

double realfield(const ffreader& rd, std::string_view t) {
  double v = 0;
  if (!ffnumber(t, v)) fail(rd, "\"" + ffquote(t) + "\" is not a number");
  return v;
}

int intfield(const ffreader& rd, std::string_view t) {
  const double v = realfield(rd, t);
  if (!std::isfinite(v) || v != std::trunc(v)) fail(rd, "\"" + ffquote(t) + "\" is not an integer");
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
    fail(rd, "\"" + ffquote(t) + "\" is outside the range of a 32-bit integer");
  return static_cast<int>(v);
}

}  // namespace

bool ffopen(ffreader& rd, const std::string& name) {
  ffclose(rd);
  rd.name = name;
  rd.line = 0;
  rd.first = 0;
  rd.buf.clear();
  rd.f = openregular(name, rd.why);
  if (rd.f == nullptr) return false;
  rd.blk.resize(blksize);
  rd.bpos = rd.bend = 0;
  rd.eof = false;
  rd.opened = true;
  rd.ends = 0;
  rd.crlf = false;
  return true;
}

void ffclose(ffreader& rd) {
  if (rd.f != nullptr) std::fclose(rd.f);
  rd.f = nullptr;
  rd.eof = true;
  rd.bpos = rd.bend = 0;
}

namespace {

// Reads the next block; false at the end of the file. The first block loses a UTF-8 byte-order
// mark; the first block holding a line end decides the line ends of the file.
bool fill(ffreader& rd) {
  rd.bend = std::fread(rd.blk.data(), 1, rd.blk.size(), rd.f);
  rd.bpos = 0;
  if (rd.bend == 0) {
    rd.eof = true;
    if (std::ferror(rd.f)) {
      const int err = errno;
      throw inputerror(std::string("the file cannot be read (") + std::strerror(err) + ")", rd.name,
                       rd.line + 1);
    }
    return false;
  }
  if (rd.opened) {
    rd.opened = false;
    if (rd.bend >= 3 && std::memcmp(rd.blk.data(), "\xEF\xBB\xBF", 3) == 0) rd.bpos = 3;
  }
  if (rd.ends == 0) {
    const char* s = rd.blk.data() + rd.bpos;
    const std::size_t n = rd.bend - rd.bpos;
    if (std::memchr(s, '\n', n) != nullptr)
      rd.ends = '\n';
    else if (std::memchr(s, '\r', n) != nullptr)
      rd.ends = '\r';
  }
  return true;
}

// The line end in s[0..n): its position (n when none) and in len its length.
std::size_t lineend(const ffreader& rd, const char* s, std::size_t n) {
  if (rd.ends != '\r') {
    const void* nl = std::memchr(s, '\n', n);
    return nl != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nl) - s) : n;
  }
  std::size_t k = 0;
  while (k < n && s[k] != '\n' && s[k] != '\r') ++k;
  return k;
}

}  // namespace

bool ffline(ffreader& rd) {
  rd.buf.clear();
  bool got = false;
  while (rd.f != nullptr) {
    if (rd.bpos == rd.bend) {
      if (rd.eof || !fill(rd)) break;
      continue;  // the block may hold nothing but a byte-order mark
    }
    if (rd.crlf) {  // the LF of a CRLF whose CR ended the last line
      rd.crlf = false;
      if (rd.blk[rd.bpos] == '\n') {
        ++rd.bpos;
        continue;
      }
    }
    const char* s = rd.blk.data() + rd.bpos;
    const std::size_t left = rd.bend - rd.bpos;
    const std::size_t len = lineend(rd, s, left);
    got = true;
    rd.buf.append(s, len);
    if (len < left) {
      rd.bpos += len + 1;
      if (s[len] == '\r') {
        if (len + 1 < left) {
          if (s[len + 1] == '\n') ++rd.bpos;
        } else {
          rd.crlf = true;
        }
      }
      break;
    }
    rd.bpos = rd.bend;
  }
  if (!got) return false;
  if (!rd.buf.empty() && rd.buf.back() == '\r') rd.buf.pop_back();
  ++rd.line;
  return true;
}

std::size_t ffreal(ffreader& rd, std::size_t n, std::vector<double>& out) {
  out.clear();
  return ffread(rd, n, [&](std::size_t, std::string_view t) { out.push_back(realfield(rd, t)); });
}

std::size_t ffint(ffreader& rd, std::size_t n, std::vector<int>& out) {
  out.clear();
  return ffread(rd, n, [&](std::size_t, std::string_view t) { out.push_back(intfield(rd, t)); });
}

std::size_t ffmix(ffreader& rd, std::string_view kinds, std::vector<double>& out) {
  out.clear();
  return ffread(rd, kinds.size(), [&](std::size_t k, std::string_view t) {
    out.push_back(kinds[k] == 'i' ? intfield(rd, t) : realfield(rd, t));
  });
}

bool ffnumber(std::string_view text, double& v) {
  const char* b = text.data();
  const char* e = b + text.size();
  // from_chars takes no leading '+'; a second sign after it is still an error.
  if (b < e && *b == '+') {
    ++b;
    if (b == e || *b == '+' || *b == '-') return false;
  }
  if (b == e) return false;
  double x = 0;
  auto res = std::from_chars(b, e, x, std::chars_format::general);
  std::string copy;
  if (res.ptr != e && (*res.ptr == 'd' || *res.ptr == 'D')) {
    // A D exponent: convert a copy with E in its place (rare, so the copy costs nothing).
    copy.assign(b, e);
    for (char& c : copy)
      if (c == 'd' || c == 'D') c = 'e';
    b = copy.data();
    e = b + copy.size();
    res = std::from_chars(b, e, x, std::chars_format::general);
  }
  if (res.ptr != e) return false;
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars leaves x unset; strtod gives +-HUGE_VAL (inf) or the underflowed value.
    const std::string z(b, e);
    x = std::strtod(z.c_str(), nullptr);
  } else if (res.ec != std::errc()) {
    return false;
  }
  v = x;
  return true;
}

std::string ffquote(std::string_view text) {
  std::string q;
  const std::size_t n = text.size() > quotemax ? quotemax : text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    q += (c < 32 || c == 127) ? '?' : text[i];
  }
  if (text.size() > quotemax) q += "...";
  return q;
}

}  // namespace zelmoran
