// Helpers shared by the checks (not part of the targets' interface).
#pragma once

#include <string>

#include "fuzz/checks.h"

namespace zelmoran {

// Writes data to the file name; false when it cannot be written.
bool putfile(const std::string& name, fuzzinput data);

// The text in quotes with control characters as '?', cut to a readable length.
std::string printable(const std::string& text);

// "" when msg, a refusal by who, is one non-empty line starting with the file name; otherwise the
// problem.
std::string refusal(const std::string& who, const std::string& msg, const std::string& name);

}  // namespace zelmoran
