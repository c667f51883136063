// The built program run as a user runs it: in a folder of its own, without a shell, checking its
// exit status, its messages and the files it leaves behind.
#include <gtest/gtest.h>

#ifdef ZELMORAN_BIN

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "fit/fit.h"
#include "tests/support.h"

namespace fs = std::filesystem;

namespace {

using zelmoran::testsupport::readfile;
using zelmoran::testsupport::writefile;

// A temporary folder of the program runs.
struct tempdir : zelmoran::testsupport::tempdir {
  tempdir() : zelmoran::testsupport::tempdir("run_test") {}
};

// What one run of the program did.
struct outcome {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string out, err;
};

// How a run is started besides its arguments.
struct runopts {
  rlim_t aslimit = 0;      // address space cap (and a minute of processor time); 0: none
  rlim_t fsize = 0;        // largest file the run may write (writes beyond fail); 0: none
  bool xfszignored = true;  // with fsize: SIGXFSZ ignored when the run starts (else its default)
  std::string stdoutpath;  // standard output to this file instead of cap/stdout
  bool nostdout = false;   // standard output closed
};

// Runs the program with args in the folder work (fork and exec, no shell); its standard output
// and error go to files in the folder cap. A run that hangs is ended by an alarm after two
// minutes (and then did not exit normally).
outcome runprog(const fs::path& work, const fs::path& cap, const std::vector<std::string>& args,
                const runopts& opt = {}) {
  const std::string outname = opt.stdoutpath.empty() ? (cap / "stdout").string() : opt.stdoutpath;
  const std::string errname = (cap / "stderr").string();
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
    if (opt.nostdout) close(1);
    if (opt.aslimit != 0) {
      const rlimit as{opt.aslimit, opt.aslimit}, cpu{60, 60};
      if (setrlimit(RLIMIT_AS, &as) != 0 || setrlimit(RLIMIT_CPU, &cpu) != 0) _exit(127);
    }
    if (opt.fsize != 0) {
      const rlimit fs{opt.fsize, opt.fsize};
      // Ignored, a write beyond the limit fails with EFBIG; at its default, the signal would
      // end a program that does not see to it.
      signal(SIGXFSZ, opt.xfszignored ? SIG_IGN : SIG_DFL);
      if (setrlimit(RLIMIT_FSIZE, &fs) != 0) _exit(127);
    }
    alarm(120);
    execv(argv[0], argv.data());
    _exit(127);
  }
  outcome r;
  int st = 0;
  if (pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  if (opt.stdoutpath.empty()) r.out = readfile(outname);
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

// A small run: 40 subjects of 6 records, one covariate in each sub-model, ncov = 0 (or as many
// subjects and records as given).
std::string data(int subjects = 40, int records = 6) {
  std::string d;
  unsigned st = 12345u;
  auto uni = [&st] {
    st = st * 1664525u + 1013904223u;
    return (st + 0.5) / 4294967296.0;
  };
  for (int i = 1; i <= subjects; ++i) {
    const double b = 2.0 * uni() - 1.0, g = i % 2;
    const double sc = 0.6 + 0.8 * uni();
    for (int j = 0; j < records; ++j) {
      const double x = 4.0 * uni();
      const double y = 1.0 + 0.5 * x + g + b + sc * (uni() + uni() + uni() - 1.5);
      d += std::to_string(i) + " " + std::to_string(x) + " " + std::to_string(g) + " " +
           std::to_string(y) + "\n";
    }
  }
  return d;
}

// A definition of the run above; lines 1-5 are the title and file names, line 6 is group 5, and
// tail holds the positions (lines 7-10) and the labels (lines 11-14).
std::string definition(const std::string& fileout,
                       const std::string& group5 = "4 1 1 1 0 0 0 0.0001 5 1 100 0 0 0",
                       const std::string& tail = "1 4\n2\n3\n2\nY\nX\nG\nX\n") {
  return "Run test\n\nrun.dat\n" + fileout + "\nrun.def\n" + group5 + "\n" + tail;
}

// The first line of the program's messages and whether there is exactly one.
bool oneline(const std::string& text) {
  return !text.empty() && text.back() == '\n' && text.find('\n') == text.size() - 1;
}

// The files of a plain run of definition("rep.out") on data(), run once and shared by the tests
// below: every file of the folder by name, and the program's messages.
struct plain {
  outcome run;
  std::map<std::string, std::string> files;
};

const plain& plainrun() {
  static const plain p = [] {
    plain k;
    tempdir work, cap;
    writefile(work.path / "zelmoran.def", definition("rep.out"));
    writefile(work.path / "run.dat", data());
    k.run = runprog(work.path, cap.path, {});
    for (const std::string& n : listing(work.path)) k.files[n] = readfile(work.path / n);
    return k;
  }();
  return p;
}

// The report of plainrun with the report name of line 11 replaced by name.
std::string reportnamed(const std::string& name) {
  std::istringstream in(plainrun().files.at("rep.out"));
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

TEST(Program, Arguments) {
  struct row {
    std::vector<std::string> args;
    int status;
    bool tostderr;
    std::string text;  // what the message starts with
    bool whole;        // the message is exactly text
  };
  const std::vector<row> rows{
      {{"--help"}, 0, false, "usage: zelmoran [--threads N] [DIR | --help | --version]", false},
      {{"--version"}, 0, false, std::string("zelmoran ") + ZELMORAN_VERSION + "\n", true},
      {{"--verbose"}, 2, true, "usage: zelmoran", false},
      {{"--help", "extra"}, 2, true, "usage: zelmoran", false},
      {{"a", "b"}, 2, true, "usage: zelmoran", false},
      {{"-x"}, 2, true, "usage: zelmoran", false},
      {{"nodir"}, 1, true, "zelmoran: nodir: the folder cannot be entered (No such file or directory)\n", true},
      {{"--threads", "0"}, 2, true, "zelmoran: --threads takes a whole number from 1 to 4096\n", true},
      {{"--threads", "2x"}, 2, true, "zelmoran: --threads takes a whole number from 1 to 4096\n", true},
      {{"--threads", "0000"}, 2, true, "zelmoran: --threads takes a whole number from 1 to 4096\n", true},
      {{"--threads", "04097"}, 2, true, "zelmoran: --threads takes a whole number from 1 to 4096\n", true},
      {{"--threads", "-4"}, 2, true, "zelmoran: --threads takes a whole number from 1 to 4096\n", true},
      // A number with leading zeros is the number: the run goes on to the folder.
      {{"--threads", "00004", "nodir"}, 1, true,
       "zelmoran: nodir: the folder cannot be entered (No such file or directory)\n", true},
      {{"--threads", "0000000004096", "nodir"}, 1, true, "zelmoran: nodir: the folder", false},
      {{"--threads"}, 2, true, "usage: zelmoran", false},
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

// Input that cannot be run: one line naming the file (and the line or record where the problem
// sits), a failure status, and neither a report half, a report nor any result file.
TEST(Program, Refusals) {
  struct row {
    const char* what;
    std::optional<std::string> def;      // none: no definition file at all
    std::optional<std::string> dat;      // none: no data file
    std::string named;                   // the file the message starts with
    bool echo;                           // the echo file exists (the definition passed its checks)
    std::vector<std::string> says = {};  // further parts of the message: line, record, setting
    bool defdir = false;                 // zelmoran.def is a folder
  };
  const std::string good = definition("rep.out");
  const std::string group5 = "4 1 1 1 0 0 0 0.0001 5 1 100 0 0 0";
  // The good definition with values of group 5 replaced: {k, v} puts v in place k, counted from 0
  // (nvar, p, r, s, pnint, rnint, snint, conv, nq, aquad, maxit, miss, ncent, ncov).
  const auto set = [&](const std::vector<std::pair<std::size_t, std::string>>& change) {
    std::istringstream in(group5);
    std::vector<std::string> f;
    for (std::string v; in >> v;) f.push_back(v);
    for (const auto& [k, v] : change) f.at(k) = v;
    std::string s = f[0];
    for (std::size_t i = 1; i < f.size(); ++i) s += " " + f[i];
    return definition("rep.out", s);
  };
  // The good definition with lines 7 onwards replaced.
  const auto tail = [&](const std::string& t) { return definition("rep.out", group5, t); };
  const std::string head = "Run test\n\nrun.dat\nrep.out\nrun.def\n" + group5 + "\n";
  // miss = 1 with every code -9 (lines 15-18).
  const std::string coded = definition("rep.out", "4 1 1 1 0 0 0 0.0001 5 1 100 1 0 0",
                                       "1 4\n2\n3\n2\nY\nX\nG\nX\n-9\n-9\n-9\n-9\n");
  const std::string two = "1 0.5 1 2.0\n1 0.7 1 2.5\n";  // records 1 and 2, lines 1 and 2
  const std::string def = "zelmoran.def", dat = "run.dat";
  // data() with each record (identifier, x, g, y) rewritten.
  const auto rewrite = [](const std::function<std::string(int id, double x, double g, double y, int rec)>& f) {
    std::string out;
    std::istringstream in(data());
    int id, rec = 0;
    double x, g, y;
    while (in >> id >> x >> g >> y) out += f(id, x, g, y, ++rec) + "\n";
    return out;
  };
  const auto num = [](double v) { return std::to_string(v); };
  const auto plus = [&](const std::string& extra) {
    return rewrite([&, extra](int id, double x, double g, double y, int) {
      const std::string e = extra == "2x" ? num(2 * x) : extra == "1-g" ? num(1 - g) : extra;
      return std::to_string(id) + " " + num(x) + " " + num(g) + " " + num(y) + " " + e;
    });
  };
  const auto fifth = [&](const char* group5, const char* positions, const char* labels) {
    return definition("rep.out", group5, std::string(positions) + labels);
  };
  // clang-format off
  const std::vector<row> rows{
      {"no definition file", std::nullopt, data(), def, false},
      {"ncov outside 0..2", definition("rep.out", "4 1 1 1 0 0 0 0.0001 5 1 100 0 0 7"), data(),
       def, false, {"line 6", "ncov = 7"}},
      {"not a number", definition("rep.out", "4 1 1 1 0 0 0 0.0001 five 1 100 0 0 0"), data(),
       def, false, {"line 6", "\"five\""}},
      {"short definition file", "Run test\n\nrun.dat\nrep.out\nrun.def\n4 1 1 1\n", data(),
       def, false, {"line 6", "group 5"}},
      {"no data file", good, std::nullopt, dat, true},
      {"bad data value", good, "1 0.5 1 2.0\n1 0.7 1 abc\n", dat, true,
       {"record 2", "line 2", "\"abc\""}},

      // The definition file.
      {"definition file is a folder", std::nullopt, data(), def, false, {}, true},
      {"ends before group 6", head, data(), def, false, {"line 6", "group 6"}},
      {"ends before xind", head + "1 4\n", data(), def, false, {"line 7", "xind"}},
      {"ends before the labels", head + "1 4\n2\n3\n2\nY\n", data(), def, false,
       {"line 11", "blab"}},
      {"ends before tlab", head + "1 4\n2\n3\n2\nY\nX\nG\n", data(), def, false,
       {"line 13", "tlab"}},
      {"not a number: conv", set({{7, "1e-4x"}}), data(), def, false, {"line 6", "\"1e-4x\""}},
      {"not a number: xind", tail("1 4\nb\n3\n2\nY\nX\nG\nX\n"), data(), def, false,
       {"line 8", "\"b\""}},
      {"nq = 2.5", set({{8, "2.5"}}), data(), def, false, {"line 6", "\"2.5\"", "integer"}},
      {"yind = 4.5", tail("1 4.5\n2\n3\n2\nY\nX\nG\nX\n"), data(), def, false,
       {"line 7", "\"4.5\"", "integer"}},
      {"p negative", set({{1, "-1"}}), data(), def, false, {"line 6", "p = -1"}},
      {"r negative", set({{2, "-2"}}), data(), def, false, {"line 6", "r = -2"}},
      {"s negative", set({{3, "-3"}}), data(), def, false, {"line 6", "s = -3"}},
      {"nvar = 0", set({{0, "0"}}), data(), def, false, {"line 6", "nvar = 0"}},
      {"id2ind > nvar", tail("5 4\n2\n3\n2\nY\nX\nG\nX\n"), data(), def, false, {"line 7", "id2ind = 5"}},
      {"yind = 0", tail("1 0\n2\n3\n2\nY\nX\nG\nX\n"), data(), def, false, {"line 7", "yind = 0"}},
      {"xind > nvar", tail("1 4\n9\n3\n2\nY\nX\nG\nX\n"), data(), def, false, {"line 8", "xind(1) = 9"}},
      {"uind negative", tail("1 4\n2\n-1\n2\nY\nX\nG\nX\n"), data(), def, false,
       {"line 9", "uind(1) = -1"}},
      {"wind > nvar", tail("1 4\n2\n3\n5\nY\nX\nG\nX\n"), data(), def, false, {"line 10", "wind(1) = 5"}},
      {"ncov = 3", set({{13, "3"}}), data(), def, false, {"line 6", "ncov = 3"}},
      {"conv = 0", set({{7, "0"}}), data(), def, false, {"line 6", "conv =", "above 0"}},
      {"conv = -1e-5", set({{7, "-1e-5"}}), data(), def, false, {"line 6", "conv =", "above 0"}},
      {"conv = nan", set({{7, "nan"}}), data(), def, false, {"line 6", "conv = nan"}},
      {"maxit = -1", set({{10, "-1"}}), data(), def, false, {"line 6", "maxit = -1", "negative"}},
      {"nq = 0", set({{8, "0"}}), data(), def, false, {"line 6", "nq = 0"}},
      {"nq = 70", set({{8, "70"}}), data(), def, false, {"line 6", "nq = 70"}},
      {"aquad = 2", set({{9, "2"}}), data(), def, false, {"line 6", "aquad = 2"}},
      {"pnint = 2", set({{4, "2"}}), data(), def, false, {"line 6", "pnint = 2 is not 0"}},
      {"ncent = 2", set({{12, "2"}}), data(), def, false, {"line 6", "ncent = 2 is not 0"}},
      {"nq = 1, aquad = 1", set({{8, "1"}, {9, "1"}}), data(), def, false,
       {"line 6", "nq = 1", "aquad = 1"}},
      {"p = 0, pnint = 1",
       definition("rep.out", "4 0 1 1 1 0 0 0.0001 5 1 100 0 0 0", "1 4\n3\n2\nY\nG\nX\n"),
       data(), def, false, {"line 6", "p = 0", "pnint = 1"}},
      {"r = 0, rnint = 1",
       definition("rep.out", "4 1 0 1 0 1 0 0.0001 5 1 100 0 0 0", "1 4\n2\n2\nY\nX\nX\n"),
       data(), def, false, {"line 6", "r = 0", "rnint = 1", "BS variance model needs at least one column"}},

      // The data file.
      {"not a number after a record over two lines", good,
       two + "2 0.1\n0 1.5\n2 0.3 0 1.7x\n", dat, true, {"record 4", "line 5", "\"1.7x\""}},
      {"empty data file", good, "", dat, true},
      {"only a record cut short", good, "1 0.5 1\n", dat, true, {"line 1"}},
      {"every record missing-coded", coded, "1 0.5 1 -9\n2 -9 1 2.0\n3 0.5 -9 2.0\n", dat, true},
      {"NaN covariate", good, two + "2 nan 1 2.5\n", dat, true,
       {"record 3", "line 3", "position 2", "nan"}},
      {"Inf covariate", good, two + "2 0.5 Inf 2.5\n", dat, true,
       {"record 3", "line 3", "position 3", "inf"}},
      {"constant outcome", good, "1 0.5 1 2.0\n1 0.7 1 2.0\n2 0.1 0 2.0\n2 0.3 0 2.0\n", dat, true,
       {"run.dat: the outcome Y does not vary"}},
      {"1e999 outcome over two lines", good, two + "2 0.5\n1 1e999\n", dat, true,
       {"record 3", "lines 3-4", "position 4", "inf"}},
      {"-1e999 identifier", good, two + "-1e999 0.5 1 2.5\n", dat, true,
       {"record 3", "line 3", "position 1", "-inf"}},
      {"identifier beyond 32 bits", good, two + "20231201001 0.5 1 2.5\n", dat, true,
       {"record 3", "line 3", "20231201001", "+-2147483647"}},
      {"fractional identifier", good, two + "2.5 0.5 1 2.5\n", dat, true,
       {"record 3", "line 3", "identifier 2.5", "not a whole number"}},
      {"inf outcome is no missing-value code", coded, two + "2 0.5 1 inf\n", dat, true,
       {"record 3", "line 3", "position 4", "inf", "not a finite number"}},
      {"data file on one line", good, "1 0.5 1 2.0 1 0.7 1 2.5 2 0.1 0 2.0 2 0.3 0 2.5\n", dat, true,
       {"record 1", "line 1", "at least nvar = 4 more values", "check nvar and the line ends"}},

      // Designs that cannot be fitted, named with the definition file's labels.
      {"mean-model covariate entered twice",
       fifth("5 2 1 1 0 0 0 0.0001 5 1 100 0 0 0", "1 4\n2 5\n3\n2\n", "Y\nX       X2\nG\nX\n"), plus("2x"),
       dat, true, {"run.dat: mean model: X2 (column 3) is a linear combination of X (column 2)"}},
      {"BS covariate and its complement",
       fifth("5 1 2 1 0 0 0 0.0001 5 1 100 0 0 0", "1 4\n2\n3 5\n2\n", "Y\nX\nG       G2\nX\n"), plus("1-g"),
       dat, true,
       {"run.dat: BS variance model: G2 (column 3) is a linear combination of the intercept, G (columns 1, 2)"}},
      {"BS covariate constant over every subject",
       fifth("5 1 1 1 0 0 0 0.0001 5 1 100 0 0 0", "1 4\n2\n5\n2\n", "Y\nX\nC\nX\n"), plus("3.5"),
       dat, true, {"run.dat: BS variance model: C (column 2) is a linear combination of the intercept (column 1)"}},
      {"zero WS covariate without intercept",
       fifth("5 1 1 1 0 0 1 0.0001 5 1 100 0 0 0", "1 4\n2\n3\n5\n", "Y\nX\nG\nZ\n"), plus("0"),
       dat, true, {"run.dat: WS variance model: Z (column 1) is zero"}},
      // The random-effect groups, named with their line; a random-effect column that the others
      // already give.
      {"random-effect column beyond nvar", tail("1 4\n2\n3\n2\nY\nX\nG\nX\nRANDOM 1 0\n5\nZ\n"), data(), def, false,
       {"zelmoran.def, line 16: zind(1) = 5 is outside 1..nvar = 4"}},
      {"four random effects", tail("1 4\n2\n3\n2\nY\nX\nG\nX\nRANDOM 3 0\n2 3 4\nA       B       C\n"), data(),
       def, false, {"zelmoran.def, line 15: ", "makes 4 random effects; at most 3"}},
      {"RANDOM line without znint", tail("1 4\n2\n3\n2\nY\nX\nG\nX\n\nRANDOM 1\n2\nX\n"), data(), def, false,
       {"zelmoran.def, line 16: ", "holds 1 of its values"}},
      {"random-effect column twice", tail("1 4\n2\n3\n2\nY\nX\nG\nX\nRANDOM 2 1\n2 2\nX       X\n"), data(), def,
       false, {"zelmoran.def, line 16: zind(2) = 2 names the same column as zind(1)"}},
      {"random slope twice the other",
       fifth("5 1 1 1 0 0 0 0.0001 5 1 100 0 0 0", "1 4\n2\n3\n2\n", "Y\nX\nG\nX\nRANDOM 2 0\n2 5\nX       X2\n"),
       plus("2x"), dat, true, {"run.dat: random effects model: X2 (column 3) is a linear combination of X (column 2)"}},
      // A random slope that cannot be fitted: a constant column, a value that is not finite, and
      // subjects that each give it a single observation.
      {"constant random-slope column",
       fifth("5 1 1 1 0 0 0 0.0001 5 1 100 0 0 0", "1 4\n2\n3\n2\n", "Y\nX\nG\nX\nRANDOM 1 0\n5\nC\n"),
       plus("3.5"), dat, true,
       {"run.dat: random effects model: C (column 2) is a linear combination of the intercept (column 1)"}},
      {"NaN random-slope value",
       fifth("5 1 1 1 0 0 0 0.0001 5 1 100 0 0 0", "1 4\n2\n3\n2\n", "Y\nX\nG\nX\nRANDOM 1 0\n5\nT\n"),
       rewrite([&](int id, double x, double g, double y, int rec) {
         return std::to_string(id) + " " + num(x) + " " + num(g) + " " + num(y) + " " + (rec == 3 ? "nan" : num(x * x));
       }), dat, true, {"run.dat, record 3, line 3: position 5 (zind(1)) holds nan, not a finite number"}},
      {"random slope with one observation per subject",
       fifth("5 1 1 1 0 0 0 0.0001 5 1 100 0 0 0", "1 4\n2\n3\n2\n", "Y\nX\nG\nX\nRANDOM 1 0\n5\nT\n"),
       rewrite([&](int, double x, double g, double y, int rec) {
         return std::to_string(rec) + " " + num(x) + " " + num(g) + " " + num(y) + " " + num(x * x);
       }), dat, true, {"run.dat: every subject has one observation: the BS and WS variances are not separately"}},
      {"one subject", good, rewrite([&](int, double x, double g, double y, int) {
         return "1 " + num(x) + " " + num(g) + " " + num(y);
       }), dat, true, {"run.dat: the data hold one subject: the BS variance is not identified"}},
      {"one observation per subject", good, rewrite([&](int, double x, double g, double y, int rec) {
         return std::to_string(rec) + " " + num(x) + " " + num(g) + " " + num(y);
       }), dat, true, {"run.dat: every subject has one observation: the BS and WS variances are not separately"}},
  };
  // clang-format on
  for (const row& r : rows) {
    tempdir work, cap;
    std::set<std::string> inputs;
    if (r.defdir) fs::create_directory(work.path / "zelmoran.def");
    if (r.def) {
      writefile(work.path / "zelmoran.def", *r.def);
      inputs.insert("zelmoran.def");
    }
    if (r.dat) {
      writefile(work.path / "run.dat", *r.dat);
      inputs.insert("run.dat");
    }
    if (r.echo) inputs.insert("run.def");
    const outcome o = runprog(work.path, cap.path, {});
    EXPECT_EQ(o.status, 1) << r.what;
    EXPECT_TRUE(oneline(o.err)) << r.what << ": " << o.err;
    EXPECT_EQ(o.err.rfind("zelmoran: " + r.named, 0), 0u) << r.what << ": " << o.err;
    for (const std::string& part : r.says)
      EXPECT_NE(o.err.find(part), std::string::npos)
          << r.what << ": no '" << part << "' in " << o.err;
    EXPECT_EQ(listing(work.path), inputs) << r.what;
  }
}

// A data warning is printed as soon as the data are read, before a refusal that comes after it:
// the warning may be what explains the refusal.
TEST(Program, DataWarningsComeBeforeLaterRefusals) {
  struct row {
    const char* what;
    std::string dat;
    std::string refusal;  // the start of the last line
  };
  const std::string beyond =
      "run.dat: 1 line holds values beyond nvar = 4, which are ignored (the first: line 1, record 1)";
  const row rows[] = {
      {"constant outcome", "1 0.5 1 2.0 9\n1 0.7 1 2.0\n2 0.1 0 2.0\n2 0.3 0 2.0\n",
       "run.dat: the outcome Y does not vary"},
      {"one subject", "1 0.5 1 2.0 9\n1 0.7 1 2.5\n1 0.1 0 2.0\n1 0.3 0 2.5\n",
       "run.dat: the data hold one subject"},
  };
  for (const row& r : rows) {
    tempdir work, cap;
    writefile(work.path / "zelmoran.def", definition("rep.out"));
    writefile(work.path / "run.dat", r.dat);
    const outcome o = runprog(work.path, cap.path, {});
    EXPECT_EQ(o.status, 1) << r.what;
    const std::string first = "zelmoran: warning: " + beyond + "\n";
    ASSERT_EQ(o.err.rfind(first, 0), 0u) << r.what << ": " << o.err;
    const std::string rest = o.err.substr(first.size());
    EXPECT_TRUE(oneline(rest)) << r.what << ": " << o.err;
    EXPECT_EQ(rest.rfind("zelmoran: " + r.refusal, 0), 0u) << r.what << ": " << o.err;
  }
}

// Input that must run: the program succeeds, leaves the report and every result file, and, where
// the extra input is to be ignored, leaves exactly what the plain run leaves. A warning is one
// line on stderr and the same line as a note in the report after the descriptives.
TEST(Program, Accepted) {
  struct row {
    const char* what;
    std::string def, dat;
    bool plain;           // the outputs equal those of the plain run (the report but for its note)
    std::string warning;  // the one warning expected, "" for none
    int status = 0;       // 3: finished, with a status line per model on stderr
  };
  const std::string good = definition("rep.out");
  std::string extra = data();  // its first line with two more values, not numbers
  extra.insert(extra.find('\n'), " nan abc");
  std::string unsorted = data();  // subject 1 comes back after subject 2
  std::string again(1, '\n');
  again.append(unsorted, 0, unsorted.find('\n'));
  unsorted.insert(unsorted.find("\n3 "), again);
  std::string crlfdef;
  for (const char c : good) crlfdef += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const auto cronly = [](std::string t) {
    for (char& c : t)
      if (c == '\n') c = '\r';
    return t;
  };
  const std::string bom = "\xEF\xBB\xBF";
  const std::vector<row> rows{
      {"plain run", good, data(), true, ""},
      {"record cut short at the end", good, data() + "41 1.5 1\n", true,
       "run.dat, record 241, line 241: the file ends after 3 of the nvar = 4 values of this "
       "record, which is dropped"},
      {"record cut short without a line end", good, data() + "41 1.5", true,
       "run.dat, record 241, line 241: the file ends after 2 of the nvar = 4 values of this "
       "record, which is dropped"},
      {"record cut short over two lines", good, data() + "41\n1.5 1\n", true,
       "run.dat, record 241, lines 241-242: the file ends after 3 of the nvar = 4 values of this "
       "record, which is dropped"},
      {"definition file with CRLF line ends", crlfdef, data(), true, ""},
      {"lines after the last group that do not start the random-effect groups",
       good + "\n\nnotes on the run\nRANDOM 1 0\n2\nX\n", data(), true, ""},
      {"a last line with the keyword in other words", good + "random slopes later\n", data(), true, ""},
      {"CR line ends, byte-order marks", bom + cronly(good), bom + cronly(data()), true, ""},
      {"values after the nvar-th ignored", good, extra, true,
       "run.dat: 1 line holds values beyond nvar = 4, which are ignored (the first: line 1, "
       "record 1)"},
      {"unsorted identifiers", good, unsorted, false,
       "run.dat, record 13, line 13: identifier 1 appears again after other identifiers and "
       "starts a new subject (1 subject reuses an identifier); the data should be sorted by "
       "subject"},
      {"miss = 9", definition("rep.out", "4 1 1 1 0 0 0 0.0001 5 1 100 9 0 0"), data(), false,
       "miss = 9 is neither 0 nor 1: no missing-value codes are read and no record is dropped"},
      // one point at zero: the BS variance does not enter the likelihood
      {"nq = 1 without adaptive quadrature",
       definition("rep.out", "4 1 1 1 0 0 0 0.0001 1 0 100 0 0 0"), data(), false, "", 3},
  };
  std::set<std::string> want{"zelmoran.def", "run.dat", "run.def", "rep.out"};
  want.insert(resultfiles.begin(), resultfiles.end());
  std::vector<std::string> outputs{"run.def", "rep.out"};
  outputs.insert(outputs.end(), resultfiles.begin(), resultfiles.end());
  std::vector<std::string> plain;  // the outputs of the first row
  for (const row& r : rows) {
    tempdir work, cap;
    writefile(work.path / "zelmoran.def", r.def);
    writefile(work.path / "run.dat", r.dat);
    const outcome o = runprog(work.path, cap.path, {});
    EXPECT_EQ(o.status, r.status) << r.what << ": " << o.err;
    if (r.status == 0)
      EXPECT_EQ(o.err, r.warning.empty() ? "" : "zelmoran: warning: " + r.warning + "\n") << r.what;
    else
      EXPECT_EQ(o.err, "zelmoran: model 1 (no scale parameters): information matrix not positive definite "
                       "(standard error NaN where the sampling variance is not positive)\n"
                       "zelmoran: model 2 (WS variance covariates): information matrix not positive "
                       "definite (standard error NaN where the sampling variance is not positive)\n"
                       "zelmoran: model 3 (random scale): information matrix not positive definite "
                       "(standard error NaN where the sampling variance is not positive)\n")
          << r.what;
    EXPECT_EQ(listing(work.path), want) << r.what;
    std::vector<std::string> got;
    for (const std::string& name : outputs) got.push_back(readfile(work.path / name));
    const std::string note = " NOTE: " + r.warning + "\n\n";
    const std::size_t at = got[1].find(note + "---------------\nStarting Values");
    EXPECT_EQ(at != std::string::npos, !r.warning.empty()) << r.what;
    if (plain.empty()) plain = got;
    if (!r.plain) continue;
    if (at != std::string::npos) got[1].erase(at, note.size());
    for (std::size_t k = 0; k < outputs.size(); ++k)
      EXPECT_EQ(got[k], plain[k]) << r.what << ": " << outputs[k];
  }
}

// Subjects with a random intercept and a random slope on t (column 2), correlated, and a random
// scale: id, t, g, y per record.
std::string slopedata(int subjects = 80, int records = 15) {
  std::string d;
  unsigned st = 271828u;
  auto uni = [&st] {
    st = st * 1664525u + 1013904223u;
    return (st + 0.5) / 4294967296.0;
  };
  auto normal = [&] { return std::sqrt(-2.0 * std::log(uni())) * std::cos(6.283185307179586 * uni()); };
  for (int i = 1; i <= subjects; ++i) {
    const double g = i % 2, t1 = normal(), t2 = normal(), om = normal();
    const double b1 = t1, b2 = 0.8 * (0.3 * t1 + std::sqrt(1 - 0.09) * t2);
    for (int j = 0; j < records; ++j) {
      const double t = j / 5.0;
      const double e = std::exp(0.5 * (-1.0 + 0.3 * t + 0.5 * om)) * normal();
      const double y = 1.0 + 0.5 * t + 0.4 * g + b1 + b2 * t + e;
      d += std::to_string(i) + " " + std::to_string(t) + " " + std::to_string(g) + " " + std::to_string(y) + "\n";
    }
  }
  return d;
}

// The lines of text.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A random intercept and slope: every model converges, the report holds the random-effect block
// of each model and the first half the settings and the slope's descriptives; EST, VAR and RE2
// hold each model's blocks in the layout of the several-effect model; the echo reads back. With
// the intercept alone the outputs are those of the file without the groups (but for the echo);
// on one thread they are those of two.
TEST(Program, RandomSlope) {
  const std::string groups5 = "4 1 1 1 0 0 0 0.0001 7 1 100 0 0 1";
  const std::string body = "1 4\n2\n3\n2\nY\nT\nG\nT\n";
  tempdir work, cap;
  writefile(work.path / "zelmoran.def", definition("rep.out", groups5, body + "RANDOM 1 0\n2\nT\n"));
  writefile(work.path / "run.dat", slopedata());
  const outcome o = runprog(work.path, cap.path, {"--threads", "2"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");

  const std::vector<std::string> rep = lines(readfile(work.path / "rep.out"));
  const auto has = [&](const std::string& l) { return std::find(rep.begin(), rep.end(), l) != rep.end(); };
  EXPECT_TRUE(has(" RANDOM EFFECTS =    2 (location effects: the intercept unless znint = 1, then the columns below)"));
  EXPECT_TRUE(has(" Random effect covariates"));
  EXPECT_TRUE(has(" Computed by the fit of the random effects model (least squares, then an EM for the"));
  int blocks = 0;
  for (std::size_t k = 0; k < rep.size(); ++k) {
    if (rep[k].rfind(" RANDOM EFFECTS (", 0) != 0) continue;
    ++blocks;
    ASSERT_LT(k + 5, rep.size());
    EXPECT_EQ(rep[k + 3].substr(0, 20), " Intercpt           ");
    EXPECT_EQ(rep[k + 4].substr(0, 20), " T                  ");
    EXPECT_EQ(rep[k + 5].substr(0, 20), " Intercpt  T        ");
    // the slope's SD near 0.8 and the correlation near 0.3 (drawn with), within a wide margin
    const double sd2 = std::stod(rep[k + 4].substr(24, 12)), cor = std::stod(rep[k + 5].substr(24, 12));
    EXPECT_GT(sd2, 0.5);
    EXPECT_LT(sd2, 1.1);
    EXPECT_GT(cor, -0.2);
    EXPECT_LT(cor, 0.7);
  }
  EXPECT_EQ(blocks, 3);
  for (const std::string& l : rep) EXPECT_EQ(l.find("NaN"), std::string::npos) << l;

  // EST: per model the first record (31 columns), then F15.8 fields: every estimate, then every SE.
  const int npars[3] = {7, 8, 11};  // beta 2, alpha 2 + 1, eta 1, tau 1 or 2, scale 2 + 1
  std::vector<std::size_t> values;
  for (const std::string& l : lines(readfile(work.path / "ZELMORAN.EST"))) {
    if (l.size() == 31) {
      values.push_back(0);
      continue;
    }
    ASSERT_FALSE(values.empty());
    ASSERT_EQ(l.size() % 15, 0u) << l;
    values.back() += l.size() / 15;
  }
  ASSERT_EQ(values.size(), 3u);
  for (int m = 0; m < 3; ++m) EXPECT_EQ(values[m], 2u * npars[m]) << "model " << m + 1;
  // VAR: per model a title and npar rows of 1X, 6F13.7 (two lines each beyond six parameters).
  std::vector<int> rows;
  for (const std::string& l : lines(readfile(work.path / "ZELMORAN.VAR"))) {
    if (l.rfind("Model", 0) == 0)
      rows.push_back(0);
    else
      ++rows.back();
  }
  ASSERT_EQ(rows.size(), 3u);
  for (int m = 0; m < 3; ++m) EXPECT_EQ(rows[m], npars[m] * ((npars[m] + 5) / 6)) << "model " << m + 1;
  // RE2: models 1, 2 the two location effects (3 covariance values), model 3 with omega (6).
  const std::vector<std::string> re2 = lines(readfile(work.path / "ZELMORAN.RE2"));
  ASSERT_EQ(re2.size(), 3u * (1 + 2 * 80));
  for (int m = 0; m < 3; ++m) {
    const std::size_t at = static_cast<std::size_t>(m) * 161, neb = m < 2 ? 2 : 3;
    EXPECT_EQ(re2[at], "ID, nobs, EB mean vector, EB variance-covariance");
    for (std::size_t i = 0; i < 80; ++i) {
      EXPECT_EQ(re2[at + 1 + 2 * i].size(), 24 + 15 * neb);
      EXPECT_EQ(std::stoi(re2[at + 1 + 2 * i].substr(0, 12)), static_cast<int>(i) + 1);
      EXPECT_EQ(re2[at + 2 + 2 * i].size(), 24 + 15 * neb * (neb + 1) / 2);
    }
  }
  EXPECT_EQ(lines(readfile(work.path / "ZELMORAN.RE1")).size(), 3u * (1 + 80 * 15));
  const std::string echo = readfile(work.path / "run.def");
  EXPECT_NE(echo.find("\nRANDOM 1 0 0\n 2\nT       \n"), std::string::npos) << echo;

  // The intercept alone, stated or not.
  std::map<std::string, std::string> files[2];
  for (int k = 0; k < 2; ++k) {
    tempdir one, cap1;
    writefile(one.path / "zelmoran.def", definition("rep.out", groups5, body + (k == 1 ? "RANDOM 0 0\n" : "")));
    writefile(one.path / "run.dat", slopedata());
    ASSERT_EQ(runprog(one.path, cap1.path, {}).status, 0);
    for (const std::string& n : listing(one.path))
      if (n != "run.def" && n != "zelmoran.def") files[k][n] = readfile(one.path / n);
  }
  EXPECT_EQ(files[0].size(), 7u);
  EXPECT_TRUE(files[0] == files[1]);

  // On one thread (the first run had two), every file the same.
  tempdir single, cap1;
  for (const char* n : {"zelmoran.def", "run.dat"}) fs::copy_file(work.path / n, single.path / n);
  ASSERT_EQ(runprog(single.path, cap1.path, {"--threads", "1"}).status, 0);
  EXPECT_EQ(listing(single.path), listing(work.path));
  for (const std::string& n : listing(work.path)) EXPECT_EQ(readfile(single.path / n), readfile(work.path / n)) << n;
}

// The program's estimates and standard errors of a random slope are those of the several-effect
// fit called directly on the same design (intercepts first, t the slope's column), to the
// printed digits: the columns reach the fit as the definition file names them.
TEST(Program, RandomSlopeAsTheFitGivesIt) {
  tempdir work, cap;
  writefile(work.path / "zelmoran.def",
            definition("rep.out", "4 1 1 1 0 0 0 0.0001 7 1 100 0 0 1", "1 4\n2\n3\n2\nY\nT\nG\nT\nRANDOM 1 0\n2\nT\n"));
  const std::string text = slopedata();
  writefile(work.path / "run.dat", text);
  ASSERT_EQ(runprog(work.path, cap.path, {}).status, 0);
  std::vector<std::vector<double>> printed;
  for (const std::string& l : lines(readfile(work.path / "ZELMORAN.EST"))) {
    if (l.size() == 31) {
      printed.emplace_back();
      continue;
    }
    for (std::size_t k = 0; k + 15 <= l.size(); k += 15) printed.back().push_back(std::stod(l.substr(k, 15)));
  }

  // The design by hand: id, t, g, y per record.
  std::vector<double> t, g, y;
  std::vector<int> ids, counts;
  std::istringstream in(text);
  for (double id, a, b, c; in >> id >> a >> b >> c;) {
    if (ids.empty() || ids.back() != static_cast<int>(id)) ids.push_back(static_cast<int>(id)), counts.push_back(0);
    ++counts.back();
    t.push_back(a), g.push_back(b), y.push_back(c);
  }
  const std::size_t n = y.size();
  const auto withone = [n](const std::vector<double>& v) {
    std::vector<double> m(n, 1.0);
    m.insert(m.end(), v.begin(), v.end());
    return m;
  };
  const std::vector<double> x = withone(t), u = withone(g), w = withone(t), z = withone(t);
  std::vector<int> idni(ids);
  idni.insert(idni.end(), counts.begin(), counts.end());
  const zelmoran::severalinput sin{
      .design = {idni, y, x, u, w, static_cast<int>(n), static_cast<int>(ids.size()), 2, 2, 2, z, 2}, .labels = {}};
  struct capture final : zelmoran::engineout {
    std::vector<std::vector<double>> params, se;
    void header(int) override {}
    void pass(const zelmoran::passline&) override {}
    void model(const zelmoran::modelfit& f) override {
      params.emplace_back(f.params.begin(), f.params.end());
      se.emplace_back(f.se.begin(), f.se.end());
    }
  } out;
  const zelmoran::fitsettings set{.conv = 1e-4, .nq = 7, .aquad = 1, .maxit = 100, .ncov = 1, .quadcheck = true};
  zelmoran::fitseveral(sin, set, out);
  ASSERT_EQ(out.params.size(), printed.size());
  for (std::size_t m = 0; m < printed.size(); ++m) {
    SCOPED_TRACE("model " + std::to_string(m + 1));
    std::vector<double> want(out.params[m]);
    want.insert(want.end(), out.se[m].begin(), out.se[m].end());
    ASSERT_EQ(printed[m].size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(printed[m][k], want[k], 5.1e-9) << k;
  }
}

// An allocation that fails ends the run with the one message and a failure status. The data
// arrays of 600000 records (seven columns of doubles, 33.6 MB) alone exceed the 32 MB address
// space the run gets, while the program starts in about 6 MB: an allocation fails by the time the
// data are in memory, before any estimation. AddressSanitizer reserves far more address space
// than the cap, so the test cannot run under it.
TEST(Program, OutOfMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer cannot run under a capped address space";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "AddressSanitizer cannot run under a capped address space";
#endif
#endif
  tempdir work, cap;
  writefile(work.path / "zelmoran.def", definition("rep.out"));
  {
    std::FILE* f = std::fopen((work.path / "run.dat").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    char line[64];
    for (int i = 0; i < 600000; ++i) {
      const int id = i / 6 + 1, g = id % 2;
      const double x = (i % 97) * 0.04;
      const int n = std::snprintf(line, sizeof line, "%d %.2f %d %.3f\n", id, x, g,
                                  1.0 + 0.5 * x + g + (i % 13) * 0.05);
      std::fwrite(line, 1, static_cast<std::size_t>(n), f);
    }
    ASSERT_EQ(std::fclose(f), 0);
  }
  runopts capped;
  capped.aslimit = rlim_t{32} << 20;
  const outcome o = runprog(work.path, cap.path, {}, capped);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "zelmoran: Allocation would exceed memory limit\n");
}

// Data that cannot give a regular fit: the run finishes and writes every file, each model that
// did not converge has its NOTE line in the report and its line on stderr, the exit status is 3,
// and no standard error is printed as 0 (which would give z = Infinity and p = 0).
TEST(Program, Degenerate) {
  struct row {
    const char* what;
    std::string def;
    std::function<std::string(int id, double x, double g, double y)> record;
  };
  const auto plain = [](int id, double x, double g, double y) {
    return std::to_string(id) + " " + std::to_string(x) + " " + std::to_string(g) + " " + std::to_string(y);
  };
  const std::vector<row> rows{
      {"outcome constant within subjects", definition("rep.out"),
       [&](int id, double x, double g, double) { return plain(id, x, g, 0.5 * id); }},
  };
  std::set<std::string> want{"zelmoran.def", "run.dat", "run.def", "rep.out"};
  want.insert(resultfiles.begin(), resultfiles.end());
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    std::string dat;
    std::istringstream in(data());
    int id;
    double x, g, y;
    while (in >> id >> x >> g >> y) dat += r.record(id, x, g, y) + "\n";
    tempdir work, cap;
    writefile(work.path / "zelmoran.def", r.def);
    writefile(work.path / "run.dat", dat);
    const outcome o = runprog(work.path, cap.path, {});
    EXPECT_EQ(o.status, 3) << o.err;
    EXPECT_EQ(listing(work.path), want);
    const std::string report = readfile(work.path / "rep.out");
    std::istringstream lines(report);
    std::string line, notes;
    while (std::getline(lines, line)) {
      if (line.rfind(" NOTE: model ", 0) == 0) notes += "zelmoran: " + line.substr(7) + "\n";
      // parameter rows: 1X, A8, four 5X, F12.5 fields
      if (line.size() == 77 && line.compare(9, 5, "     ") == 0 && line.find("Estimate") == std::string::npos &&
          line.find("----") == std::string::npos) {
        const std::string se = line.substr(31, 12);
        EXPECT_NE(se.find_first_not_of(" -0."), std::string::npos) << "a zero standard error: " << line;
      }
    }
    EXPECT_FALSE(notes.empty());
    EXPECT_EQ(o.err, notes);
  }
}

// 10 subjects of 6 observations in which the subjects of group G = 1 share one mean: the BS
// variance coefficient of G runs off toward minus infinity, in boundary.dat far enough for the
// BS variance to reach 0, in boundary_se.dat with a standard error far beyond any plausible
// value; without its first subject the note names a later subject's observation. A model that
// converges there is at a boundary (exit 4, a NOTE saying what to try); when model 3 does not
// converge within maxit, 3 wins.
TEST(Program, Boundary) {
  const std::string atzero = "converged at a boundary: the BS variance at observation 1 (subject 1) is ",
                    later = "converged at a boundary: the BS variance at observation 7 (subject 3) is ",
                    hugese = "converged at a boundary: BS variance model column 2: standard error x column SD = ";
  struct row {
    const char* data;
    int skip;  // records left out at the start (6: the first subject)
    int maxit, status;
    std::vector<std::string> says;  // per model: part of its NOTE line, "" for none
  };
  const std::vector<row> rows{
      // model 1 stops where the coefficient's standard error has run off, before the BS variance
      // reaches 1e-8 of the WS variance
      {"boundary.dat", 0, 200, 4, {hugese, atzero, atzero}},
      // model 3 ends its 20 passes at a point that is not a maximum
      {"boundary_se.dat", 0, 20, 3, {"", hugese, "information matrix not positive definite"}},
      {"boundary.dat", 6, 200, 4, {hugese, later, later}},
      // and with every pass it may take, model 3 ends where that coefficient has run off so far that
      // its information is singular to rounding: a failure, not a boundary
      {"boundary_se.dat", 0, 200, 3, {"", hugese, "information matrix not positive definite"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.data) + ", from record " + std::to_string(r.skip + 1) + ", maxit " +
                 std::to_string(r.maxit));
    tempdir work, cap;
    writefile(work.path / "zelmoran.def",
              definition("rep.out", "4 1 1 1 0 0 0 0.00001 11 1 " + std::to_string(r.maxit) + " 0 0 1"));
    std::string dat = readfile(fs::path(ZELMORAN_TESTDATA) / r.data);
    for (int k = 0; k < r.skip; ++k) dat.erase(0, dat.find('\n') + 1);
    writefile(work.path / "run.dat", dat);
    const outcome o = runprog(work.path, cap.path, {});
    EXPECT_EQ(o.status, r.status) << o.err;
    for (const std::string& f : resultfiles) EXPECT_TRUE(fs::exists(work.path / f)) << f;
    // One stderr line per noted model, its NOTE line in the report, also in the log.
    std::istringstream lines(readfile(work.path / "rep.out"));
    const std::string its = readfile(work.path / "ZELMORAN.ITS");
    std::vector<std::string> notes(3);
    std::string err;
    for (std::string line; std::getline(lines, line);)
      if (line.rfind(" NOTE: model ", 0) == 0) {
        const std::size_t k = static_cast<std::size_t>(line[13] - '1');
        ASSERT_LT(k, 3u) << line;
        notes[k] = line.substr(7);
        err += "zelmoran: " + notes[k] + "\n";
        EXPECT_NE(its.find(line + "\n"), std::string::npos) << line;
      }
    EXPECT_EQ(o.err, err);
    for (std::size_t k = 0; k < 3; ++k) {
      SCOPED_TRACE("model " + std::to_string(k + 1));
      if (r.says[k].empty()) {
        EXPECT_EQ(notes[k], "");
        continue;
      }
      EXPECT_NE(notes[k].find(r.says[k]), std::string::npos) << notes[k];
      const bool atboundary = r.says[k].rfind("converged at a boundary", 0) == 0;
      EXPECT_EQ(notes[k].find("; what to try: the data do not support a variance parameter") != std::string::npos,
                atboundary)
          << notes[k];
    }
  }
}

// The report name is used as it stands: blanks and shell metacharacters make a file of that
// name, a path leads into a folder; the report is the first half followed by the second, and no
// half or temporary file is left.
TEST(Program, Join) {
  const plain& k = plainrun();
  ASSERT_EQ(k.run.status, 0) << k.run.err;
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
    EXPECT_EQ(readfile(work.path / name), reportnamed(name)) << name;
  }
}

// A report that cannot be written: the run ends before it writes anything, the message names
// the file, nothing is left but the inputs.
TEST(Program, UnwritableReport) {
  tempdir work, cap;
  writefile(work.path / "zelmoran.def", definition("nodir/out.txt"));
  writefile(work.path / "run.dat", data());
  const outcome o = runprog(work.path, cap.path, {});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "zelmoran: nodir/out.txt: the report file cannot be created (No such file or "
            "directory)\n");
  EXPECT_EQ(listing(work.path), (std::set<std::string>{"zelmoran.def", "run.dat"}));
}

// Everything below root by relative path: a file's bytes, a link's target, or what else it is.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> m;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::file_status st = it->symlink_status();
    std::string& what = m[it->path().lexically_relative(root).string()];
    if (fs::is_symlink(st))
      what = "link to " + fs::read_symlink(it->path()).string();
    else if (fs::is_regular_file(st))
      what = "file " + readfile(it->path());
    else if (fs::is_directory(st))
      what = "folder";
    else if (fs::is_fifo(st))
      what = "FIFO";
    else if (fs::is_socket(st))
      what = "socket";
    else
      what = "other";
  }
  return m;
}

// The folder as a good earlier run left it: its definition, its data and every file it wrote.
void earlier(const fs::path& work) {
  for (const auto& [name, text] : plainrun().files) writefile(work / name, text);
}

// A definition of the plain run with other file names (lines 3-5).
std::string defwith(const std::string& dat, const std::string& out, const std::string& echo) {
  return "Run test\n\n" + dat + "\n" + out + "\n" + echo + "\n" +
         "4 1 1 1 0 0 0 0.0001 5 1 100 0 0 0\n1 4\n2\n3\n2\nY\nX\nG\nX\n";
}

void relink(const fs::path& name, const fs::path& target) {
  fs::remove(name);
  fs::create_symlink(target, name);
}

// A UNIX socket bound to path (the file stays when the socket is closed).
void socketat(const fs::path& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << path;
  close(fd);
}

// Files the run must refuse, in a folder that holds the files of a good earlier run: one line
// naming the problem, status 1, and every path of the folder as it was, byte for byte (only the
// echo file may be written again when the refusal comes from the data file). No file outside the
// folder is touched either.
TEST(Program, RefusedFiles) {
  struct row {
    const char* what;
    std::optional<std::string> def;  // the definition file; none: the earlier one
    std::function<void(const fs::path&)> setup;
    std::string says;   // the message after "zelmoran: " starts so
    bool echo = false;  // the echo file is written before the refusal
  };
  const auto none = [](const fs::path&) {};
  const std::string line3 = "zelmoran.def, line 3: ", line4 = "zelmoran.def, line 4: ",
                    line5 = "zelmoran.def, line 5: ";
  std::vector<row> rows;
  for (const std::string& r : resultfiles)
    rows.push_back({"data file named like a result file", defwith(r, "rep.out", "run.def"),
                    [r](const fs::path& w) { writefile(w / r, data()); },
                    line3 + "filedat \"" + r + "\" and the result file " + r +
                        " are the same file; each must be a file of its own"});
  const std::vector<row> more{
      {"report named like the definition file", defwith("run.dat", "zelmoran.def", "run.def"), none,
       line4 + "the definition file and fileout \"zelmoran.def\" are the same file"},
      {"report named like a result file", defwith("run.dat", "ZELMORAN.VAR", "run.def"), none,
       line4 + "fileout \"ZELMORAN.VAR\" and the result file ZELMORAN.VAR are the same file"},
      {"report named like the echo file", defwith("run.dat", "same.txt", "same.txt"), none,
       line5 + "fileout \"same.txt\" and filedef \"same.txt\" are the same file"},
      {"echo named like the definition file", defwith("run.dat", "rep.out", "zelmoran.def"), none,
       line5 + "the definition file and filedef \"zelmoran.def\" are the same file"},
      {"echo named like a result file, by another path",
       defwith("run.dat", "rep.out", "./ZELMORAN.RE1"), none,
       line5 + "filedef \"./ZELMORAN.RE1\" and the result file ZELMORAN.RE1 are the same file"},
      {"data file named like the definition file", defwith("zelmoran.def", "rep.out", "run.def"),
       none, line3 + "the definition file and filedat \"zelmoran.def\" are the same file"},
      {"result file a symbolic link to the data file", std::nullopt,
       [](const fs::path& w) { relink(w / "ZELMORAN.EST", "run.dat"); },
       line3 + "filedat \"run.dat\" and the result file ZELMORAN.EST are the same file"},
      {"result file a hard link to the data file", std::nullopt,
       [](const fs::path& w) {
         fs::remove(w / "ZELMORAN.RE2");
         fs::create_hard_link(w / "run.dat", w / "ZELMORAN.RE2");
       },
       line3 + "filedat \"run.dat\" and the result file ZELMORAN.RE2 are the same file"},
      {"report a symbolic link to the data file", std::nullopt,
       [](const fs::path& w) { relink(w / "rep.out", "run.dat"); },
       line4 + "fileout \"rep.out\" names the data file"},
      {"report a full device", defwith("run.dat", "/dev/full", "run.def"), none,
       line4 + "fileout \"/dev/full\" is a character device, not a regular file; it is not "
               "replaced"},
      {"result file a folder", std::nullopt,
       [](const fs::path& w) {
         fs::remove(w / "ZELMORAN.EST");
         fs::create_directory(w / "ZELMORAN.EST");
       },
       "zelmoran.def: the result file ZELMORAN.EST is a directory, not a regular file; it is "
       "not replaced"},
      {"report a folder", defwith("run.dat", "sub", "run.def"),
       [](const fs::path& w) { fs::create_directory(w / "sub"); },
       line4 + "fileout \"sub\" is a directory, not a regular file; it is not replaced"},
      {"report in a folder that does not exist", defwith("run.dat", "nodir/out.txt", "run.def"),
       none, "nodir/out.txt: the report file cannot be created (No such file or directory)"},
      {"data file a FIFO", defwith("fifo.dat", "rep.out", "run.def"),
       [](const fs::path& w) { mkfifo((w / "fifo.dat").c_str(), 0644); },
       "fifo.dat: the data file cannot be opened (a FIFO, not a regular file)", true},
      {"data file /dev/zero", defwith("/dev/zero", "rep.out", "run.def"), none,
       "/dev/zero: the data file cannot be opened (a character device, not a regular file)",
       true},
      {"data file a link to /dev/zero", defwith("zero.dat", "rep.out", "run.def"),
       [](const fs::path& w) { fs::create_symlink("/dev/zero", w / "zero.dat"); },
       "zero.dat: the data file cannot be opened (a character device, not a regular file)",
       true},
      {"data file a folder", defwith("dir.dat", "rep.out", "run.def"),
       [](const fs::path& w) { fs::create_directory(w / "dir.dat"); },
       "dir.dat: the data file cannot be opened (a directory, not a regular file)", true},
      {"data file a socket", defwith("sock.dat", "rep.out", "run.def"),
       [](const fs::path& w) { socketat(w / "sock.dat"); },
       "sock.dat: the data file cannot be opened (a socket, not a regular file)", true},
      {"definition file a FIFO", std::nullopt,
       [](const fs::path& w) {
         fs::remove(w / "zelmoran.def");
         mkfifo((w / "zelmoran.def").c_str(), 0644);
       },
       "zelmoran.def: the definition file cannot be opened (a FIFO, not a regular file)"},
      {"definition file a link to /dev/zero", std::nullopt,
       [](const fs::path& w) { relink(w / "zelmoran.def", "/dev/zero"); },
       "zelmoran.def: the definition file cannot be opened (a character device, not a regular "
       "file)"},
      {"data file name longer than 80 characters, a file with the cut name present",
       defwith(std::string(80, 'd') + ".dat", "rep.out", "run.def"),
       [](const fs::path& w) {
         writefile(w / std::string(80, 'd'), data());
         writefile(w / (std::string(80, 'd') + ".dat"), data());
       },
       line3 + "filedat, the data file name: file name longer than 80 characters (84)"},
      {"carriage return inside a name", defwith("run\r.dat", "rep.out", "run.def"), none,
       line3 + "filedat, the data file name: a control character (code 13) in column 4"},
      {"carriage return inside a label", "Run test\n\nrun.dat\nrep.out\nrun.def\n"
       "4 1 1 1 0 0 0 0.0001 5 1 100 0 0 0\n1 4\n2\n3\n2\nY\nX\rZ\nG\nX\n", none,
       "zelmoran.def, line 12: blab: a control character (code 13) in column 2"},
      {"data that cannot be read", std::nullopt,
       [](const fs::path& w) { writefile(w / "run.dat", "1 0.5 1 abc\n"); },
       "run.dat, record 1, line 1: \"abc\" is not a number", true},
  };
  rows.insert(rows.end(), more.begin(), more.end());
  const bool full = fs::is_character_file("/dev/full");
  for (const row& r : rows) {
    tempdir work, cap;
    earlier(work.path);
    if (r.def) writefile(work.path / "zelmoran.def", *r.def);
    r.setup(work.path);
    std::map<std::string, std::string> before = snapshot(work.path);
    const outcome o = runprog(work.path, cap.path, {});
    EXPECT_EQ(o.status, 1) << r.what;
    EXPECT_TRUE(oneline(o.err)) << r.what << ": " << o.err;
    EXPECT_EQ(o.err.rfind("zelmoran: " + r.says, 0), 0u) << r.what << ": " << o.err;
    std::map<std::string, std::string> after = snapshot(work.path);
    if (r.echo) {
      EXPECT_EQ(after["run.def"].rfind("file ", 0), 0u) << r.what;
      after.erase("run.def");
      before.erase("run.def");
    }
    EXPECT_EQ(after, before) << r.what;
  }
  EXPECT_EQ(fs::is_character_file("/dev/full"), full);
}

// Runs that replace links and files that stand under the output names: the outputs become
// regular files with the results of the run, while whatever a link pointed at, and every other
// file of the folder, keeps its bytes; nothing else is left in the folder.
TEST(Program, ReplacedFiles) {
  struct row {
    const char* what;
    std::string dat, out;  // data and report names
    std::function<void(const fs::path&)> setup;
    bool fromparent = false;  // run from the folder's parent with the folder as argument
  };
  const std::vector<std::string> links{"ZELMORAN.EST", "ZELMORAN.ITS", "rep.out", "run.def"};
  const std::vector<row> rows{
      {"earlier results replaced", "run.dat", "rep.out", [](const fs::path&) {}},
      {"links under the output names", "run.dat", "rep.out",
       [&links](const fs::path& w) {
         for (std::size_t k = 0; k < links.size(); ++k) {
           writefile(w / ("keep" + std::to_string(k)), "keep " + std::to_string(k) + "\n");
           relink(w / links[k], "keep" + std::to_string(k));
         }
         relink(w / "ZELMORAN.VAR", "nowhere/var");  // a link that leads nowhere
       }},
      {"data file and report named like the old report halves", "ZELMORAN1.OUT", "ZELMORAN2.OUT",
       [](const fs::path& w) { fs::rename(w / "run.dat", w / "ZELMORAN1.OUT"); }},
      {"the folder given as the argument", "run.dat", "rep.out", [](const fs::path&) {}, true},
  };
  const plain& k = plainrun();
  for (const row& r : rows) {
    tempdir work, cap;
    earlier(work.path);
    writefile(work.path / "zelmoran.def", defwith(r.dat, r.out, "run.def"));
    r.setup(work.path);
    const std::map<std::string, std::string> before = snapshot(work.path);
    const outcome o =
        r.fromparent ? runprog(work.path.parent_path(), cap.path, {work.path.filename().string()})
                     : runprog(work.path, cap.path, {});
    EXPECT_EQ(o.status, 0) << r.what << ": " << o.err;
    EXPECT_EQ(o.err, "") << r.what;
    std::map<std::string, std::string> after = snapshot(work.path);
    // The report names the data file in line 10 and itself in line 11.
    std::string report = reportnamed(r.out);
    std::string oldline(" run.dat"), newline(1, ' ');
    oldline.resize(81, ' ');
    newline.append(r.dat).resize(81, ' ');
    report.replace(report.find(oldline), oldline.size(), newline);
    EXPECT_EQ(after[r.out], "file " + report) << r.what;
    for (const std::string& n : resultfiles)
      EXPECT_EQ(after[n], "file " + k.files.at(n)) << r.what << ": " << n;
    EXPECT_EQ(after["run.def"].rfind("file ", 0), 0u) << r.what;
    std::map<std::string, std::string> rest = before;
    for (const std::string& n : {r.out, std::string("run.def")}) rest.erase(n), after.erase(n);
    for (const std::string& n : resultfiles) rest.erase(n), after.erase(n);
    rest.erase("rep.out");  // the earlier report under another name stays
    after.erase("rep.out");
    if (r.out != "rep.out") {
      EXPECT_EQ(snapshot(work.path)["rep.out"], before.at("rep.out")) << r.what;
    }
    EXPECT_EQ(after, rest) << r.what;
  }
}

// A definition whose model 3 runs for seconds: 1500 subjects of 8 records, 31 x 31 points.
std::string slowdef() { return definition("rep.out", "4 1 1 1 0 0 0 0.0001 31 1 100 0 0 0"); }

// A signal during model 3 of a run that follows a good one, or as model 2 starts (while model 1's
// result blocks are being written by their own thread): the run ends by the signal, says so in
// one line, and removes its unfinished files; the earlier report and result files keep their
// bytes. The log is the new one, written line by line up to the signal; the echo file is new.
TEST(Program, Interrupted) {
  const std::string big = data(1500, 8);
  struct row {
    int sig;
    const char* model;  // the signal is sent when this header is on the screen (model 3: at its
                        // first iteration)
  };
  const std::vector<row> rows{{SIGINT, "Model WITH RANDOM Scale"},
                              {SIGTERM, "Model WITH RANDOM Scale"},
                              {SIGHUP, "Model WITH RANDOM Scale"},
                              {SIGINT, "Model WITH Scale Parameters"},
                              {SIGTERM, "Model WITH Scale Parameters"}};
  for (const auto& [sig, model] : rows) {
    SCOPED_TRACE(std::string(strsignal(sig)) + " after " + model);
    const bool atheader = std::string(model) != "Model WITH RANDOM Scale";
    tempdir work, cap;
    earlier(work.path);
    writefile(work.path / "zelmoran.def", slowdef());
    writefile(work.path / "run.dat", big);
    std::map<std::string, std::string> before = snapshot(work.path);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string errname = (cap.path / "stderr").string();
    const pid_t pid = fork();
    if (pid == 0) {
      const int e = open(errname.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (e < 0 || chdir(work.path.c_str()) != 0 || dup2(fds[1], 1) < 0 || dup2(e, 2) < 0)
        _exit(127);
      close(fds[0]);
      // A test started under nohup passes on an ignored SIGHUP; the run must see each signal.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      for (const int k : {SIGINT, SIGTERM, SIGHUP}) signal(k, SIG_DFL);
      alarm(120);
      char bin[] = ZELMORAN_BIN;
      char* argv[] = {bin, nullptr};
      execv(bin, argv);
      _exit(127);
    }
    close(fds[1]);
    // Reads the screen up to the row's point, then sends the signal.
    std::string screen, line;
    bool inmodel = false, sent = false;
    char c;
    while (read(fds[0], &c, 1) == 1) {
      screen += c;
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line.find(model) != std::string::npos) inmodel = true;
      if (inmodel && !sent && (atheader || line.find("Iteration") != std::string::npos)) {
        kill(pid, sig);
        sent = true;
      }
      line.clear();
    }
    close(fds[0]);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(sent) << screen;
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig) << "status " << st;
    EXPECT_EQ(readfile(errname), std::string("zelmoran: interrupted by SIG") + sigabbrev_np(sig) +
                                     "; the unfinished files are removed, the earlier results "
                                     "are left as they were\n");
    std::map<std::string, std::string> after = snapshot(work.path);
    // (the log gets a header after the screen)
    EXPECT_NE(after["ZELMORAN.ITS"].find(atheader ? "Model without Scale Parameters" : model), std::string::npos);
    for (const char* n : {"ZELMORAN.ITS", "run.def"}) after.erase(n), before.erase(n);
    EXPECT_EQ(after, before);
  }
}

// A run after a good one that cannot write its files, in a folder under opt: one line naming the
// file and reason, status 1, the earlier report and result files byte for byte, no file left
// behind (the log may be the new one).
void failedwrites(const fs::path& work, const runopts& opt, const std::string& reason) {
  tempdir input, cap;
  earlier(work);
  writefile(input.path / "big.dat", data(1500, 8));  // outside the folder under test
  std::string def = definition("rep.out");
  def.replace(def.find("run.dat"), 7, (input.path / "big.dat").string());
  writefile(work / "zelmoran.def", def);
  std::map<std::string, std::string> before = snapshot(work);
  const outcome o = runprog(work, cap.path, {}, opt);
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(oneline(o.err)) << o.err;
  EXPECT_EQ(o.err.rfind("zelmoran: ", 0), 0u) << o.err;
  EXPECT_NE(o.err.find(reason), std::string::npos) << o.err;
  std::map<std::string, std::string> after = snapshot(work);
  for (const char* n : {"ZELMORAN.ITS", "run.def"}) after.erase(n), before.erase(n);
  EXPECT_EQ(after, before);
}

// A full file system: a tmpfs of 160 kB that holds the earlier run (about 64 kB in pages) but
// not the new results (the residuals alone take 576 kB). Needs the right to mount.
TEST(Program, FullDisk) {
  tempdir work;
  if (mount("tmpfs", work.path.c_str(), "tmpfs", 0, "size=160k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno)
                 << "); program.writesfail stands in";
  failedwrites(work.path, {}, "No space left on device");
  EXPECT_EQ(umount2(work.path.c_str(), MNT_DETACH), 0);
}

// The stand-in for a full file system that needs no rights: every write beyond 64 kB fails,
// whether the run is started with SIGXFSZ ignored or at its default (as batch schedulers that
// set a file-size limit leave it).
TEST(Program, WritesFail) {
  for (const bool ignored : {true, false}) {
    SCOPED_TRACE(ignored ? "SIGXFSZ ignored" : "SIGXFSZ at its default");
    tempdir work;
    runopts opt;
    opt.fsize = 64 << 10;
    opt.xfszignored = ignored;
    failedwrites(work.path, opt, "File too large");
  }
}

// Writes that fail at several points of the result blocks, with each model's blocks written while
// the next model iterates: the limit on a file's size is met in model 1's empirical Bayes block,
// in model 1's, model 2's or model 3's residuals (1500 subjects of 8 records: 82.5 kB of empirical
// Bayes lines per model 1 or 2, 187.5 kB for model 3, 192 kB of residuals per model). Each run
// says what failed in the same one line, removes its unfinished files and leaves the earlier ones;
// the log stops in the model whose blocks failed or the one after it.
TEST(Program, WritesFailInBlocks) {
  struct row {
    rlim_t fsize;       // 0: a full file system instead (a tmpfs of 160 kB; needs the right to mount)
    std::string says;
    int lastmodel;  // the log holds this model's header, and no header of a later model but the next
  };
  const std::vector<row> rows{
      {0, "zelmoran: cannot write ZELMORAN.RE1: No space left on device\n", 1},
      {64 << 10, "zelmoran: cannot write ZELMORAN.RE2: File too large\n", 1},
      {150 << 10, "zelmoran: cannot write ZELMORAN.RE1: File too large\n", 1},
      {200 << 10, "zelmoran: cannot write ZELMORAN.RE1: File too large\n", 2},
      {400 << 10, "zelmoran: cannot write ZELMORAN.RE1: File too large\n", 3},
  };
  const char* titles[] = {"Model without Scale Parameters", "Model WITH Scale Parameters",
                          "Model WITH RANDOM Scale"};
  tempdir input;
  writefile(input.path / "big.dat", data(1500, 8));
  std::string def = definition("rep.out");
  def.replace(def.find("run.dat"), 7, (input.path / "big.dat").string());
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.fsize) + " bytes");
    tempdir work, cap;
    const bool full = r.fsize == 0;
    if (full && mount("tmpfs", work.path.c_str(), "tmpfs", 0, "size=160k") != 0) continue;
    earlier(work.path);
    writefile(work.path / "zelmoran.def", def);
    std::map<std::string, std::string> before = snapshot(work.path);
    runopts opt;
    opt.fsize = r.fsize;
    const outcome o = runprog(work.path, cap.path, {}, opt);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, r.says);
    std::map<std::string, std::string> after = snapshot(work.path);
    const std::string log = after["ZELMORAN.ITS"];
    EXPECT_NE(log.find(titles[r.lastmodel - 1]), std::string::npos);
    if (r.lastmodel + 1 < 3) {
      EXPECT_EQ(log.find(titles[r.lastmodel + 1]), std::string::npos);
    }
    for (const char* n : {"ZELMORAN.ITS", "run.def"}) after.erase(n), before.erase(n);
    EXPECT_EQ(after, before);
    if (full) {
      EXPECT_EQ(umount2(work.path.c_str(), MNT_DETACH), 0);
    }
  }
}

