// Safe file handling of the program: regular-file inputs, name collisions, temporary files renamed
// into place, and their removal on failure or signal.
#include "cli/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <cstdint>
#include <tuple>
#include <system_error>

namespace zelmoran {

namespace {

namespace fs = std::filesystem;

// The registry of temporary files, read by the signal handler: fixed storage, no allocation.
constexpr int maxtemp = 16;
constexpr std::size_t tempwidth = 4096;
char temppath[maxtemp][tempwidth];
volatile std::sig_atomic_t tempused[maxtemp];

// The signals whose handler removes the temporary files.
sigset_t handled() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  sigaddset(&s, SIGHUP);
  return s;
}

// Holds the handled signals back while it lives, so that the registry and the files agree.
struct holdsignals {
  sigset_t old;
  holdsignals() {
    const sigset_t s = handled();
    sigprocmask(SIG_BLOCK, &s, &old);
  }
  ~holdsignals() { sigprocmask(SIG_SETMASK, &old, nullptr); }
  holdsignals(const holdsignals&) = delete;
  holdsignals& operator=(const holdsignals&) = delete;
};

// Adds path to the registry; signals must be held. False when it is full or the path too long.
bool enlist(const std::string& path) {
  if (path.size() + 1 > tempwidth) return false;
  for (int k = 0; k < maxtemp; ++k) {
    if (tempused[k]) continue;
    std::memcpy(temppath[k], path.c_str(), path.size() + 1);
    tempused[k] = 1;
    return true;
  }
  return false;
}

// Drops path from the registry; signals must be held. False when it was not registered.
bool delist(const std::string& path) {
  for (int k = 0; k < maxtemp; ++k) {
    if (tempused[k] && path == temppath[k]) {
      tempused[k] = 0;
      return true;
    }
  }
  return false;
}

void say(const char* text) {
  std::size_t n = std::strlen(text);
  while (n > 0) {
    const ssize_t w = ::write(2, text, n);
    if (w <= 0) return;
    text += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Set once a set of files is in place for good: a signal after it says so.
volatile std::sig_atomic_t setinplace = 0;

extern "C" void onsignal(int sig) {
  for (int k = 0; k < maxtemp; ++k)
    if (tempused[k]) ::unlink(temppath[k]);
  const char* name = sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP";
  say("zelmoran: interrupted by ");
  say(name);
  if (setinplace)
    say("; the report and result files of this run are in place\n");
  else
    say("; the unfinished files are removed, the earlier results are left as they were\n");
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// What a file of mode m is, for a message.
const char* kindof(mode_t m) {
  if (S_ISDIR(m)) return "a directory";
  if (S_ISFIFO(m)) return "a FIFO";
  if (S_ISCHR(m)) return "a character device";
  if (S_ISBLK(m)) return "a block device";
  if (S_ISSOCK(m)) return "a socket";
  return "a special file";
}

std::string reason(int err) { return std::strerror(err != 0 ? err : EIO); }

// One file of a run as checknames compares it.
struct runname {
  std::string desc;   // how a message names it
  std::string name;   // as opened
  int group = 0;      // group of the definition file that holds it (0: none)
  bool output = false;
  bool hidden = false;  // a lock file or the journal: compared with the names of the run only
};

std::string quoted(const runname& n) {
  return n.group > 0 ? n.desc + " \"" + n.name + "\"" : n.desc;
}

// "path, line L" for group g of the definition file, or just the path.
std::string where(const std::string& path, const deflines& lines, int g) {
  if (g <= 0 || lines.first[g] <= 0) return path;
  return path + ", line " + std::to_string(lines.first[g]);
}

// Syncs the file at path to the disk; false with errno set when it fails.
bool syncfile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  errno = err;
  return ok;
}

}  // namespace

std::FILE* openregular(const std::string& name, std::string& why) {
  struct stat sb {};
  if (::stat(name.c_str(), &sb) != 0) {
    why = reason(errno);
    return nullptr;
  }
  if (!S_ISREG(sb.st_mode)) {
    why = std::string(kindof(sb.st_mode)) + ", not a regular file";
    return nullptr;
  }
  // Opened without blocking, and looked at again: the name may have changed in between.
  const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    why = reason(errno);
    return nullptr;
  }
  if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    why = std::string(kindof(sb.st_mode)) + ", not a regular file";
    ::close(fd);
    return nullptr;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::FILE* f = ::fdopen(fd, "rb");
  if (f == nullptr) {
    why = reason(errno);
    ::close(fd);
  }
  return f;
}

void checknames(const settings& st, const std::string& defpath, const deflines& lines) {
  std::vector<runname> names{
      {"the definition file", defpath, 0, false},
      {"filedat", trimname(st.filedat), 2, false},
      {"fileout", trimname(st.fileout), 3, true},
      {"filedef", trimname(st.filedef), 4, true},
  };
  for (const char* r : {itsname, estname, varname, re1name, re2name})
    names.push_back({std::string("the result file ") + r, r, 0, true});
  // The files of the commit itself: no name of the run may stand for them.
  const std::string reportlock = (fs::path(folderof(trimname(st.fileout))) / lockname).string();
  names.push_back({std::string("the lock file ") + lockname, lockname, 0, false, true});
  names.push_back({"the lock file " + reportlock, reportlock, 0, false, true});
  names.push_back({std::string("the journal ") + journalname, journalname, 0, false, true});

  // A name is its real folder (device and inode, so that links among the folders count) and its
  // last component; the normalised path where the folder cannot be looked at. An existing file is
  // also its own device and inode.
  struct seen {
    std::string normal;
    bool infolder = false;
    dev_t folderdev = 0;
    ino_t folderino = 0;
    std::string leaf;
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  std::vector<seen> info;
  for (const runname& n : names) {
    seen s;
    std::error_code ec;
    const fs::path abs = fs::absolute(n.name, ec);
    s.normal = (ec ? fs::path(n.name) : abs).lexically_normal().string();
    struct stat sb {};
    const fs::path given(n.name);
    s.leaf = given.filename().string();
    if (!s.leaf.empty() && s.leaf != "." && s.leaf != ".." &&
        ::stat(folderof(n.name).c_str(), &sb) == 0) {
      s.infolder = true;
      s.folderdev = sb.st_dev;
      s.folderino = sb.st_ino;
    }
    if (::stat(n.name.c_str(), &sb) == 0) {
      s.exists = true;
      s.dev = sb.st_dev;
      s.ino = sb.st_ino;
    }
    // An output is replaced by renaming over it: only a file or a link may stand there.
    if (n.output && ::lstat(n.name.c_str(), &sb) == 0 && !S_ISREG(sb.st_mode) &&
        !S_ISLNK(sb.st_mode))
      throw runerror(where(defpath, lines, n.group) + ": " + quoted(n) + " is " +
                     kindof(sb.st_mode) + ", not a regular file; it is not replaced");
    info.push_back(s);
  }
  for (std::size_t i = 0; i < names.size(); ++i)
    for (std::size_t j = i + 1; j < names.size(); ++j) {
      if (names[i].hidden && names[j].hidden) continue;
      const seen &a = info[i], &b = info[j];
      const bool same =
          a.normal == b.normal ||
          (a.infolder && b.infolder && a.folderdev == b.folderdev && a.folderino == b.folderino &&
           a.leaf == b.leaf) ||
          (a.exists && b.exists && a.dev == b.dev && a.ino == b.ino);
      if (!same) continue;
      const int g = names[i].group > names[j].group ? names[i].group : names[j].group;
      throw runerror(where(defpath, lines, g) + ": " + quoted(names[i]) + " and " +
                     quoted(names[j]) + " are the same file; each must be a file of its own");
    }
}

std::string stagefile(const std::string& name, const std::string& what) {
  const fs::path p(name);
  const std::string base = p.filename().string();
  if (base.empty() || base == "." || base == "..")
    throw runerror(name + ": the " + what + " cannot be created (not a file name)");
  const std::string pid = std::to_string(static_cast<long long>(::getpid()));
  for (int k = 0; k < 100; ++k) {
    std::string leaf = ".";
    leaf.append(base).append(".").append(pid);
    if (k > 0) leaf.append("-").append(std::to_string(k));
    leaf.append(".tmp");
    const std::string temp = (p.parent_path() / leaf).string();
    int err = 0;
    {
      holdsignals hold;
      const int fd =
          ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd >= 0) {
        ::close(fd);
        if (enlist(temp)) return temp;
        ::unlink(temp.c_str());
        throw runerror(name + ": the " + what + " cannot be created (too many files open)");
      }
      err = errno;
    }
    if (err != EEXIST) throw runerror(name + ": the " + what + " cannot be created (" + reason(err) + ")");
  }
  throw runerror(name + ": the " + what + " cannot be created (no free temporary name)");
}

void discardfile(const std::string& temp) {
  holdsignals hold;
  if (delist(temp)) ::unlink(temp.c_str());
}

void discardall() {
  holdsignals hold;
  for (int k = 0; k < maxtemp; ++k)
    if (tempused[k]) {
      ::unlink(temppath[k]);
      tempused[k] = 0;
    }
}

void commitfiles(const std::vector<staged>& files) {
  for (const staged& f : files)
    if (!syncfile(f.temp)) throw runerror(f.final + ": cannot be written (" + reason(errno) + ")");
  holdsignals hold;
  for (const staged& f : files) {
    if (::rename(f.temp.c_str(), f.final.c_str()) != 0)
      throw runerror(f.final + ": cannot be put in place (" + reason(errno) + ")");
    delist(f.temp);
  }
}

// The set of files of a run put in place as one.

commithook commitstep = nullptr;

namespace {

// Asks the test hook about a step: 0 to go on, else the errno the step fails with.
int hookat(const char* step, int index) {
  return commitstep != nullptr ? commitstep(step, index) : 0;
}

// Flushes the entries of folder to the disk; false with errno set when it fails (a file system
// that cannot flush a folder, EINVAL, counts as done).
bool syncfolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
  const int err = errno;
  ::close(fd);
  errno = err;
  return ok;
}

// What stands under a name (not followed when it is a link): none, or its device and inode.
struct fileid {
  bool exists = false;
  unsigned long long dev = 0, ino = 0;
};

fileid idof(const std::string& path) {
  struct stat sb {};
  if (::lstat(path.c_str(), &sb) != 0) return {};
  return {true, static_cast<unsigned long long>(sb.st_dev),
          static_cast<unsigned long long>(sb.st_ino)};
}

bool sameid(const fileid& a, const fileid& b) {
  return a.exists && b.exists && a.dev == b.dev && a.ino == b.ino;
}

// One file of a journal: its final name (empty for a file that is not put in place), the
// temporary file with the new content, and the hidden name the earlier file is kept under.
struct journalentry {
  std::string final, temp, kept;
  fileid fresh;  // the new file
  fileid old;    // the earlier file under final (old.exists false: there was none)
};

// A journal: the temporary files of a run (staged), or a set being put in place (commit).
struct journal {
  bool commit = false;
  std::vector<journalentry> files;
};

constexpr const char* journalhead = "zelmoran journal 1";

// FNV-1a, so that a journal cut short by a crash is not taken for a whole one.
std::uint64_t fnv(const std::string& text) {
  std::uint64_t h = 14695981039346656037ull;
  for (const unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string sumline(const std::string& text) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "sum %016llx\n", static_cast<unsigned long long>(fnv(text)));
  return buf;
}

std::string journaltext(const journal& j) {
  std::string t = std::string(journalhead) + "\n" + (j.commit ? "commit" : "staged") + "\n" +
                  std::to_string(j.files.size()) + "\n";
  for (const journalentry& e : j.files) {
    t += e.final + "\n" + e.temp + "\n" + e.kept + "\n";
    char buf[160];
    std::snprintf(buf, sizeof buf, "%d %llu %llu %d %llu %llu\n", e.fresh.exists ? 1 : 0,
                  e.fresh.dev, e.fresh.ino, e.old.exists ? 1 : 0, e.old.dev, e.old.ino);
    t += buf;
  }
  return t + sumline(t);
}

// Reads the section of a journal that starts at pos into j and moves pos past it; false when
// there is no whole section there. A section: its head, its phase, the count of files, four lines
// per file, and the sum of all that.
bool parsesection(const std::string& text, std::size_t& pos, journal& j) {
  std::size_t at = pos;
  const auto line = [&](std::string& out) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) return false;
    out = text.substr(at, end - at);
    at = end + 1;
    return true;
  };
  std::string head, phase, count;
  if (!line(head) || head != journalhead || !line(phase) ||
      (phase != "commit" && phase != "staged") || !line(count))
    return false;
  char* end = nullptr;
  const unsigned long n = std::strtoul(count.c_str(), &end, 10);
  if (end == count.c_str() || *end != '\0' || n > 64) return false;
  journal got;
  got.commit = phase == "commit";
  for (unsigned long k = 0; k < n; ++k) {
    journalentry e;
    std::string ids;
    if (!line(e.final) || !line(e.temp) || !line(e.kept) || !line(ids)) return false;
    int fe = 0, oe = 0;
    if (std::sscanf(ids.c_str(), "%d %llu %llu %d %llu %llu", &fe, &e.fresh.dev, &e.fresh.ino, &oe,
                    &e.old.dev, &e.old.ino) != 6)
      return false;
    e.fresh.exists = fe == 1;
    e.old.exists = oe == 1;
    got.files.push_back(e);
  }
  const std::size_t body = at;
  std::string sum;
  if (!line(sum) || sum + "\n" != sumline(text.substr(pos, body - pos))) return false;
  j = got;
  pos = at;
  return true;
}

