// The line writer of the program's report and result files.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/format.h"

namespace zelmoran {

struct fileerror : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A file written line by line and owned by the writer. close() reports what failed; a writer that
// goes out of scope still open (a step that ended on an exception) closes its file without a
// word. The program writes under temporary names and renames only after a run that succeeded
// (cli/files.h), so a file closed that way is discarded, never put in place. Failure to create or
// write throws fileerror naming the file.
class writer {
 public:
  writer() = default;
  writer(const writer&) = delete;
  writer& operator=(const writer&) = delete;
  ~writer();

  // Creates or replaces the file at path; messages name it shown (the final name of a temporary
  // file). Throws fileerror "cannot create <shown>: <reason>". An open file is closed first (as
  // close()).
  void open(const std::string& path, const std::string& shown);

  // Right after open: each line reaches the file as it is written (a log that can be followed).
  void linebuffered();

  // Closes the file. Throws fileerror "cannot write <name>: <reason>" when a write, the final flush
  // or the close failed; the writer is closed all the same. A writer that is not open is left alone.
  void close();

  bool isopen() const { return f_ != nullptr; }

  // Writes formatted(layout, items). A layout or item error throws std::invalid_argument and writes
  // nothing; a failed write, or a writer that is not open, throws fileerror "cannot write <name>: ...".
  void put(std::string_view layout, std::span<const fitem> items);
  // Writes text, whole lines that each end in '\n', as it stands; fails as put.
  void putlines(std::string_view text);
  // Writes freeform(items); fails as put.
  void putfree(std::span<const fitem> items);
  // Writes the line as it stands, then '\n'; fails as put.
  void puttext(std::string_view line);

 private:
  void flushline(std::string_view text);

  std::FILE* f_ = nullptr;
  std::string name_;
  int err_ = 0;      // errno of the first failed write, 0 while none failed
  std::string buf_;  // text of the line being written, reused between calls
};

// The writer's operations as free functions, the form the output steps use.
inline void wopen(writer& w, const std::string& name) { w.open(name, name); }
inline void wopen(writer& w, const std::string& path, const std::string& shown) {
  w.open(path, shown);
}
inline void wput(writer& w, std::string_view layout, const std::vector<fitem>& items) {
  w.put(layout, items);
}
inline void wput(writer& w, std::string_view layout, std::initializer_list<fitem> items) {
  w.put(layout, std::span<const fitem>(items.begin(), items.size()));
}
inline void wlines(writer& w, std::string_view text) { w.putlines(text); }
inline void wfree(writer& w, const std::vector<fitem>& items) { w.putfree(items); }
inline void wfree(writer& w, std::initializer_list<fitem> items) {
  w.putfree(std::span<const fitem>(items.begin(), items.size()));
}
inline void wtext(writer& w, std::string_view line) { w.puttext(line); }
inline void wclose(writer& w) { w.close(); }

}  // namespace zelmoran
