// The scratch folder of the checks and the helpers they share.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "fuzz/checks.h"
#include "fuzz/fuzzutil.h"

namespace zelmoran {

namespace {

// Holds the path for the life of the process; the exit handler reads it too.
std::string scratch;

void removescratch() {
  // With the error_code overload, a folder that cannot be removed does not raise an exception
  // during exit.
  std::error_code ec;
  if (!scratch.empty()) std::filesystem::remove_all(scratch, ec);
}

}  // namespace

// The folder is made on the first call and the same path returned from then on. Without a folder
// no check can run, so failure aborts.
const std::string& fuzzdir() {
  if (scratch.empty()) {
    std::string templ = (std::filesystem::temp_directory_path() / "zelmoran_fuzz_XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) {
      std::perror("zelmoran fuzz: cannot create a scratch folder");
      std::abort();
    }
    scratch = templ;
    std::atexit(removescratch);
  }
  return scratch;
}

bool putfile(const std::string& name, fuzzinput data) {
  std::FILE* f = std::fopen(name.c_str(), "wb");
  if (f == nullptr) return false;
  // The byte count is compared with the size, so a partial write is reported as a failure.
  const bool wrote = data.empty() || std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // Closing comes before the test of wrote, which would otherwise skip it and leak the handle.
  return std::fclose(f) == 0 && wrote;
}

std::string printable(const std::string& text) {
  constexpr std::size_t most = 160;
  std::string s = "\"";
  for (std::size_t k = 0; k < text.size() && k < most; ++k) {
    const unsigned char c = static_cast<unsigned char>(text[k]);
    s += c < 0x20 || c == 0x7f ? '?' : text[k];
  }
  // A text of 200 characters shows its first 160, then three dots inside the closing quote.
  if (text.size() > most) s += "...";
  return s + "\"";
}

std::string refusal(const std::string& who, const std::string& msg, const std::string& name) {
  if (msg.empty()) return who + " refused with an empty message";
  if (msg.find_first_of("\n\r") != std::string::npos)
    return who + " refused with a message of more than one line: " + printable(msg);
  // Only the start of the message is compared, so the name must come first and anything may
  // follow.
  if (msg.compare(0, name.size(), name) != 0)
    return who + " refused without naming the file " + name + ": " + printable(msg);
  return "";
}

}  // namespace zelmoran
