// The report and result files of a run put in place as one set: a step of the commit that fails,
// a run killed between its steps (and the next run that completes or undoes what it left), a
// signal during the commit, a second run while the first commits, names that alias one file.
// The run under test is runprogram in a child process with the commit's test hook set; the runs
// around it are the built program.
#include <gtest/gtest.h>

#ifdef ZELMORAN_BIN

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "cli/files.h"
#include "cli/run.h"
#include "tests/support.h"

namespace fs = std::filesystem;

namespace {

using zelmoran::testsupport::readfile;
using zelmoran::testsupport::writefile;

struct tempdir : zelmoran::testsupport::tempdir {
  tempdir() : zelmoran::testsupport::tempdir("commit_test") {}
};

// Records of subjects 1..n, 6 each: an outcome, a covariate and a group (as in run_test).
std::string data(int subjects) {
  std::string d;
  unsigned st = 12345u;
  auto uni = [&st] {
    st = st * 1664525u + 1013904223u;
    return (st + 0.5) / 4294967296.0;
  };
  for (int i = 1; i <= subjects; ++i) {
    const double b = 2.0 * uni() - 1.0, g = i % 2, sc = 0.6 + 0.8 * uni();
    for (int j = 0; j < 6; ++j) {
      const double x = 4.0 * uni();
      const double y = 1.0 + 0.5 * x + g + b + sc * (uni() + uni() + uni() - 1.5);
      d += std::to_string(i) + " " + std::to_string(x) + " " + std::to_string(g) + " " +
           std::to_string(y) + "\n";
    }
  }
  return d;
}

std::string definition(const std::string& fileout = "rep.out",
                       const std::string& echo = "run.def") {
  return "Commit test\n\nrun.dat\n" + fileout + "\n" + echo +
         "\n4 1 1 1 0 0 0 0.0001 5 1 100 0 0 0\n1 4\n2\n3\n2\nY\nX\nG\nX\n";
}

// The files of the set, in the order they are put in place.
const std::vector<std::string> setnames{"ZELMORAN.EST", "ZELMORAN.VAR", "ZELMORAN.RE2",
                                        "ZELMORAN.RE1", "rep.out"};

// Every path below root with its bytes, but the inputs, the echo file and the log (written
// outside the set). A hidden file left behind shows up here.
std::map<std::string, std::string> outputs(const fs::path& root) {
  std::map<std::string, std::string> m;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string n = e.path().lexically_relative(root).string();
    if (n == "zelmoran.def" || n == "run.dat" || n == "run.def" || n == "ZELMORAN.ITS") continue;
    m[n] = e.is_regular_file() ? readfile(e.path()) : "(not a file)";
  }
  return m;
}

// How a child ended: exit status, or 128 + the signal.
int ended(int st) {
  return WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
}

// The built program in work, with the environment variables env added; its stderr to errpath.
pid_t startprog(const fs::path& work, const std::string& errpath,
                const std::vector<std::string>& env = {}) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int o = open("/dev/null", O_WRONLY),
              e = open(errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0 || chdir(work.c_str()) != 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(127);
    for (const std::string& v : env) putenv(const_cast<char*>(v.c_str()));
    alarm(120);
    char bin[] = ZELMORAN_BIN;
    char* argv[] = {bin, nullptr};
    execv(bin, argv);
    _exit(127);
  }
  return pid;
}

struct outcome {
  int status = -1;
  std::string err;
};

outcome runprog(const fs::path& work, const std::vector<std::string>& env = {}) {
  tempdir cap;
  const std::string errpath = (cap.path / "stderr").string();
  const pid_t pid = startprog(work, errpath, env);
  int st = 0;
  outcome o;
  if (waitpid(pid, &st, 0) == pid) o.status = ended(st);
  o.err = readfile(errpath);
  return o;
}

// What the hook does at its step.
enum class act { fail, kill, interrupt, terminate, pause };

struct hookplan {
  const char* step = "";
  int index = 0;
  act what = act::fail;
  int told = -1, go = -1;  // pause: a byte written to told, then one read from go
};
hookplan plan;

