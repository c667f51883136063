// Fixed-column and free-form text output, used by every report and result file of the program.
//
// A layout is a list of field codes separated by commas; the whole list may stand in one pair of
// parentheses, as in "(1X,13I6)", which then counts as the layout itself and not as a group:
//   Iw      int right-aligned in w columns
//   Fw.d    fixed point, d decimals, right-aligned in w columns. The "0" before the point of a
//           value below 1 in magnitude is dropped when the field has no room for it ("F5.4" of
//           0.1234 is ".1234"); a negative value that rounds to zero keeps its sign ("-0.00",
//           or "-.00" without room for the 0). NaN, Infinity, -Infinity are spelled so,
//           right-aligned. "F5.0" of 2.0 is "   2." (the point is always written). The digits are
//           the exact decimal rounding of the binary value, ties to even, as glibc's "%.*f" gives
//           them ("F5.2" of 0.125 is " 0.12", of 2.675 = 2.67499999... is " 2.67").
//           A value whose fixed text does not fit is written in exponent form in the same
//           columns, with as many digits as fit (at most 17 significant): "F10.4" of 123456.78
//           is "1.2346e+05", of -1e300 "-1.00e+300". An int item is printed as its double value.
//   Gw.d    as Fw.d, but a non-zero value whose fixed text would show fewer than 3 significant
//           digits is written in exponent form too ("G12.5" of 0.00005 is "5.000000e-05");
//           zero stays "0.00000", and so does a value that exponent form cannot hold.
//   Aw      text in w columns: cut to its first w characters, or preceded by blanks
//   A       text as it stands
//   wX      w blanks, written only when something follows them on the same line
//   /       ends the line (a count repeats it; the commas around it may be left out)
//   "text"  printed literally; "" inside stands for one double quote
//   nC, n(...)  repeat count on a code or a parenthesised group; groups nest
// Numbers are never replaced by asterisks. A number keeps the first column of its field blank
// when the field follows another field directly (no X or literal between) or belongs to a
// repeated code such as "5F15.8", so that neighbouring numbers never run together and a line
// can always be split at blanks. Only an int that does not fit, or a value in an F or G field too
// narrow for even one digit in exponent form (about 5 columns), makes its field grow: it is
// written in full, after one blank where one must stay (an F or G value as the shorter of its
// fixed text and three significant digits in exponent form): "I6" of 1000000 is "1000000",
// "3I6" of it " 1000000", "F4.1" of 100.0 "100.0". A line holds its layout's width otherwise.

// Codes may be written in lower case; blanks between items are ignored. Widths and counts are
// positive (the decimals d may be 0), at most 100000; groups nest at most 16 deep.
//
// Items are taken in order. When items remain after the last code, a new line starts and the codes
// are reused from the last parenthesised group at top level (with its repeat count), or from the
// beginning when there is none: "8F10.4" prints eight values a line, "1X,13I6" thirteen, each line
// starting with a blank. Output stops at the first data code (I, F, G, A) with no item left, or at
// the end of the codes; the literals and line ends before it are written, and the blanks of X codes
// where a literal follows them. So an empty item list with "8F10.4" or "1X,13I6" prints an empty
// line, "I5,/" with one item prints a line and an empty one, and no line ends in X blanks.
//
// Errors (std::invalid_argument, and nothing is written): a malformed layout; an item that does
// not match its code (a double for I, a text for I, F or G, a number for A); items left over by a
// layout whose reused part has no data code.
#pragma once

#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelmoran {

// One value of a formatted record.
using fitem = std::variant<int, double, std::string>;

// The text of one formatted write: every line, including the last, ends with '\n'.
// Throws std::invalid_argument on a malformed layout or an item that does not match its code.
std::string formatted(std::string_view layout, const std::vector<fitem>& items);
std::string formatted(std::string_view layout, std::initializer_list<fitem> items);

// As formatted, but appends the text to out (which keeps its capacity between calls).
// On an error out is left as it was.
void formatinto(std::string& out, std::string_view layout, std::span<const fitem> items);

// As formatinto with one item, once per value: formatted(layout, {v}) for each v in turn.
void formateach(std::string& out, std::string_view layout, std::span<const double> values);

// The shortest decimal text that reads back to v, as std::to_chars writes it ("0.1", "1e-300",
// "-0", "5e-324"; "nan", "inf", "-inf").
std::string shortest(double v);

// A free-form line: one blank, then the items separated by blanks, ends with '\n'. Texts as they
// stand, ints in decimal, doubles in the shortest form that reads back to the same value
// ("0.1", "1e-300", "-0", "5e-324"); NaN, Infinity, -Infinity spelled so. No items gives "\n".
std::string freeform(const std::vector<fitem>& items);
std::string freeform(std::initializer_list<fitem> items);

// As freeform, but appends the line to out.
void freeinto(std::string& out, std::span<const fitem> items);

}  // namespace zelmoran
