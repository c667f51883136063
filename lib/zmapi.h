// Inside the library: zm_fit with the design check as a switch, for zelmoranr (zelmoran3.cpp),
// whose frozen contract refuses only what it refused before the check existed.
#pragma once

#include <cstddef>

#include "lib/zelmoran.h"

namespace zelmoran {

// zm_fit; with designcheck false a design that checkdesign (fit/fit.h) refuses is fitted as it
// stands.
int fitcall(const zm_data* data, const zm_settings* settings, zm_results** results, zm_progress_fn progress,
            void* user, char* message, size_t message_size, bool designcheck);

}  // namespace zelmoran
