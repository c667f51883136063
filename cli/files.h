// How the program opens, writes, replaces and removes files: inputs opened only when they are
// regular files, names checked against each other before anything is written, outputs written
// under temporary names beside their final names and renamed into place, and the temporary files
// removed when the run fails or a signal ends it. A path the run did not create is never removed.
#pragma once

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
// handled signals held back, so that either every file or none has its new content. A symbolic
// link under a final name is replaced, never its target. Throws runerror naming the file when a
// flush or rename fails; files not yet renamed stay registered (discardall removes them).
void commitfiles(const std::vector<staged>& files);

// Writes text to name through a temporary file renamed into place. Throws runerror
// "<name>: the <what> cannot be created|written (<reason>)".
void replacefile(const std::string& name, const std::string& text, const std::string& what);

// Appends the whole content of the file from to the file to. Throws runerror naming shown.
void appendfile(const std::string& to, const std::string& from, const std::string& shown);

// Handles SIGINT, SIGTERM and SIGHUP: the registered temporary files are removed, one line says
// so on stderr and the program ends by the same signal. SIGPIPE is ignored, so that a closed
// standard output is a write error the run reports.
void installsignals();

// Keeps a closed standard input, output or error from being reused by the first file the run
// opens: each closed one is opened on /dev/null for reading only, so that writes to it fail.
void guardstdio();

// Flushes standard output; throws runerror "standard output: a write failed (<reason>)" when a
// write to it failed (the reason only when the flush itself fails).
void checkstdout();

}  // namespace zelmoran