// The files of a run are the same bytes on any number of threads, the residuals of 12000
// records formatted in several blocks: by the thread that writes them (fewer threads than cores)
// and on the engine's threads (as many as the cores, and model 3 always).
TEST(Program, SameFilesOnAnyThreads) {
  const std::string cores = std::to_string(std::max(1u, std::thread::hardware_concurrency()));
  tempdir input;
  writefile(input.path / "big.dat", data(1500, 8));
  std::string def = definition("rep.out");
  def.replace(def.find("run.dat"), 7, (input.path / "big.dat").string());
  std::map<std::string, std::string> first;
  for (const std::string& threads : {std::string("1"), std::string("3"), cores}) {
    SCOPED_TRACE(threads + " threads");
    tempdir work, cap;
    writefile(work.path / "zelmoran.def", def);
    const outcome o = runprog(work.path, cap.path, {"--threads", threads});
    EXPECT_EQ(o.status, 0) << o.err;
    std::map<std::string, std::string> files = snapshot(work.path);
    EXPECT_EQ(files.count("ZELMORAN.RE1"), 1u);
    if (first.empty())
      first = files;
    else
      EXPECT_TRUE(files == first);
  }
}

// A standard output that is full or closed: the failure is reported in one line and the run
// fails; a run's report and result files are then left as the earlier run left them.
TEST(Program, StandardOutput) {
  struct row {
    const char* what;
    std::vector<std::string> args;
    bool full;  // /dev/full, else closed
    std::string reason;
  };
  const std::vector<row> rows{
      {"--help to a full device", {"--help"}, true, "No space left on device"},
      {"--version, closed", {"--version"}, false, "Bad file descriptor"},
      {"a run to a full device", {}, true, ""},  // the reason of the first failed write is gone
      {"a run, closed", {}, false, ""},
  };
  for (const row& r : rows) {
    if (r.full && !fs::is_character_file("/dev/full")) continue;
    tempdir work, cap;
    earlier(work.path);
    std::map<std::string, std::string> before = snapshot(work.path);
    runopts opt;
    if (r.full)
      opt.stdoutpath = "/dev/full";
    else
      opt.nostdout = true;
    const outcome o = runprog(work.path, cap.path, r.args, opt);
    EXPECT_EQ(o.status, 1) << r.what;
    EXPECT_EQ(o.err, "zelmoran: standard output: a write failed" +
                         (r.reason.empty() ? "" : " (" + r.reason + ")") + "\n")
        << r.what;
    std::map<std::string, std::string> after = snapshot(work.path);
    for (const char* n : {"ZELMORAN.ITS", "run.def"}) after.erase(n), before.erase(n);
    EXPECT_EQ(after, before) << r.what;
  }
}

}  // namespace

#else

TEST(Program, DISABLED_NeedsBinary) {}

#endif
