// How the program opens, writes, replaces and removes files: inputs opened only when they are
// regular files, names checked against each other before anything is written, outputs written
// under temporary names beside their final names and renamed into place, and the temporary files
// removed when the run fails or a signal ends it. A path the run did not create is never removed.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/settings.h"

namespace zelmoran {

// Fixed names of the result files in the working directory.
inline constexpr const char* itsname = "ZELMORAN.ITS";
inline constexpr const char* estname = "ZELMORAN.EST";
inline constexpr const char* varname = "ZELMORAN.VAR";
inline constexpr const char* re1name = "ZELMORAN.RE1";
inline constexpr const char* re2name = "ZELMORAN.RE2";

// Opens name for reading when it is a regular file (a link is followed). A FIFO or device is
// looked at without blocking and refused. Returns null with why set ("No such file or directory",
// "a FIFO, not a regular file") when the file cannot be opened or is not regular.
std::FILE* openregular(const std::string& name, std::string& why);

// Refuses a run whose files would overwrite each other: the definition file defpath, the data
// file, the echo file, the report file and the result files must be pairwise different files
// (names compared after trimming and normalisation, existing files by device and inode, so that
// links count). An output name that exists must be a regular file or a symbolic link (a link is
// replaced, never written through). Throws runerror naming the definition file, its line and
// both names.
void checknames(const settings& st, const std::string& defpath, const deflines& lines);

// Creates a new empty file beside name, under a hidden name of its own (".<base>.<pid>.tmp";
// never an existing path, never through a link), registers it for removal and returns its path.
// Throws runerror "<what> '<name>' cannot be created (<reason>)".
std::string stagefile(const std::string& name, const std::string& what);

// Removes a registered temporary file (nothing else) and forgets it.
void discardfile(const std::string& temp);

// Removes every registered temporary file; the cleanup of a run that fails.
void discardall();

// Removes the registered temporary files when it goes out of scope.
struct stageguard {
  stageguard() = default;
  stageguard(const stageguard&) = delete;
  stageguard& operator=(const stageguard&) = delete;
  ~stageguard() { discardall(); }
};

// One temporary file and the name it is renamed to.
struct staged {
  std::string temp, final;
};

// Flushes each temporary file to the disk, then renames them into place in order with the
// handled signals held back (a file of its own: the echo file, the log). A symbolic link under a
// final name is replaced, never its target. Throws runerror naming the file when a flush or
// rename fails; files not yet renamed stay registered (discardall removes them).
void commitfiles(const std::vector<staged>& files);

// The hidden files of a run in a folder: the lock held for the length of the run, and the journal
// of the working folder naming the temporary files and, while they are put in place, the whole
// set. Both exist only while a run is in the folder (after a run that was killed, until the next
// one). The environment variable waitvar set to 1 makes a run wait for the lock of a folder that
// another run holds; unset or 0, the run refuses at once.
inline constexpr const char* lockname = ".zelmoran.lock";
inline constexpr const char* journalname = ".zelmoran.journal";
inline constexpr const char* waitvar = "ZELMORAN_WAIT";

// The locks of the folders a run writes in: an exclusive flock on lockname in each folder, taken
// in the order of the folders' device and inode so that waiting runs cannot deadlock. A lock file
// is removed by the run that holds it when it lets go (a waiting run then finds that the name no
// longer leads to the file it locked, and takes a new one).
class folderlocks {
 public:
  // wait: wait for a lock another run holds (else refuse); from waitvar when not given.
  folderlocks();
  explicit folderlocks(bool wait);
  ~folderlocks();
  folderlocks(const folderlocks&) = delete;
  folderlocks& operator=(const folderlocks&) = delete;

  // Holds the lock of every folder given besides those already held. A folder that does not exist
  // or cannot hold a lock file (not writable) gets none: nothing can be written there either.
  // Returns true when the locks held so far were let go to take them all in order (what they
  // guarded may have changed meanwhile). Throws runerror "<folder>: another run of zelmoran is
  // using this folder ..." when a lock is taken and the run does not wait.
  bool hold(const std::vector<std::string>& folders);

 private:
  struct lock {
    std::string folder, path;
    dev_t dev = 0;
    ino_t ino = 0;
    int fd = -1;
    bool registered = false;  // removed when let go (the run created it, or it was empty)
  };
  void release();
  void lockone(const std::string& folder, dev_t dev, ino_t ino);
  bool wait_ = false;
  std::vector<lock> held_;
};

// The folder that holds name ("." for a bare name).
std::string folderof(const std::string& name);

// Writes the journal of the working folder naming the temporary files of a run, so that the next
// run removes them when this one is killed; it is removed with them. Throws runerror when it
// cannot be written.
void journalstaged(const std::vector<std::string>& temps);

// Puts the set of files in place as one: every temporary file and folder flushed, the journal of
// the working folder given a section that names each final, temporary and kept name (appended
// to the staged one, so that a crash while it is written leaves that one whole), the earlier file
// under each final name kept under a hidden name of its own (".<base>.<pid>.old", a link to it
// where the file system allows), the temporary files renamed into place, the folders flushed,
// and only then the kept files and the journal removed. The handled signals are held back
// meanwhile; one that came in before the kept files are removed undoes the commit, so that its
// message is true. A step that fails restores the earlier files (a file that was not there is
// removed again) and throws runerror naming the file; if the earlier files cannot all be restored,
// the journal stays for the next run. Requires the locks of the folders and journalstaged.
void commitset(const std::vector<staged>& files);

// Completes or undoes the commit that a killed run left in the working folder (its journal), and
// removes the temporary files of a run killed before it, before anything else; says so in one line
// on stderr. The commit is undone (the earlier files restored, the new removed) unless the kept
// files were already being removed, when every new file is in place and it is completed. A file
// under a final name that is neither the earlier nor the new one (written since) is left alone.
// Takes the locks of the folders the journal names. Throws runerror when a step fails (the
// journal then stays).
void recover(folderlocks& locks);

// For tests of the commit only (null in the program): called before each step of commitset with
// the step ("flush" before anything, "keep", "rename", "unkeep") and the file's index; a non-zero
// return is taken as the step failing with that errno.
using commithook = int (*)(const char* step, int index);
extern commithook commitstep;

// Writes text to name through a temporary file renamed into place. Throws runerror
// "<name>: the <what> cannot be created|written (<reason>)".
void replacefile(const std::string& name, const std::string& text, const std::string& what);

// Appends the whole content of the file from to the file to. Throws runerror naming shown.
void appendfile(const std::string& to, const std::string& from, const std::string& shown);

// Handles SIGINT, SIGTERM and SIGHUP: the registered temporary files are removed, one line says
// so on stderr (what became of the results: the earlier ones left as they were, or after the
// commit this run's in place) and the program ends by the same signal. SIGPIPE and SIGXFSZ are
// ignored, so that a closed standard output or a file beyond the size limit is a write error the
// run reports (and cleans up after).
void installsignals();

// Keeps a closed standard input, output or error from being reused by the first file the run
// opens: each closed one is opened on /dev/null for reading only, so that writes to it fail.
void guardstdio();

// Flushes standard output; throws runerror "standard output: a write failed (<reason>)" when a
// write to it failed (the reason only when the flush itself fails).
void checkstdout();

}  // namespace zelmoran