int planned(const char* step, int index) {
  if (std::strcmp(step, plan.step) != 0 || index != plan.index) return 0;
  switch (plan.what) {
    case act::fail:
      return EPERM;
    case act::kill:
      raise(SIGKILL);
      break;
    case act::interrupt:
      raise(SIGINT);  // held back during the commit
      break;
    case act::terminate:
      raise(SIGTERM);
      break;
    case act::pause: {
      char c = 'x';
      if (write(plan.told, &c, 1) != 1 || read(plan.go, &c, 1) != 1) _exit(126);
      break;
    }
  }
  return 0;
}

// Runs zelmoran.def of work as the program does, in a child process with the hook set to p.
pid_t startrun(const fs::path& work, const std::string& errpath, const hookplan& p) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int o = open("/dev/null", O_WRONLY),
              e = open(errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0 || chdir(work.c_str()) != 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(127);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const int k : {SIGINT, SIGTERM, SIGHUP}) signal(k, SIG_DFL);
    zelmoran::installsignals();
    plan = p;
    zelmoran::commitstep = planned;
    alarm(120);
    int status = 0;
    try {
      status = zelmoran::runprogram("zelmoran.def", 1).notes.empty() ? 0 : 3;
    } catch (const std::exception& x) {
      std::fprintf(stderr, "zelmoran: %s\n", x.what());
      status = 1;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
  }
  return pid;
}

outcome runhooked(const fs::path& work, const hookplan& p) {
  tempdir cap;
  const std::string errpath = (cap.path / "stderr").string();
  const pid_t pid = startrun(work, errpath, p);
  int st = 0;
  outcome o;
  if (waitpid(pid, &st, 0) == pid) o.status = ended(st);
  o.err = readfile(errpath);
  return o;
}

// A folder that holds the set of an earlier run on 40 subjects and the data of a new run on 60,
// and what the set holds before and after the new run.
struct scene {
  tempdir work;
  std::map<std::string, std::string> before, after;
};

const std::map<std::string, std::string>& newset() {
  static const std::map<std::string, std::string> m = [] {
    tempdir w;
    writefile(w.path / "zelmoran.def", definition());
    writefile(w.path / "run.dat", data(60));
    EXPECT_EQ(runprog(w.path).status, 0);
    return outputs(w.path);
  }();
  return m;
}

void setup(scene& s) {
  writefile(s.work.path / "zelmoran.def", definition());
  writefile(s.work.path / "run.dat", data(40));
  ASSERT_EQ(runprog(s.work.path).status, 0);
  s.before = outputs(s.work.path);
  s.after = newset();
  ASSERT_EQ(s.before.size(), setnames.size());
  ASSERT_NE(s.before, s.after);
  writefile(s.work.path / "run.dat", data(60));
}

const std::string kept = "; the earlier report and result files are left as they were\n";

// A step of the commit that fails: one line naming the file, status 1, the earlier set byte for
// byte and nothing left behind, whichever file it was.
TEST(Commit, StepFails) {
  struct row {
    const char* step;
    int index;
    std::string says;
  };
  const std::vector<row> rows{
      {"flush", 0, "zelmoran: ZELMORAN.EST: cannot be written (Operation not permitted)\n"},
      {"keep", 0,
       "zelmoran: ZELMORAN.EST: cannot be put in place (Operation not permitted)" + kept},
      {"keep", 4, "zelmoran: rep.out: cannot be put in place (Operation not permitted)" + kept},
      {"rename", 0,
       "zelmoran: ZELMORAN.EST: cannot be put in place (Operation not permitted)" + kept},
      {"rename", 2,
       "zelmoran: ZELMORAN.RE2: cannot be put in place (Operation not permitted)" + kept},
      {"rename", 4, "zelmoran: rep.out: cannot be put in place (Operation not permitted)" + kept},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.step) + " " + std::to_string(r.index));
    scene s;
    setup(s);
    const outcome o = runhooked(s.work.path, {r.step, r.index, act::fail});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, r.says);
    EXPECT_EQ(outputs(s.work.path), s.before);
  }
  // A file that was not there before is removed again; a link under a final name is a link
  // again, to the file it led to.
  scene s;
  setup(s);
  fs::remove(s.work.path / "ZELMORAN.RE1");
  s.before.erase("ZELMORAN.RE1");
  fs::rename(s.work.path / "rep.out", s.work.path / "keep.txt");
  fs::create_symlink("keep.txt", s.work.path / "rep.out");
  s.before["keep.txt"] = s.before["rep.out"];
  const outcome o = runhooked(s.work.path, {"rename", 4, act::fail});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(outputs(s.work.path), s.before);
  EXPECT_TRUE(fs::is_symlink(s.work.path / "rep.out"));
}