// Reads a journal back: its last whole section (the commit is appended to the staged files, so
// that a commit cut short by a crash leaves the staged section). False when none is whole.
bool parsejournal(const std::string& text, journal& j) {
  std::size_t pos = 0;
  bool any = false;
  while (parsesection(text, pos, j)) any = true;
  return any;
}

bool writeall(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t n = text.size();
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Writes text to the open journal fd, flushes and closes it; false with errno set on failure.
bool finishjournal(int fd, const std::string& text) {
  bool ok = writeall(fd, text) && ::fsync(fd) == 0;
  const int err = errno;
  if (::close(fd) != 0 && ok) return false;
  errno = err;
  return ok;
}

[[noreturn]] void journalfails(int err) {
  throw runerror(std::string(journalname) + ": the journal cannot be written (" + reason(err) +
                 ")");
}

// The distinct folders of the names in a journal, the working folder first.
std::vector<std::string> foldersof(const journal& j) {
  std::vector<std::string> folders{"."};
  for (const journalentry& e : j.files)
    for (const std::string* n : {&e.final, &e.temp})
      if (!n->empty() && std::find(folders.begin(), folders.end(), folderof(*n)) == folders.end())
        folders.push_back(folderof(*n));
  return folders;
}

void syncfolders(const std::vector<std::string>& folders) {
  for (const std::string& f : folders) syncfolder(f);
}

// Puts the earlier file of e back under its final name and removes the new one from it (not the
// temporary file). False with errno set when a step fails.
bool undoentry(const journalentry& e) {
  if (e.final.empty()) return true;
  const fileid f = idof(e.final);
  if (e.old.exists) {
    if (!sameid(idof(e.kept), e.old)) return true;  // not kept yet: the final name still holds it
    if (sameid(f, e.old)) return ::unlink(e.kept.c_str()) == 0;
    if (f.exists && !sameid(f, e.fresh)) return ::unlink(e.kept.c_str()) == 0;  // written since
    return ::rename(e.kept.c_str(), e.final.c_str()) == 0;
  }
  if (sameid(f, e.fresh)) return ::unlink(e.final.c_str()) == 0;
  return true;
}

// Puts the new file of e in place (unless its final name holds a file written since) and removes
// the kept one. False with errno set when a step fails.
bool completeentry(const journalentry& e) {
  if (!e.final.empty() && sameid(idof(e.temp), e.fresh)) {
    const fileid f = idof(e.final);
    const bool ours = e.old.exists ? (!f.exists || sameid(f, e.old)) : !f.exists;
    if (ours ? ::rename(e.temp.c_str(), e.final.c_str()) != 0 : ::unlink(e.temp.c_str()) != 0)
      return false;
  }
  if (e.old.exists && sameid(idof(e.kept), e.old)) return ::unlink(e.kept.c_str()) == 0;
  return true;
}

// Whether the earlier file of e can still be had: kept, or still under its final name.
bool restorable(const journalentry& e) {
  if (e.final.empty() || !e.old.exists) return true;
  return sameid(idof(e.kept), e.old) || sameid(idof(e.final), e.old);
}

// A hidden name beside final for its earlier file that does not exist.
std::string keptname(const std::string& final) {
  const fs::path p(final);
  std::string stem = ".";
  stem.append(p.filename().string())
      .append(".")
      .append(std::to_string(static_cast<long long>(::getpid())));
  for (int k = 0; k < 100; ++k) {
    std::string leaf = stem;
    if (k > 0) leaf.append("-").append(std::to_string(k));
    leaf.append(".old");
    const std::string name = (p.parent_path() / leaf).string();
    if (!idof(name).exists) return name;
  }
  throw runerror(final + ": cannot be put in place (no free name to keep the earlier file under)");
}

// The folder as a message names it: its absolute path.
std::string shownfolder(const std::string& folder) {
  std::error_code ec;
  std::string s = fs::absolute(folder, ec).lexically_normal().string();
  if (ec) return folder;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string folderof(const std::string& name) {
  const std::string f = fs::path(name).parent_path().string();
  return f.empty() ? "." : f;
}

folderlocks::folderlocks() {
  const char* v = std::getenv(waitvar);
  const std::string w = v != nullptr ? v : "";
  if (w == "1")
    wait_ = true;
  else if (!w.empty() && w != "0")
    throw runerror(std::string(waitvar) +
                   " takes 0 (refuse a folder another run is using) or 1 "
                   "(wait for it)");
}

folderlocks::folderlocks(bool wait) : wait_(wait) {}

folderlocks::~folderlocks() { release(); }

void folderlocks::release() {
  for (lock& l : held_) {
    if (l.registered) discardfile(l.path);  // removed while it is still held
    ::close(l.fd);
  }
  held_.clear();
}

void folderlocks::lockone(const std::string& folder, dev_t dev, ino_t ino) {
  const std::string path = (fs::path(folder) / lockname).string();
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
      fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return;  // a folder the run cannot write in: nothing is written there
    }
    if (fd < 0) throw runerror(path + ": the lock file cannot be opened (" + reason(errno) + ")");
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      if (err == EWOULDBLOCK && wait_) {
        while ((err = ::flock(fd, LOCK_EX) == 0 ? 0 : errno) == EINTR) {
        }
      }
      if (err != 0) {
        ::close(fd);
        if (err == ENOLCK) return;  // a file system without locks
        if (err == EWOULDBLOCK)
          throw runerror(shownfolder(folder) + ": another run of zelmoran is using this folder (" +
                         waitvar + "=1 waits for it)");
        throw runerror(path + ": the lock file cannot be locked (" + reason(err) + ")");
      }
    }
    struct stat a {};
    struct stat b {};
    if (::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && S_ISREG(b.st_mode) &&
        a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
      lock l;
      l.folder = folder;
      l.path = path;
      l.dev = dev;
      l.ino = ino;
      l.fd = fd;
      if (a.st_size == 0) {
        holdsignals hold;
        l.registered = enlist(path);
      }
      held_.push_back(l);
      return;
    }
    ::close(fd);  // its holder removed it meanwhile: lock the one that stands there now
  }
  throw runerror(path + ": the lock file cannot be locked (it keeps being replaced)");
}

