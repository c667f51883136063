// The data file reader with its options: the file is cut into chunks at line boundaries and the
// chunks are parsed on a pool of threads; the result does not depend on the threads or the chunks.
#pragma once

#include <cstddef>

#include "cli/settings.h"

namespace zelmoran {

struct readopts {
  int threads = 1;        // threads that parse the chunks (the caller's among them)
  std::size_t chunk = 0;  // bytes per chunk; 0: chosen from the file size and the threads
};

// readat (cli/settings.h) on opt.threads threads, in chunks of opt.chunk bytes.
void readat(const settings& st, modeldata& md, const readopts& opt);

}  // namespace zelmoran
