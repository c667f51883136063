// The built program run as a user runs it: in a folder of its own, without a shell, checking its
// exit status, its messages and the files it leaves behind.
#include <gtest/gtest.h>

#ifdef ZELMORAN_BIN

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string readfile(const fs::path& name) {
  std::ifstream f(name, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void writefile(const fs::path& name, const std::string& text) {
  std::ofstream f(name, std::ios::binary);
  f << text;
}

// A temporary folder, removed at the end unless the test failed.
struct tempdir {
  fs::path path;
  tempdir() {
    std::string tmpl = (fs::temp_directory_path() / "run_test_XXXXXX").string();
    if (mkdtemp(tmpl.data())) path = tmpl;
  }
  ~tempdir() {
    if (!path.empty() && !::testing::Test::HasFailure()) fs::remove_all(path);
  }
};

// What one run of the program did.
struct outcome {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string out, err;
};

// Runs the program with args in the folder work (fork and exec, no shell); its standard output
// and error go to files in the folder cap.
outcome runprog(const fs::path& work, const fs::path& cap, const std::vector<std::string>& args) {
  const std::string outname = (cap / "stdout").string(), errname = (cap / "stderr").string();
  std::vector<std::string> argv0{ZELMORAN_BIN};
  argv0.insert(argv0.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv0) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int o = open(outname.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(errname.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0 || chdir(work.c_str()) != 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(127);
    execv(argv[0], argv.data());
    _exit(127);
  }
  outcome r;
  int st = 0;
  if (pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  r.out = readfile(outname);
  r.err = readfile(errname);
  return r;
}

// Every file below root, as paths relative to it.
std::set<std::string> listing(const fs::path& root) {
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) names.insert(fs::relative(e.path(), root).string());
  return names;
}

const std::set<std::string> resultfiles{"ZELMORAN.ITS", "ZELMORAN.EST", "ZELMORAN.VAR",
                                        "ZELMORAN.RE1", "ZELMORAN.RE2"};

// A small run: 40 subjects of 6 records, one covariate in each sub-model, ncov = 0.
std::string data() {
  std::string d;
  unsigned st = 12345u;
  auto uni = [&st] {
    st = st * 1664525u + 1013904223u;
    return (st + 0.5) / 4294967296.0;
  };
  for (int i = 1; i <= 40; ++i) {
    const double b = 2.0 * uni() - 1.0, g = i % 2;
    const double sc = 0.6 + 0.8 * uni();
    for (int j = 0; j < 6; ++j) {
      const double x = 4.0 * uni();
      const double y = 1.0 + 0.5 * x + g + b + sc * (uni() + uni() + uni() - 1.5);
      d += std::to_string(i) + " " + std::to_string(x) + " " + std::to_string(g) + " " +
           std::to_string(y) + "\n";
    }
  }
  return d;
}

std::string definition(const std::string& fileout,
                       const std::string& group5 = "4 1 1 1 0 0 0 0.0001 5 1 100 0 0 0") {
  return "Run test\n\nrun.dat\n" + fileout + "\nrun.def\n" + group5 +
         "\n1 4\n2\n3\n2\nY\nX\nG\nX\n";
}

// The first line of the program's messages and whether there is exactly one.
bool oneline(const std::string& text) {
  return !text.empty() && text.back() == '\n' && text.find('\n') == text.size() - 1;
}

// The two report halves of a run whose report could not be written (they are kept), shared by
// the tests below: the first half names the report file in its eleventh line.
struct halves {
  outcome run;
  std::set<std::string> files;
  std::string first, second;
};

const halves& keptrun() {
  static const halves h = [] {
    halves k;
    tempdir work, cap;
    writefile(work.path / "zelmoran.def", definition("nodir/out.txt"));
    writefile(work.path / "run.dat", data());
    k.run = runprog(work.path, cap.path, {});
    k.files = listing(work.path);
    k.first = readfile(work.path / "ZELMORAN1.OUT");
    k.second = readfile(work.path / "ZELMORAN2.OUT");
    return k;
  }();
  return h;
}

// The first half of keptrun with the report name of line 11 replaced by name.
std::string firsthalf(const std::string& name) {
  std::istringstream in(keptrun().first);
  std::string text, line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (n == 11) {
      std::string field = name.substr(0, 80);
      field.resize(80, ' ');
      line.assign(1, ' ').append(field);
    }
    text += line + "\n";
  }
  return text;
}

TEST(program, arguments) {
  struct row {
    std::vector<std::string> args;
    int status;
    bool tostderr;
    std::string text;  // what the message starts with
    bool whole;        // the message is exactly text
  };
  const std::vector<row> rows{
      {{"--help"}, 0, false, "usage: zelmoran", false},
      {{"--version"}, 0, false, std::string("zelmoran ") + ZELMORAN_VERSION + "\n", true},
      {{"--verbose"}, 2, true, "usage: zelmoran", false},
      {{"--help", "extra"}, 2, true, "usage: zelmoran", false},
      {{"zelmoran.def"}, 2, true, "usage: zelmoran", false},
  };
  for (const row& r : rows) {
    tempdir work, cap;
    const outcome o = runprog(work.path, cap.path, r.args);
    EXPECT_EQ(o.status, r.status) << r.args[0];
    const std::string& text = r.tostderr ? o.err : o.out;
    EXPECT_EQ(r.whole ? text : text.substr(0, r.text.size()), r.text) << r.args[0];
    EXPECT_EQ(r.tostderr ? o.out : o.err, "") << r.args[0];
    EXPECT_TRUE(listing(work.path).empty()) << r.args[0];
  }
}

// Input that cannot be run: one line naming the file, a failure status, and neither a report nor
// any result file.
TEST(program, refusals) {
  struct row {
    const char* what;
    std::string def;  // empty: no definition file at all
    std::string dat;
    std::string named;
    bool echo;  // the echo file exists (the definition passed its checks)
  };
  const std::string good = definition("rep.out");
  const std::vector<row> rows{
      {"no definition file", "", data(), "zelmoran.def", false},
      {"ncov outside 0..2", definition("rep.out", "4 1 1 1 0 0 0 0.0001 5 1 100 0 0 7"), data(),
       "zelmoran.def", false},
      {"not a number", definition("rep.out", "4 1 1 1 0 0 0 0.0001 five 1 100 0 0 0"), data(),
       "zelmoran.def", false},
      {"short definition file", "Run test\n\nrun.dat\nrep.out\nrun.def\n4 1 1 1\n", data(),
       "zelmoran.def", false},
      {"no data file", good, "", "run.dat", true},
      {"bad data value", good, "1 0.5 1 2.0\n1 0.7 1 abc\n", "run.dat", true},
  };
  for (const row& r : rows) {
    tempdir work, cap;
    std::set<std::string> inputs;
    if (!r.def.empty()) {
      writefile(work.path / "zelmoran.def", r.def);
      inputs.insert("zelmoran.def");
    }
    if (!r.dat.empty()) {
      writefile(work.path / "run.dat", r.dat);
      inputs.insert("run.dat");
    }
    if (r.echo) inputs.insert("run.def");
    const outcome o = runprog(work.path, cap.path, {});
    EXPECT_EQ(o.status, 1) << r.what;
    EXPECT_TRUE(oneline(o.err)) << r.what << ": " << o.err;
    EXPECT_EQ(o.err.rfind("zelmoran: ", 0), 0u) << r.what << ": " << o.err;
    EXPECT_NE(o.err.find(r.named), std::string::npos) << r.what << ": " << o.err;
    EXPECT_EQ(listing(work.path), inputs) << r.what;
  }
}

// The report name is used as it stands: blanks and shell metacharacters make a file of that
// name, a path leads into a folder; the report is the first half followed by the second, and
// both halves are gone.
TEST(program, join) {
  const halves& k = keptrun();
  ASSERT_FALSE(k.first.empty());
  ASSERT_FALSE(k.second.empty());
  for (const std::string name :
       {"out & echo hi; x.txt", "my report.txt", "sub/report.txt", "ZELMORAN1.OUT"}) {
    tempdir work, cap;
    writefile(work.path / "zelmoran.def", definition(name));
    writefile(work.path / "run.dat", data());
    fs::create_directory(work.path / "sub");
    const outcome o = runprog(work.path, cap.path, {});
    EXPECT_EQ(o.status, 0) << name << ": " << o.err;
    EXPECT_EQ(o.err, "") << name;
    std::set<std::string> want{"zelmoran.def", "run.dat", "run.def", name};
    want.insert(resultfiles.begin(), resultfiles.end());
    EXPECT_EQ(listing(work.path), want) << name;
    EXPECT_EQ(readfile(work.path / name), firsthalf(name) + k.second) << name;
  }
}

// A report that cannot be written: the halves stay, the message names the file, the run fails.
TEST(program, unwritablereport) {
  const halves& k = keptrun();
  EXPECT_EQ(k.run.status, 1);
  EXPECT_TRUE(oneline(k.run.err)) << k.run.err;
  EXPECT_EQ(k.run.err.rfind("zelmoran: ", 0), 0u) << k.run.err;
  EXPECT_NE(k.run.err.find("nodir/out.txt"), std::string::npos) << k.run.err;
  std::set<std::string> want{"zelmoran.def", "run.dat", "run.def", "ZELMORAN1.OUT",
                             "ZELMORAN2.OUT"};
  want.insert(resultfiles.begin(), resultfiles.end());
  EXPECT_EQ(k.files, want);
  EXPECT_EQ(k.first.rfind("ZELMORAN: Mixed-effects Location Scale Model", 0), 0u);
  EXPECT_NE(k.second.find("Model WITH RANDOM Scale"), std::string::npos);
}

}  // namespace

#else

TEST(program, DISABLED_needsbinary) {}

#endif
