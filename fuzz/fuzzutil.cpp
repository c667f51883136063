// The scratch folder of the checks and the helpers they share.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>

#include "fuzz/checks.h"
#include "fuzz/fuzzutil.h"

namespace zelmoran {

namespace {

// Empty until the first call of fuzzdir, which uses that to tell whether the folder exists yet.
std::string scratch;

void removescratch() {
  // The error_code form reports a failure instead of throwing; an exception leaving an exit
  // handler would end the process through std::terminate.
  std::error_code ec;
  if (!scratch.empty()) std::filesystem::remove_all(scratch, ec);
}

}  // namespace

const std::string& fuzzdir() {
  if (scratch.empty()) {
    // mkdtemp overwrites the six X in place, so the template has to be a modifiable string.
    std::string templ = (std::filesystem::temp_directory_path() / "zelmoran_fuzz_XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) {
      std::perror("zelmoran fuzz: cannot create a scratch folder");
      std::abort();
    }
    scratch = templ;
    // Registered only once, when the folder has been made, so a run that never asks for it has
    // nothing to remove.
    std::atexit(removescratch);
  }
  return scratch;
}

bool putfile(const std::string& name, fuzzinput data) {
  std::FILE* f = std::fopen(name.c_str(), "wb");
  if (f == nullptr) return false;
  // Empty data skips fwrite, since its pointer may be null; the result is then an empty file.
  const bool wrote = data.empty() || std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // fclose stands first so that the file is closed even after a short write, and its result counts
  // because buffered data may fail only at that point.
  return std::fclose(f) == 0 && wrote;
}

std::string printable(const std::string& text) {
  constexpr std::size_t most = 160;
  std::string s = "\"";
  for (std::size_t k = 0; k < text.size() && k < most; ++k) {
    const unsigned char c = static_cast<unsigned char>(text[k]);
    // Bytes from 0x80 up pass unchanged; the unsigned copy keeps them from comparing as negative
    // and being replaced.
    s += c < 0x20 || c == 0x7f ? '?' : text[k];
  }
  if (text.size() > most) s += "...";
  return s + "\"";
}

std::string refusal(const std::string& who, const std::string& msg, const std::string& name) {
  if (msg.empty()) return who + " refused with an empty message";
  if (msg.find_first_of("\n\r") != std::string::npos)
    return who + " refused with a message of more than one line: " + printable(msg);
  // A message shorter than the name simply compares unequal here.
  if (msg.compare(0, name.size(), name) != 0)
    return who + " refused without naming the file " + name + ": " + printable(msg);
  return "";
}

const double unset = std::bit_cast<double>(std::uint64_t{0x7ff4deadbeef0001});

// The bits are compared because == is false for any NaN, this one included.
bool isunset(double v) { return std::bit_cast<std::uint64_t>(v) == std::bit_cast<std::uint64_t>(unset); }

// 7 gives 3, and 250 to 255 give -1.
int count(std::uint8_t b) { return b >= 250 ? -1 : b % 4; }

// 250 gives 2 and 251 gives -1; below 250 the lowest bit decides.
int onoff(std::uint8_t b) { return b >= 250 ? (b % 2 == 0 ? 2 : -1) : b % 2; }

double value(std::uint8_t b, bool specials) {
  const double inf = std::numeric_limits<double>::infinity();
  if (specials && b >= 253) return b == 253 ? std::numeric_limits<double>::quiet_NaN() : b == 254 ? inf : -inf;
  // 0 gives -8, 128 gives 0 and 255, with specials off, 7.9375.
  return (b - 128) / 16.0;
}

std::vector<int> identifiers(bytes& b, int n) {
  std::vector<int> ids;
  for (int i = 0; i < n; ++i) {
    const std::uint8_t v = b.next();
    // The first byte always starts a run, having nothing to continue. Later, 8 gives 8 / 2 % 5 - 1
    // = 3 and 10 gives -1, while 9 repeats the identifier before it.
    ids.push_back(i > 0 && v % 2 == 1 ? ids.back() : v / 2 % 5 - 1);
  }
  return ids;
}

int runs(const std::vector<int>& ids) {
  int c = ids.empty() ? 0 : 1;
  // 1, 1, 2, 1 counts as 3 runs: an identifier that returns later starts a new one.
  for (std::size_t i = 1; i < ids.size(); ++i) c += ids[i] != ids[i - 1];
  return c;
}

bool samebits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](double u, double v) {
           return std::bit_cast<std::uint64_t>(u) == std::bit_cast<std::uint64_t>(v);
         });
}

bool allfinite(const std::vector<double>& v) {
  return std::all_of(v.begin(), v.end(), [](double a) { return std::isfinite(a); });
}

}  // namespace zelmoran
