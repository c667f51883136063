// Safe file handling of the program: regular-file inputs, name collisions, temporary files renamed
// into place, and their removal on failure or signal.
#include "cli/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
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

extern "C" void onsignal(int sig) {
  for (int k = 0; k < maxtemp; ++k)
    if (tempused[k]) ::unlink(temppath[k]);
  const char* name = sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP";
  say("zelmoran: interrupted by ");
  say(name);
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

  struct seen {
    std::string normal;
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
      const bool same = info[i].normal == info[j].normal ||
                        (info[i].exists && info[j].exists && info[i].dev == info[j].dev &&
                         info[i].ino == info[j].ino);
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