// A run killed at a step of its commit (or just before it): the folder holds its journal and the
// hidden files it names. The next run completes or undoes the commit before anything else (here
// it then stops on a definition file it cannot read) and says so; the set is then the earlier
// one or the new one, whole, and no hidden file is left.
TEST(Commit, KilledRunRecovered) {
  const std::string undone =
      "zelmoran: an earlier run was ended while it put its files in place; the commit is undone, "
      "the report and result files before it are restored\n";
  const std::string completed =
      "zelmoran: an earlier run was ended while it put its files in place; the commit is "
      "completed, its report and result files are all in place\n";
  const std::string staged =
      "zelmoran: an earlier run was ended before it finished; its temporary files are removed\n";
  struct row {
    const char* step;
    int index;
    std::string says;
    bool isnew;  // the set is the new one after the recovery
  };
  const std::vector<row> rows{
      {"flush", 0, staged, false},  {"keep", 0, undone, false},     {"keep", 3, undone, false},
      {"rename", 0, undone, false}, {"rename", 3, undone, false},   {"rename", 4, undone, false},
      {"unkeep", 0, undone, false}, {"unkeep", 1, completed, true}, {"unkeep", 4, completed, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.step) + " " + std::to_string(r.index));
    scene s;
    setup(s);
    const outcome killed = runhooked(s.work.path, {r.step, r.index, act::kill});
    EXPECT_EQ(killed.status, 128 + SIGKILL);
    EXPECT_TRUE(fs::exists(s.work.path / zelmoran::journalname));
    EXPECT_NE(outputs(s.work.path), s.before);  // hidden files at least
    writefile(s.work.path / "zelmoran.def", "too short\n");
    const outcome next = runprog(s.work.path);
    EXPECT_EQ(next.status, 1);
    EXPECT_EQ(next.err.substr(0, next.err.find('\n') + 1), r.says);
    EXPECT_EQ(std::count(next.err.begin(), next.err.end(), '\n'), 2) << next.err;
    EXPECT_EQ(outputs(s.work.path), r.isnew ? s.after : s.before);
  }
  // A journal cut short by a power loss. The section of the commit cut short: nothing was
  // renamed yet, and the staged section before it names the temporary files to remove.
  scene s;
  setup(s);
  const fs::path j = s.work.path / zelmoran::journalname;
  const fs::path def = s.work.path / "zelmoran.def";
  const auto cutrun = [&](const char* step, std::size_t keep) {
    writefile(def, definition());
    EXPECT_EQ(runhooked(s.work.path, {step, 0, act::kill}).status, 128 + SIGKILL);
    const std::string whole = readfile(j);
    writefile(j, whole.substr(0, keep < whole.size() ? keep : whole.size() - 5));
    writefile(def, "too short\n");
    const outcome o = runprog(s.work.path);
    EXPECT_FALSE(fs::exists(j));
    return o.err.substr(0, o.err.find('\n') + 1);
  };
  EXPECT_EQ(cutrun("keep", std::string::npos), staged);
  EXPECT_EQ(outputs(s.work.path), s.before);
  // The staged section cut short: nothing to act on (its temporary files stay behind).
  EXPECT_EQ(cutrun("flush", 40),
            "zelmoran: an earlier run was ended while it wrote its journal; no file had been "
            "replaced\n");
  for (const std::string& n : setnames) EXPECT_EQ(readfile(s.work.path / n), s.before.at(n)) << n;
  for (const auto& e : fs::directory_iterator(s.work.path))
    if (e.path().extension() == ".tmp") fs::remove(e.path());
  EXPECT_EQ(outputs(s.work.path), s.before);
  // A file under the journal's name that is not a journal: left alone, and the run refused.
  writefile(j, "my notes\n");
  const outcome foreign = runprog(s.work.path);
  EXPECT_EQ(foreign.status, 1);
  EXPECT_EQ(foreign.err,
            "zelmoran: .zelmoran.journal: not a journal of zelmoran; it is left alone "
            "(move it away to run in this folder)\n");
  EXPECT_EQ(readfile(j), "my notes\n");
  fs::remove(j);
  // Undone, the next run goes on and puts the whole new set in place.
  writefile(def, definition());
  EXPECT_EQ(runhooked(s.work.path, {"rename", 2, act::kill}).status, 128 + SIGKILL);
  const outcome again = runprog(s.work.path);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.err, undone);
  EXPECT_EQ(outputs(s.work.path), s.after);
}

