// Free-form numeric input, shared by the definition file and the data file: values separated by
// blanks, tabs, commas or line ends; exponents may be written with E, e, D or d (1.0D-5). A read
// of n values consumes as many lines as it needs and discards the rest of its last line.
// Line ends are LF or CRLF. A file whose first read block holding a line end (64 KiB) holds
// carriage returns but no LF has CR-only line ends (old Mac files): there CR, CRLF and LF each end
// a line. Elsewhere a carriage return is white space. A UTF-8 byte-order mark opening the file is
// skipped. Two commas with no value between them (or a comma opening a line)
// are an error, not an empty value: an empty field would shift every later value of the read.
//
// The file is read in blocks of a fixed size and split into lines; only the current line is kept,
// so memory does not depend on the file size (except for a single line of that size).
#pragma once

#include <cstddef>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zelmoran {

// An open text file read line by line.
struct ffreader {
  std::FILE* f = nullptr;
  std::string name;
  long long line = 0;     // number of the last line read (1-based); 0 before the first
  long long first = 0;    // line of the first value of the last numeric read (0 when none)
  std::string buf;        // the last line read, without its line end and a '\r' before it
  std::vector<char> blk;  // block buffer
  std::size_t bpos = 0, bend = 0;
  bool eof = false;
  bool opened = false;    // no block read yet since ffopen (the byte-order mark is looked for)
  char ends = 0;          // line ends of the file: 0 not yet known, '\n' LF or CRLF, '\r' CR
  bool crlf = false;      // CR line ends: the last line ended on a CR that an LF may complete
  std::string why;        // why the last ffopen failed
  bool more = false;      // the last numeric read left values unread on its last line
  std::size_t extra = 0;  // how many (counted up to the n of that read)
};

// A read that failed: what() is the problem, starting with the offending text in quotes when there
// is one (`"1x" is not a number`); file and line say where. Callers add the location and context.
struct inputerror : std::runtime_error {
  std::string file;
  long long line = 0;
  inputerror(const std::string& msg, std::string f, long long l)
      : std::runtime_error(msg), file(std::move(f)), line(l) {}
};

// Opens name for reading when it is a regular file (a FIFO or device is refused, never waited
// on); false when it cannot be opened, with rd.why saying why.
bool ffopen(ffreader& rd, const std::string& name);

// Closes the file; rd can then be opened again.
void ffclose(ffreader& rd);

// Reads the next line into rd.buf (without its line end; the '\r' of a CRLF removed) and counts
// it; false at the end of the file. A last line without a line end is a line. Throws inputerror when the file cannot be read.
bool ffline(ffreader& rd);

// Reads up to n numbers starting on the next line into out (cleared first; it grows only with the
// values actually read, so a huge n costs nothing until the values are there). Returns the count:
// fewer than n only when the file ended. rd.more tells whether values were left on the last line,
// rd.extra how many (at most n are counted).
// Throws inputerror on a value that is not a number.
std::size_t ffreal(ffreader& rd, std::size_t n, std::vector<double>& out);

// As ffreal for integers: a value that is not a whole number within the 32-bit range throws.
std::size_t ffint(ffreader& rd, std::size_t n, std::vector<int>& out);

// As ffreal with one kind per value: kinds[i] = 'i' requires an integer (stored exactly as a
// double), any other character a real. Reads kinds.size() values.
std::size_t ffmix(ffreader& rd, std::string_view kinds, std::vector<double>& out);

// Converts a whole field to v: true when text is a number. Accepts an optional sign, decimal
// digits with an optional point, an exponent with E, e, D or d, and inf/nan; a value beyond the
// double range becomes +-inf (1e999), one below it 0 or a subnormal. Rejects anything else.
bool ffnumber(std::string_view text, double& v);

// The text made safe for a one-line message: control characters as '?', cut to 40 characters.
std::string ffquote(std::string_view text);

}  // namespace zelmoran