bool folderlocks::hold(const std::vector<std::string>& folders) {
  struct want {
    std::string folder;
    dev_t dev;
    ino_t ino;
  };
  std::vector<want> wants;
  const auto known = [&](dev_t d, ino_t i) {
    for (const lock& l : held_)
      if (l.dev == d && l.ino == i) return true;
    for (const want& w : wants)
      if (w.dev == d && w.ino == i) return true;
    return false;
  };
  for (const std::string& f : folders) {
    struct stat sb {};
    if (::stat(f.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode) || known(sb.st_dev, sb.st_ino))
      continue;
    wants.push_back({f, sb.st_dev, sb.st_ino});
  }
  if (wants.empty()) return false;
  const bool had = !held_.empty();
  for (const lock& l : held_) wants.push_back({l.folder, l.dev, l.ino});
  release();
  std::sort(wants.begin(), wants.end(), [](const want& a, const want& b) {
    return std::tie(a.dev, a.ino) < std::tie(b.dev, b.ino);
  });
  for (const want& w : wants) lockone(w.folder, w.dev, w.ino);
  return had;
}

void journalstaged(const std::vector<std::string>& temps) {
  journal j;
  for (const std::string& t : temps) {
    journalentry e;
    e.temp = t;
    e.fresh = idof(t);
    j.files.push_back(e);
  }
  int fd = -1;
  {
    holdsignals hold;
    fd = ::open(journalname, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) journalfails(errno);
    if (!enlist(journalname)) {
      ::close(fd);
      ::unlink(journalname);
      journalfails(EMFILE);
    }
  }
  if (!finishjournal(fd, journaltext(j)) || !syncfolder(".")) journalfails(errno);
}

