// The parsed form of a layout (see kernel/format.h for the layout language) and its per-thread
// cache; used by the emitter of kernel/format.cpp.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelmoran {

constexpr int maxdepth = 16;  // deepest nesting of groups

enum opkind : unsigned char { opi, opf, opg, opa, opx, opslash, oplit, opopen, opclose };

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

inline bool isdata(opkind k) { return k == opi || k == opf || k == opg || k == opa; }

// The parsed form of a layout, from the cache or freshly parsed into it; throws
// std::invalid_argument naming the column when the layout is malformed. The reference stays valid
// until the next call on the same thread.
const playout& lookup(std::string_view s);

}  // namespace zelmoran