// A report in another folder: the journal of the run's folder names it, and the next run undoes or
// completes the commit there too, leaving no hidden file in either folder.
TEST(Commit, ReportElsewhere) {
  struct row {
    const char* step;
    int index;
    bool isnew;
  };
  for (const row& r : {row{"rename", 4, false}, row{"unkeep", 4, true}}) {
    SCOPED_TRACE(r.step);
    tempdir w;
    fs::create_directory(w.path / "out");
    const fs::path def = w.path / "zelmoran.def";
    writefile(def, definition("out/rep.out"));
    writefile(w.path / "run.dat", data(40));
    ASSERT_EQ(runprog(w.path).status, 0);
    const std::map<std::string, std::string> before = outputs(w.path);
    writefile(w.path / "run.dat", data(60));
    EXPECT_EQ(runhooked(w.path, {r.step, r.index, act::kill}).status, 128 + SIGKILL);
    EXPECT_EQ(
        std::distance(fs::directory_iterator(w.path / "out"), fs::directory_iterator()),
        r.isnew ? 3 : 4);  // the report, the kept one, the temporary one (till renamed), the lock
    writefile(def, "too short\n");
    EXPECT_EQ(runprog(w.path).status, 1);
    const std::map<std::string, std::string> after = outputs(w.path);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after.at("out/rep.out") == before.at("out/rep.out"), !r.isnew);
    EXPECT_EQ(after.at("ZELMORAN.EST") == before.at("ZELMORAN.EST"), !r.isnew);
  }
}

// A signal during the commit undoes it, so that its message is true; one after the earlier files
// are let go says that the new set is in place.
TEST(Commit, SignalDuringCommit) {
  scene s;
  setup(s);
  const outcome o = runhooked(s.work.path, {"rename", 2, act::interrupt});
  EXPECT_EQ(o.status, 128 + SIGINT);
  EXPECT_EQ(o.err,
            "zelmoran: interrupted by SIGINT; the unfinished files are removed, the "
            "earlier results are left as they were\n");
  EXPECT_EQ(outputs(s.work.path), s.before);
  const outcome late = runhooked(s.work.path, {"unkeep", 0, act::terminate});
  EXPECT_EQ(late.status, 128 + SIGTERM);
  EXPECT_EQ(late.err,
            "zelmoran: interrupted by SIGTERM; the report and result files of this run "
            "are in place\n");
  EXPECT_EQ(outputs(s.work.path), s.after);
}