void commitset(const std::vector<staged>& files) {
  if (const int err = hookat("flush", 0); err != 0)
    throw runerror(files.front().final + ": cannot be written (" + reason(err) + ")");
  for (const staged& f : files)
    if (!syncfile(f.temp)) throw runerror(f.final + ": cannot be written (" + reason(errno) + ")");
  journal j;
  j.commit = true;
  for (const staged& f : files) {
    journalentry e;
    e.final = f.final;
    e.temp = f.temp;
    e.fresh = idof(f.temp);
    e.old = idof(f.final);
    if (e.old.exists) e.kept = keptname(f.final);
    j.files.push_back(e);
  }
  const std::vector<std::string> folders = foldersof(j);
  for (const std::string& f : folders)
    if (!syncfolder(f))
      throw runerror(f + ": the folder cannot be written (" + reason(errno) + ")");
  {
    holdsignals hold;
    const int fd = ::open(journalname, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || !finishjournal(fd, journaltext(j))) journalfails(errno);

    // Undoes what is done so far and throws: name could not be put in place for err.
    const auto fail = [&](const std::string& name, int err) {
      bool restored = true;
      for (std::size_t k = j.files.size(); k-- > 0;)
        if (!undoentry(j.files[k])) restored = false;
      syncfolders(folders);
      std::string why = name + ": cannot be put in place (" + reason(err) + ")";
      if (restored) {
        discardfile(journalname);
        syncfolder(".");
        throw runerror(why + "; the earlier report and result files are left as they were");
      }
      delist(journalname);  // kept for the next run, which restores the earlier files
      throw runerror(why + "; the earlier files are not all back: the next run in " +
                     shownfolder(".") + " restores them");
    };
    for (std::size_t k = 0; k < j.files.size(); ++k) {
      const journalentry& e = j.files[k];
      if (!e.old.exists) continue;
      int err = hookat("keep", static_cast<int>(k));
      if (err == 0 && ::linkat(AT_FDCWD, e.final.c_str(), AT_FDCWD, e.kept.c_str(), 0) != 0) {
        err = errno;
        // A file system without hard links: the earlier file is moved aside instead.
        if (err != EEXIST &&
            ::renameat2(AT_FDCWD, e.final.c_str(), AT_FDCWD, e.kept.c_str(), RENAME_NOREPLACE) == 0)
          err = 0;
      }
      if (err != 0) fail(e.final, err);
    }
    for (const std::string& f : folders)
      if (!syncfolder(f)) fail(f, errno);
    for (std::size_t k = 0; k < j.files.size(); ++k) {
      const journalentry& e = j.files[k];
      int err = hookat("rename", static_cast<int>(k));
      if (err == 0 && ::rename(e.temp.c_str(), e.final.c_str()) != 0) err = errno;
      if (err != 0) fail(e.final, err);
      delist(e.temp);
    }
    for (const std::string& f : folders)
      if (!syncfolder(f)) fail(f, errno);
    // A signal that came in meanwhile undoes the commit: its message says the earlier results are
    // left as they were, and so they are.
    sigset_t pending, ours = handled();
    sigemptyset(&pending);
    sigpending(&pending);
    bool signalled = false;
    for (const int sig : {SIGINT, SIGTERM, SIGHUP})
      if (sigismember(&pending, sig) == 1 && sigismember(&ours, sig) == 1) signalled = true;
    if (signalled) {
      for (std::size_t k = j.files.size(); k-- > 0;) undoentry(j.files[k]);
      syncfolders(folders);
      discardfile(journalname);
      syncfolder(".");
    } else {
      setinplace = 1;
      for (std::size_t k = 0; k < j.files.size(); ++k) {
        const journalentry& e = j.files[k];
        if (!e.old.exists) continue;
        if (hookat("unkeep", static_cast<int>(k)) == 0) ::unlink(e.kept.c_str());
      }
      syncfolders(folders);
      discardfile(journalname);
      syncfolder(".");
      return;
    }
  }  // the signal held back is taken here, and ends the program
  throw runerror("interrupted; the earlier report and result files are left as they were");
}

