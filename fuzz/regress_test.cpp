// Every kept fuzz input (the seed corpora in fuzz/corpus/<target>/ and the inputs of past findings
// in fuzz/regress/<target>/) through the check of its target, without libFuzzer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz/checks.h"

namespace zelmoran {
namespace {

namespace fs = std::filesystem;

using check = std::string (*)(fuzzinput);

// Built on the first call and then kept. Each key is also the name of the folder that holds the
// inputs of that target.
const std::map<std::string, check>& targets() {
  static const std::map<std::string, check> t = {
      {"definition", fuzzdefinition}, {"datafile", fuzzdatafile}, {"zelmoranr", fuzzzelmoranr},
      {"zmfit", fuzzzmfit},           {"zmloglik", fuzzzmloglik}};
  return t;
}

// target is taken from the keys of targets(), so the lookup with at() in the test finds it.
struct keptinput {
  std::string target;
  fs::path file;
};

// GoogleTest finds this by argument-dependent lookup and prints the path in place of the raw bytes
// of the struct.
void PrintTo(const keptinput& k, std::ostream* os) { *os << k.file; }

std::vector<keptinput> keptinputs() {
  std::vector<keptinput> v;
  for (const char* kind : {"corpus", "regress"})
    for (const auto& [target, fn] : targets()) {
      const fs::path dir = fs::path(ZELMORAN_FUZZDIR) / kind / target;
      // A target may lack either folder, for instance when it has no past findings.
      if (!fs::is_directory(dir)) continue;
      std::vector<fs::path> files;
      for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file()) files.push_back(e.path());
      // The order of directory_iterator is unspecified; sorting keeps the order of the tests the
      // same between runs.
      std::sort(files.begin(), files.end());
      for (const auto& f : files) v.push_back({target, f});
    }
  return v;
}

// The file corpus/zmfit/a-1.bin becomes zmfit_corpus_a_1_bin. GoogleTest needs unique names, so
// files in one folder must still differ after the replacement.
std::string testname(const ::testing::TestParamInfo<keptinput>& info) {
  std::string s = info.param.target + "_" + info.param.file.parent_path().parent_path().filename().string() + "_" +
                  info.param.file.filename().string();
  for (char& c : s)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return s;
}

class KeptInput : public ::testing::TestWithParam<keptinput> {};

TEST_P(KeptInput, PropertiesHold) {
  std::ifstream f(GetParam().file, std::ios::binary);
  ASSERT_TRUE(f) << GetParam().file;
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::vector<std::uint8_t> in((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(targets().at(GetParam().target)(in), "") << GetParam().file;
}

INSTANTIATE_TEST_SUITE_P(Fuzz, KeptInput, ::testing::ValuesIn(keptinputs()), testname);

}  // namespace
}  // namespace zelmoran
