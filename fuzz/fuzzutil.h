// Helpers shared by the checks (not part of the targets' interface).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/checks.h"

namespace zelmoran {

// Writes data to the file name; false when it cannot be written.
bool putfile(const std::string& name, fuzzinput data);

// The text in quotes with control characters as '?', cut to a readable length.
std::string printable(const std::string& text);

// "" when msg, a refusal by who, is one non-empty line starting with the file name; otherwise the
// problem.
std::string refusal(const std::string& who, const std::string& msg, const std::string& name);

// The input read byte by byte; 0 once it is used up.
struct bytes {
  fuzzinput in;
  std::size_t pos = 0;
  std::uint8_t next() { return pos < in.size() ? in[pos++] : 0; }
};

// Pre-filled into outputs: a NaN whose payload no computation produces from finite data.
extern const double unset;
bool isunset(double v);

// A covariate count: mostly 0..3, sometimes -1.
int count(std::uint8_t b);

// A 0/1 switch: mostly 0 or 1, sometimes -1 or 2.
int onoff(std::uint8_t b);

// A data value: multiples of 1/16 in -8..8, and with specials on also NaN and +-inf.
double value(std::uint8_t b, bool specials);

// Identifiers for n observations: each byte either continues the run before or starts one with
// an identifier in -1..3 (which may equal one seen earlier).
std::vector<int> identifiers(bytes& b, int n);

// Number of runs of equal consecutive values.
int runs(const std::vector<int>& ids);

// Equal bit for bit (NaN values included).
bool samebits(const std::vector<double>& a, const std::vector<double>& b);

bool allfinite(const std::vector<double>& v);

}  // namespace zelmoran