void recover(folderlocks& locks) {
  for (int round = 0; round < 100; ++round) {
    const int fd = ::open(journalname, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return;
      throw runerror(std::string(journalname) + ": the journal of an earlier run cannot be read (" +
                     reason(errno) + ")");
    }
    std::string text;
    char buf[4096];
    ssize_t got;
    while ((got = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(got));
    const int err = got < 0 ? errno : 0;
    ::close(fd);
    if (err != 0)
      throw runerror(std::string(journalname) + ": the journal of an earlier run cannot be read (" +
                     reason(err) + ")");
    // A journal starts with its head line; one cut short by a power loss may also be empty or
    // zeros. Any other file under the name is not this program's, and is left alone.
    const bool zeros = text.find_first_not_of('\0') == std::string::npos;
    if (!zeros && text.rfind(std::string(journalhead) + "\n", 0) != 0)
      throw runerror(std::string(journalname) +
                     ": not a journal of zelmoran; it is left alone (move "
                     "it away to run in this folder)");
    journal j;
    const auto drop = [](const char* line) {
      if (::unlink(journalname) != 0 && errno != ENOENT)
        throw runerror(std::string(journalname) +
                       ": the journal of an earlier run cannot be removed (" + reason(errno) + ")");
      syncfolder(".");
      if (line != nullptr) std::fprintf(stderr, "zelmoran: %s\n", line);
    };
    if (!parsejournal(text, j)) {
      // A journal is whole before anything is renamed: one cut short means nothing was.
      drop("an earlier run was ended while it wrote its journal; no file had been replaced");
      return;
    }
    if (locks.hold(foldersof(j))) continue;  // read it again under every lock
    if (!j.commit) {
      bool removed = false;
      for (const journalentry& e : j.files)
        if (sameid(idof(e.temp), e.fresh) && ::unlink(e.temp.c_str()) == 0) removed = true;
      drop(removed ? "an earlier run was ended before it finished; its temporary files are removed"
                   : nullptr);
      return;
    }
    bool undo = true;
    for (const journalentry& e : j.files)
      if (!restorable(e)) undo = false;
    for (std::size_t k = j.files.size(); k-- > 0;) {
      const journalentry& e = j.files[k];
      bool ok = undo ? undoentry(e) : completeentry(e);
      if (ok && undo && sameid(idof(e.temp), e.fresh) && ::unlink(e.temp.c_str()) != 0) ok = false;
      if (!ok)
        throw runerror(std::string(journalname) +
                       ": an earlier run was ended while it put its files "
                       "in place, and its commit cannot be " +
                       (undo ? "undone" : "completed") + " (" + e.final + ": " + reason(errno) +
                       ")");
    }
    syncfolders(foldersof(j));
    drop(undo ? "an earlier run was ended while it put its files in place; the commit is undone, "
                "the report and result files before it are restored"
              : "an earlier run was ended while it put its files in place; the commit is "
                "completed, its report and result files are all in place");
    return;
  }
  throw runerror(std::string(journalname) + ": the journal of an earlier run keeps changing");
}

void replacefile(const std::string& name, const std::string& text, const std::string& what) {
  const std::string temp = stagefile(name, what);
  std::FILE* f = std::fopen(temp.c_str(), "wb");
  bool ok = f != nullptr;
  int err = ok ? 0 : errno;
  if (ok && std::fwrite(text.data(), 1, text.size(), f) != text.size()) {
    ok = false;
    err = errno;
  }
  if (f != nullptr && std::fclose(f) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    discardfile(temp);
    throw runerror(name + ": the " + what + " cannot be written (" + reason(err) + ")");
  }
  try {
    commitfiles({{temp, name}});
  } catch (...) {
    discardfile(temp);
    throw;
  }
}

void appendfile(const std::string& to, const std::string& from, const std::string& shown) {
  std::FILE* in = std::fopen(from.c_str(), "rb");
  if (in == nullptr)
    throw runerror(shown + ": the report file cannot be written (" + reason(errno) + ")");
  std::FILE* out = std::fopen(to.c_str(), "ab");
  if (out == nullptr) {
    const int err = errno;
    std::fclose(in);
    throw runerror(shown + ": the report file cannot be written (" + reason(err) + ")");
  }
  char buf[65536];
  std::size_t got;
  int err = 0;
  while (err == 0 && (got = std::fread(buf, 1, sizeof buf, in)) > 0)
    if (std::fwrite(buf, 1, got, out) != got) err = errno != 0 ? errno : EIO;
  if (err == 0 && std::ferror(in)) err = EIO;
  std::fclose(in);
  if (std::fclose(out) != 0 && err == 0) err = errno != 0 ? errno : EIO;
  if (err != 0) throw runerror(shown + ": the report file cannot be written (" + reason(err) + ")");
}

void installsignals() {
  struct sigaction sa {};
  sa.sa_handler = onsignal;
  sa.sa_mask = handled();
  sa.sa_flags = 0;
  // A signal the program was started to ignore (nohup, a background job) stays ignored.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &sa, nullptr);
  }
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
}

void guardstdio() {
  for (int fd = 0; fd <= 2; ++fd)
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int got = ::open("/dev/null", O_RDONLY);
      if (got >= 0 && got != fd) ::close(got);
    }
}

void checkstdout() {
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  const int err = errno;
  // An earlier failed write leaves only the error flag; its reason is known when this one fails.
  if (!flushed) throw runerror("standard output: a write failed (" + reason(err) + ")");
  if (std::ferror(stdout)) throw runerror("standard output: a write failed");
}

}  // namespace zelmoran