// A second run while the first commits: refused at once in one line, touching nothing, whether it
// runs in the folder or only writes its report there; asked to wait, it waits for the first and
// then runs. The lock files are gone once the runs are.
TEST(Commit, SecondRun) {
  scene s;
  setup(s);
  tempdir other;  // a run elsewhere whose report goes into the folder
  writefile(other.path / "zelmoran.def", definition((s.work.path / "theirs.out").string()));
  writefile(other.path / "run.dat", data(60));
  int told[2], go[2];
  ASSERT_EQ(pipe(told), 0);
  ASSERT_EQ(pipe(go), 0);
  tempdir cap;
  const std::string errpath = (cap.path / "stderr").string();
  const pid_t first = startrun(s.work.path, errpath, {"rename", 1, act::pause, told[1], go[0]});
  char c = 0;
  ASSERT_EQ(read(told[0], &c, 1), 1);
  const std::map<std::string, std::string> midway = outputs(s.work.path);
  const std::string busy = "zelmoran: " + fs::canonical(s.work.path).string() +
                           ": another run of zelmoran is using this folder (ZELMORAN_WAIT=1 waits "
                           "for it)\n";
  for (const fs::path& w : {s.work.path, other.path}) {
    const outcome o = runprog(w);
    EXPECT_EQ(o.status, 1) << w;
    EXPECT_EQ(o.err, busy) << w;
  }
  const outcome bad = runprog(s.work.path, {"ZELMORAN_WAIT=yes"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err,
            "zelmoran: ZELMORAN_WAIT takes 0 (refuse a folder another run is using) or 1 "
            "(wait for it)\n");
  EXPECT_EQ(outputs(s.work.path), midway);
  EXPECT_EQ(outputs(other.path).count("ZELMORAN.EST"), 0u);
  const std::string waiterr = (cap.path / "waiting").string();
  const pid_t waiting = startprog(s.work.path, waiterr, {"ZELMORAN_WAIT=1"});
  usleep(300000);
  int st = 0;
  EXPECT_EQ(waitpid(waiting, &st, WNOHANG), 0);  // still waiting
  ASSERT_EQ(write(go[1], &c, 1), 1);
  ASSERT_EQ(waitpid(first, &st, 0), first);
  EXPECT_EQ(ended(st), 0);
  ASSERT_EQ(waitpid(waiting, &st, 0), waiting);
  EXPECT_EQ(ended(st), 0);
  EXPECT_EQ(readfile(waiterr), "");
  EXPECT_EQ(outputs(s.work.path), s.after);  // the same data: the same set, and no lock file
  for (const int fd : {told[0], told[1], go[0], go[1]}) close(fd);
}

// Two output names that lead to one file not yet there, through a link to a folder, and an output
// named like a lock file or the journal: refused as two names of one file are, before anything is
// written.
TEST(Commit, AliasedNames) {
  struct row {
    std::string out, echo, says;
  };
  const std::vector<row> rows{
      {"lnk/ZELMORAN.EST", "run.def",
       "zelmoran: zelmoran.def, line 4: fileout \"lnk/ZELMORAN.EST\" and the result file "
       "ZELMORAN.EST are the same file; each must be a file of its own\n"},
      {"rep.out", "lnk/sub/../rep.out",
       "zelmoran: zelmoran.def, line 5: fileout \"rep.out\" and filedef \"lnk/sub/../rep.out\" are "
       "the same file; each must be a file of its own\n"},
      {".zelmoran.journal", "run.def",
       "zelmoran: zelmoran.def, line 4: fileout \".zelmoran.journal\" and the journal "
       ".zelmoran.journal are the same file; each must be a file of its own\n"},
      {"sub/rep.out", "sub/.zelmoran.lock",
       "zelmoran: zelmoran.def, line 5: filedef \"sub/.zelmoran.lock\" and the lock file "
       "sub/.zelmoran.lock are the same file; each must be a file of its own\n"},
      {"lnk/.zelmoran.lock", "run.def",
       "zelmoran: zelmoran.def, line 4: fileout \"lnk/.zelmoran.lock\" and the lock file "
       ".zelmoran.lock are the same file; each must be a file of its own\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.out + " " + r.echo);
    tempdir w;
    writefile(w.path / "zelmoran.def", definition(r.out, r.echo));
    writefile(w.path / "run.dat", data(40));
    fs::create_directory_symlink(".", w.path / "lnk");
    fs::create_directory(w.path / "sub");
    const outcome o = runprog(w.path);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, r.says);
    EXPECT_EQ(outputs(w.path), (std::map<std::string, std::string>{{"lnk", "(not a file)"},
                                                                   {"sub", "(not a file)"}}));
  }
}

}  // namespace

#else

TEST(Commit, DISABLED_NeedsBinary) {}

#endif
