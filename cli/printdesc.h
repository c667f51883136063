// The first half of the run report, "ZELMORAN1.OUT": the program heading, the definition settings,
// the descriptive statistics of the data and the starting values.
#pragma once

#include <string>

#include "cli/run.h"
#include "cli/settings.h"

namespace zelmoran {

// Creates or replaces the file path ("ZELMORAN1.OUT" in the working directory unless given) and
// writes the heading, the settings of st, the descriptives of pr (statistics before
// standardization, labelled from st, intercept columns not listed), a note line for each of the
// data reader's warnings, and pr's starting values; when guardstart replaced rcorr or sdlv, one
// note line after the starting values says which. Computes nothing. Throws fileerror naming
// shown when the file cannot be written.
void printdesc(const settings& st, const prepared& pr, const std::string& path = half1name,
               const std::string& shown = half1name);

}  // namespace zelmoran
