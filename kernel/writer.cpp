// The line writer: one std::FILE per writer, the first failure remembered and reported.
#include "kernel/writer.h"

#include <cerrno>
#include <cstring>

namespace zelmoran {

namespace {

std::string reason(int e) { return e != 0 ? std::strerror(e) : "unknown error"; }

}  // namespace

writer::~writer() {
  if (f_ != nullptr) std::fclose(f_);
}

void writer::open(const std::string& path, const std::string& shown) {
  // A failed write in the previous file surfaces here as its own fileerror, and the new file is
  // then not created.
  if (f_ != nullptr) close();
  // Cleared so that a reason left by an earlier call cannot end up in the message.
  errno = 0;
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) throw fileerror("cannot create " + shown + ": " + reason(errno));
  // Buffering may be set only before any other operation on the stream, so this directly follows
  // fopen.
  std::setvbuf(f, nullptr, _IOFBF, 1 << 16);
  f_ = f;
  name_ = shown;
  err_ = 0;
}

void writer::linebuffered() {
  if (f_ != nullptr) std::setvbuf(f_, nullptr, _IOLBF, 1 << 12);
}

void writer::close() {
  if (f_ == nullptr) return;
  // The earliest failure wins: an error remembered from a write is reported rather than one from
  // the flush or close below.
  int e = err_;
  errno = 0;
  if (std::fflush(f_) != 0 && e == 0) e = errno != 0 ? errno : EIO;
  if (std::ferror(f_) && e == 0) e = EIO;
  errno = 0;
  if (std::fclose(f_) != 0 && e == 0) e = errno != 0 ? errno : EIO;
  // Reset before the throw, so the destructor cannot close the same stream twice.
  f_ = nullptr;
  err_ = 0;
  if (e != 0) throw fileerror("cannot write " + name_ + ": " + reason(e));
}

// Writes text to the file, remembering the first failure.
void writer::flushline(std::string_view text) {
  if (f_ == nullptr) throw fileerror("cannot write " + name_ + ": the file is not open");
  if (err_ != 0) throw fileerror("cannot write " + name_ + ": " + reason(err_));
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), f_) != text.size()) {
    // err_ must be non-zero to mark the failure, hence EIO when errno was not set; later writes
    // then refuse with the same reason.
    err_ = errno != 0 ? errno : EIO;
    throw fileerror("cannot write " + name_ + ": " + reason(err_));
  }
}

void writer::put(std::string_view layout, std::span<const fitem> items) {
  buf_.clear();
  formatinto(buf_, layout, items);
  flushline(buf_);
}

void writer::putlines(std::string_view text) { flushline(text); }

void writer::putfree(std::span<const fitem> items) {
  buf_.clear();
  freeinto(buf_, items);
  flushline(buf_);
}

void writer::puttext(std::string_view line) {
  buf_.assign(line);
  buf_ += '\n';
  flushline(buf_);
}

}  // namespace zelmoran
