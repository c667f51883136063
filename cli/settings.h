// The program's settings record, the definition file "zelmoran.def", its echo file, the checks of
// the settings and the data reader readat.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "fit/fit.h"

namespace zelmoran {

// A failure that ends the program run: the message is one line naming the file, the line or
// record, and the problem; main prints "zelmoran: " followed by it and exits non-zero.
struct runerror : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Everything the definition file yields. Counts p, r, s are as written (intercepts not counted).
struct settings {
  std::string head1, head2;           // title, 72 characters each, blank-padded
  std::string filedat, fileout, filedef;  // 80 characters each, blank-padded as read
  int nvar = 0, p = 0, r = 0, s = 0;
  int pnint = 0, rnint = 0, snint = 0;
  double conv = 0;
  int nq = 0, aquad = 0, maxit = 0, miss = 0, ncent = 0, ncov = 0;
  int id2ind = 0, yind = 0;
  std::vector<int> xind, uind, wind;  // p, r, s positions (1-based)
  std::string ylabel;                 // 8 characters
  std::vector<std::string> blab, alab, tlab;  // p, r, s labels of 8 characters
  double ymiss = 0;
  std::vector<double> xmiss, umiss, wmiss;    // p, r, s codes (only when miss = 1)
  double ridgein = 0;                 // initial ridge of the engine; always 0 in the program

  // The random-effect groups that may follow the last group of the file (see readdef). Without
  // them the model has one random location effect, the intercept, fitted as always.
  bool random = false;           // the file holds the random-effect groups
  int nz = 0;                    // random-effect columns as written (the intercept not counted)
  int znint = 0;                 // 1: no intercept effect; 0: the intercept is the first effect
  int rotate = 0;                // 1: the rotated rule of the several-effect fit, also with q = 1
  std::vector<int> zind;         // nz positions (1-based)
  std::vector<std::string> zlab; // nz labels of 8 characters
  std::vector<double> zmiss;     // nz codes (only when miss = 1)

  // Random location effects: 1 without the groups, else nz plus the intercept unless znint = 1.
  int q() const { return random ? nz + (znint != 1 ? 1 : 0) : 1; }
  // The fit goes through the several-effect route: more than one effect, or rotate asked for.
  bool several() const { return q() >= 2 || (random && rotate == 1); }

  bool operator==(const settings&) const = default;
};

// The random-effect groups, numbered after the 17 groups of the format: the keyword line
// "RANDOM nz znint [rotate]", zind, zlab, zmiss.
inline constexpr int grandom = 18, gzind = 19, gzlab = 20, gzmiss = 21;
inline constexpr const char* randomkey = "RANDOM";

// Where each group of a definition file stood: lines first[g]..last[g] of group g = 1..21
// (0 when the group was not read). Kept apart from the settings, which do not depend on layout.
struct deflines {
  long long first[22] = {}, last[22] = {};
};

// A name as it is opened: the field with its trailing blanks removed.
std::string trimname(const std::string& field);

// Reads the definition file at path into st (with the snint adjustment). Throws runerror naming
// the file and line on a missing or unreadable file, a premature end (naming the group), a value
// that is not a number (or not an integer where one is read), or a negative count p, r, s (the
// groups that follow could not be located). Fields of groups that are absent are left empty (0).
// Only a regular file is read. A file name with text past column 80 is refused, not cut; blanks
// and control characters ending a name or label line are removed (the CR of a CRLF file), a
// control character elsewhere in a name or label is refused.
// After the last group the file has, blank lines are skipped up to the first line that is not
// blank: when its first word is exactly RANDOM (a word that is not a number and so cannot be a
// value of any group), the random-effect groups follow: that line holds nz and znint, optionally
// rotate (0 when not given; text after a third value is ignored); then, when nz > 0, zind (nz
// positions, free-form), zlab (nz labels laid out as blab) and, when miss = 1, zmiss (nz codes).
// Any other line there, and everything after the random-effect groups, is not read (as before).
// A RANDOM line whose values are missing or not integers is refused with its line.
void readdef(const std::string& path, settings& st);
void readdef(const std::string& path, settings& st, deflines& lines);  // also where groups stood

// Writes the echo file trimname(st.filedef) in definition-file layout; read back with readdef it
// yields st again. It is written under a temporary name and renamed into place (a link under its
// name is replaced, never written through). Throws runerror naming the file when it cannot be
// created or written.
void writedef(const settings& st);

// Refuses settings the program cannot run: first those of the fit (checkset: negative counts, ncov,
// nq, aquad, sub-models without a column, conv, maxit), then pnint, rnint, snint or ncent other
// than 0 or 1, nvar < 1, positions outside 1..nvar, the random-effect groups (znint and rotate
// not 0 or 1, nz negative, no effect or more than maxre, a position outside 1..nvar, a column
// named twice), a
// missing-value code that is not finite (it could never match), a blank file name, and an echo or
// report file named like the data file (it would be overwritten). Throws runerror naming path (the definition file) and the
// setting.
void checkdef(const settings& st, const std::string& path);
void checkdef(const settings& st, const std::string& path, const deflines& lines);  // names the line

// The settings of st that checkset judges.
fitsettings fitof(const settings& st);

// The model data read from st.filedat: y (nobs), x (nobs x p'), u (nobs x r'), w (nobs x s'),
// and with the random-effect groups z (nobs x q), column-major with the intercept columns first,
// idni (nc2 x 2 column-major), counts.
struct modeldata {
  std::vector<double> y, x, u, w, z;
  std::vector<int> idni;
  int nobs = 0, nc2 = 0, maxk = 0;
  std::vector<std::string> warnings;  // data that read but most likely not as meant, one line each
};

// Reads the data file trimname(st.filedat) on one thread (readat.h: on several, in chunks) into
// arrays made at their exact sizes. Drops
// records holding a missing-value code (only when miss = 1; fp_equal; a value that is not finite
// is never a code; the identifier is never tested) and a record cut short by the end of the file.
// Clusters are runs of equal consecutive identifiers, never merged; with r = 0 and rnint = 1 every
// record is a cluster of its own. Throws runerror naming the file, record and line on an
// unreadable file, a value that is not a number, a line holding at least nvar values beyond its
// record (a record lost), a non-finite value in a position the model uses, an identifier that is
// not a whole number or lies outside +-2147483647, or a file without any kept record; also on
// positions outside 1..nvar or lists that do not match their counts (settings checkdef refuses).
// md is only replaced on success. md.warnings: miss other than 0 or 1; an identifier that starts
// a subject again after other identifiers (the first such record); records over several lines
// among records of one line; lines with values beyond nvar (how many, the first); a record cut
// short by the end of the file.
// Only a regular file is read; a directory, FIFO or device is refused without waiting on it.
void readat(const settings& st, modeldata& md);

}  // namespace zelmoran
