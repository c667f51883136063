// Helpers shared by the test programs: files read and written whole, temporary folders.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zelmoran::testsupport {

// The whole content of a file, byte for byte; empty when it cannot be read.
inline std::string readfile(const std::filesystem::path& name) {
  std::ifstream f(name, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Creates or replaces the file with text.
inline void writefile(const std::filesystem::path& name, const std::string& text) {
  std::ofstream f(name, std::ios::binary);
  f << text;
}

// A new folder under the system's temporary folder, named from prefix; removed at the end unless
// the test failed, so that what it holds can be looked at. path is empty when none could be made.
struct tempdir {
  std::filesystem::path path;
  explicit tempdir(const std::string& prefix = "zelmoran_test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
    if (mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  tempdir(const tempdir&) = delete;
  tempdir& operator=(const tempdir&) = delete;
  ~tempdir() {
    std::error_code ec;
    if (!path.empty() && !::testing::Test::HasFailure()) std::filesystem::remove_all(path, ec);
  }
};

// A fixture whose test works in a fresh temporary folder (dir); the previous working directory
// comes back at the end. The folder is kept when the test failed.
class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    old = std::filesystem::current_path();
    ASSERT_FALSE(folder.path.empty()) << "no temporary folder";
    dir = folder.path;
    std::filesystem::current_path(dir);
  }
  void TearDown() override { std::filesystem::current_path(old); }
  tempdir folder;
  std::filesystem::path old, dir;
};

}  // namespace zelmoran::testsupport
