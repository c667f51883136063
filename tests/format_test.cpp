// Fixed-format and free-form output: field codes, reuse of layouts, errors, and the line writer.
#include "kernel/format.h"
#include "kernel/writer.h"
#include "tests/support.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <utility>

using namespace zelmoran;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The ints from..to as items.
std::vector<fitem> ints(int from, int to) {
  std::vector<fitem> v;
  for (int i = from; i <= to; ++i) v.emplace_back(i);
  return v;
}

struct fcase {
  const char* layout;
  std::vector<fitem> items;
  std::string expect;
};

// Each case: the layout, its items, and the exact text.
const std::vector<fcase>& fieldcases() {
  static const std::vector<fcase> cases = {
      // Iw: right-aligned; a field too narrow grows, after a blank next to another field.
      {"I6", {42}, "    42\n"},
      {"I6", {-12345}, "-12345\n"},
      {"I6", {1000000}, "1000000\n"},
      {"I6", {-100000}, "-100000\n"},
      {"3I6", {1, 1000000, 2}, "     1 1000000     2\n"},
      {"2I6", {-12345, 7}, " -12345     7\n"},  // a repeated code keeps its first column blank
      {"I2,I6", {1, 123456}, " 1 123456\n"},
      {"\"x=\",I3", {123}, "x=123\n"},        // a literal is no neighbouring field
      // Fw.d: the "0" before the point only when there is room.
      {"F4.1", {0.0}, " 0.0\n"},
      {"F5.4", {0.1234}, ".1234\n"},
      {"F6.4", {0.1234}, "0.1234\n"},
      {"F3.1", {-0.5}, "-.5\n"},
      {"F4.1", {-0.5}, "-0.5\n"},
      {"F4.4", {0.1234}, ".1234\n"},  // no room for one digit in exponent form: the field grows
      // Decimal rounding of the binary value: 0.125 and 0.375 are exact ties (to even), 2.675 and
      // 1.005 lie just below their halves.
      {"F5.2", {0.125}, " 0.12\n"},
      {"F5.2", {0.375}, " 0.38\n"},
      {"F5.2", {2.675}, " 2.67\n"},
      {"F6.2", {-1.005}, " -1.00\n"},
      {"F4.1", {9.96}, "10.0\n"},
      {"F4.2", {9.996}, "10.00\n"},  // rounds up to 10.00, one column too many: the field grows
      // A value too wide for its field: exponent form in the same columns, as many digits as fit.
      {"F10.4", {123456.78}, "1.2346e+05\n"},
      {"F10.4", {-12345.678}, "-1.235e+04\n"},
      {"F10.4", {-1234.5678}, "-1234.5678\n"},
      {"F10.4", {9999999.99996}, "1.0000e+07\n"},
      {"F10.4", {-1e300}, "-1.00e+300\n"},
      {"F15.8", {1.7976931348623157e308}, "1.79769313e+308\n"},
      {"F15.8", {-1e300}, "-1.0000000e+300\n"},
      {"F12.5", {5e-324}, "     0.00000\n"},
      {"F6.2", {-1e300}, "-1.00e+300\n"},  // not even one digit fits: three, and the field grows
      // Next to another field, or in a repeated code, a number keeps its first column blank.
      {"2F10.4", {-1234.5678, 0.5}, " -1.23e+03    0.5000\n"},
      {"F10.4,F10.4", {0.5, -1234.5678}, "    0.5000 -1.23e+03\n"},
      {"F10.4,1X,F10.4", {0.5, -1234.5678}, "    0.5000 -1234.5678\n"},
      {"F10.4,\" \",F10.4", {0.5, -1234.5678}, "    0.5000 -1234.5678\n"},
      {"A8,F6.2", {"Intercpt", 123.45}, "Intercpt 1e+02\n"},
      {"5F15.8", {123456.12345678, -12345.12345678}, " 1.23456123e+05 -1.2345123e+04\n"},
      // Gw.d: fewer than 3 significant digits of a non-zero value go to exponent form.
      {"G12.5", {0.00005}, "5.000000e-05\n"},
      {"G12.5", {-0.000001}, "-1.00000e-06\n"},
      {"G12.5", {0.00012}, "1.200000e-04\n"},
      {"G12.5", {0.00123}, "     0.00123\n"},
      {"G12.5", {-12.5}, "   -12.50000\n"},
      {"G12.5", {0.0}, "     0.00000\n"},
      {"G12.5", {-0.0}, "    -0.00000\n"},
      {"G12.5", {12345678.9}, "1.234568e+07\n"},
      {"G4.2", {0.001}, "0.00\n"},  // exponent form does not fit: fixed as it stands
      {"G12.5", {nan}, "         NaN\n"},
      {"1X,A8,2(5X,G12.5)", {"Intercpt", 0.00005, 0.00001},
       " Intercpt     5.000000e-05     1.000000e-05\n"},
      // Negative values that round to zero keep their sign.
      {"F5.2", {-0.001}, "-0.00\n"},
      {"F4.2", {-0.001}, "-.00\n"},
      {"F3.2", {-0.001}, "-.00\n"},
      {"F5.2", {-0.0}, "-0.00\n"},
      // No decimals: the point is still written.
      {"F5.0", {2.0}, "   2.\n"},
      {"F5.0", {2.5}, "   2.\n"},
      {"F2.0", {0.4}, "0.\n"},
      // An int in an F field prints as its double value.
      {"F6.2", {3}, "  3.00\n"},
      // Non-finite values spelled out; a field too narrow for them grows.
      {"F12.5", {nan}, "         NaN\n"},
      {"F12.5", {inf}, "    Infinity\n"},
      {"F12.5", {-inf}, "   -Infinity\n"},
      {"F4.1", {nan}, " NaN\n"},
      {"F4.1", {inf}, "Infinity\n"},
      {"F8.1", {-inf}, "-Infinity\n"},
      {"F2.1", {nan}, "NaN\n"},
      {"2F4.1", {nan, inf}, " NaN Infinity\n"},
      // Aw cuts or pads on the left; bare A writes the text as it stands.
      {"A8", {"Intercpt"}, "Intercpt\n"},
      {"A8", {"ab"}, "      ab\n"},
      {"A4", {"abcdefg"}, "abcd\n"},
      {"A", {"as it stands "}, "as it stands \n"},
      {"1X,A20", {"data.dat"}, "             data.dat\n"},
      {"1X,2A4", {"abcd", "efgh", "ijkl", "mnop"}, " abcdefgh\n ijklmnop\n"},
      // Literals, blanks, line ends.
      {"\"Model\",I2,\" Sampling Variance-Covariance Matrix\"", {1},
       "Model 1 Sampling Variance-Covariance Matrix\n"},
      {"1X,\"Final Ridge value =\",F4.1", {0.0}, " Final Ridge value = 0.0\n"},
      {"\"say \"\"hi\"\"\"", {}, "say \"hi\"\n"},
      {"I3,/,I3", {1, 2}, "  1\n  2\n"},
      {"I3/I3", {1, 2}, "  1\n  2\n"},
      {"I3,2/", {1}, "  1\n\n\n"},
      {"\"a\",/", {}, "a\n\n"},
      {"I3,5X", {1}, "  1\n"},  // blanks that nothing follows are not written
      {"I3,5X,\"|\"", {1}, "  1     |\n"},
      {" i3 , f5.1 ", {1, 2.0}, "  1  2.0\n"},
      // Output stops at the first data code without an item; what comes before it is written.
      {"8F10.4", {}, "\n"},
      {"1X,13I6", {}, "\n"},
      {"3X,\"x=\",2X,I3", {}, "   x=\n"},
      {"\"x=\",I3,\" end\"", {}, "x=\n"},
      {"2(I2,2(\"-\",I1))", {1, 2, 3}, " 1-2-3\n"},
      {"2(I2,2(\"-\",I1))", {1, 2, 3, 4}, " 1-2-3 4-\n"},
      {"2(I2,2(\"-\",I1))", ints(1, 6), " 1-2-3 4-5-6\n"},
      {"", {}, "\n"},
      // Reuse from the start when there is no group.
      {"1X,13I6", ints(1, 27),
       "      1     2     3     4     5     6     7     8     9    10    11    12    13\n"
       "     14    15    16    17    18    19    20    21    22    23    24    25    26\n"
       "     27\n"},
      {"1X,13I6", ints(1, 26),
       "      1     2     3     4     5     6     7     8     9    10    11    12    13\n"
       "     14    15    16    17    18    19    20    21    22    23    24    25    26\n"},
      {"8F10.4", {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, -0.25},
       "    1.0000    2.0000    3.0000    4.0000    5.0000    6.0000    7.0000    8.0000\n"
       "   -0.2500\n"},
      {"5F15.8", {1.0, 2.0, 3.0, 4.0, 5.0, 0.5, -1e-9},
       "     1.00000000     2.00000000     3.00000000     4.00000000     5.00000000\n"
       "     0.50000000    -0.00000000\n"},
      {"1X,6F13.7", {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0},
       "     1.0000000    2.0000000    3.0000000    4.0000000    5.0000000    6.0000000\n"
       "     7.0000000    8.0000000\n"},
      // Reuse from the last top-level group, with its count.
      {"1X,A8,4(5X,F12.5)", {"Intercpt", 1.5, 0.25, 6.0, 0.0},
       " Intercpt          1.50000          0.25000          6.00000          0.00000\n"},
      {"1X,A8,4(5X,F12.5)", {"Intercpt", 1.0, 2.0, 3.0, 4.0, 5.0, 6.0},
       " Intercpt          1.00000          2.00000          3.00000          4.00000\n"
       "          5.00000          6.00000\n"},
      {"\"<\",2(I1,\",\"),\">\"", ints(1, 5), "<1,2,>\n3,4,>\n5,\n"},
      {"2(I2)", ints(1, 3), " 1 2\n 3\n"},
      // Parentheses around the whole layout belong to it, not to a group.
      {"(1X,A8,4(5X,F12.5))", {"Intercpt", 1.0, 2.0, 3.0, 4.0, 5.0, 6.0},
       " Intercpt          1.00000          2.00000          3.00000          4.00000\n"
       "          5.00000          6.00000\n"},
      {"(I2)", ints(1, 2), " 1\n 2\n"},
      // The record layouts of the result files.
      {"F15.6,2I8", {1234.5, 12, 20}, "    1234.500000      12      20\n"},
      {"2I12,2F15.8", {7, 3, 0.5, 0.25}, "           7           3     0.50000000     0.25000000\n"},
      {"24X,3F15.8", {0.5, -0.125, 2.0},
       "                             0.50000000    -0.12500000     2.00000000\n"},
  };
  return cases;
}

TEST(Formatted, FieldCodesAndReuse) {
  for (const auto& c : fieldcases()) {
    SCOPED_TRACE(std::string("layout ") + c.layout);
    EXPECT_EQ(formatted(c.layout, c.items), c.expect);
  }
}

// Half a unit in the last digit a number's text shows: 5e-5 for "0.1234", 5e-3 for "1.23e+05"
// (times 10^5).
long double halfunit(const std::string& t) {
  const size_t e = t.find_first_of("eE");
  const std::string mant = t.substr(0, e);
  const size_t point = mant.find('.');
  const int decimals = point == std::string::npos ? 0 : static_cast<int>(mant.size() - point - 1);
  const int exp10 = e == std::string::npos ? 0 : std::stoi(t.substr(e + 1));
  return 0.5L * std::pow(10.0L, exp10 - decimals);
}

// Every layout of the result files and the report, over values huge, tiny, negative and ordinary
// in every position: no asterisks, every line as wide as its layout, and split at blanks the
// line gives back each item, every number within half a unit of its last printed digit. A G
// field shows at least three significant digits of a non-zero value.
TEST(Formatted, EveryNumberReadsBackFromItsColumns) {
  const double values[] = {0.0,     -0.0,        1.0,          -1.0,         3.14159265358979,
                           1e-300,  -2.5e-9,     5e-5,         -0.00012345,  12345.678,
                           -123456.789, 76715.3428402, 1e5 + 1.0 / 3.0, 1.234e7, -9.99999999e9,
                           1e15,    -1e300,      1.7976931348623157e308, 5e-324, 0.1 + 0.2};
  struct lcase {
    const char* layout;
    std::vector<char> kinds;  // per item: 'a' a label, 'i' a count, 'd' an identifier, 'f' or 'g' a double
    int width;                // of a line
    const char* label = "Intercpt";
  };
  const lcase layouts[] = {
      {"5F15.8", {'f', 'f', 'f', 'f', 'f'}, 75},                         // estimates
      {"F15.6,2I8", {'f', 'i', 'i'}, 31},                                // deviance, passes
      {"1X,6F13.7", {'f', 'f', 'f', 'f', 'f', 'f'}, 79},                 // variance matrix
      {"2I12,2F15.8", {'d', 'd', 'f', 'f'}, 54},                         // empirical Bayes
      {"24X,3F15.8", {'f', 'f', 'f'}, 69},
      {"F15.8", {'f'}, 15},                                              // residuals
      {"1X,A8,2(5X,G12.5),2(5X,F12.5)", {'a', 'g', 'g', 'f', 'f'}, 77},  // report rows
      {"1X,A,F12.3", {'a', 'f'}, 46, "Log Likelihood                 = "},
      {"1X,A8,4F12.4", {'a', 'f', 'f', 'f', 'f'}, 57},                   // descriptives
      {"8F10.4", {'f', 'f', 'f', 'f', 'f', 'f', 'f', 'f'}, 80},
  };
  const int counts[] = {1, 0, 200, 9999999}, ids[] = {1, -2147483647 - 1, 2147483647, 0, 1000000};
  const size_t nv = std::size(values);
  for (const lcase& l : layouts) {
    for (size_t start = 0; start < nv; ++start) {
      std::vector<fitem> items;
      std::vector<double> want;
      size_t k = start;
      for (char kind : l.kinds) {
        if (kind == 'a') {
          items.emplace_back(std::string(l.label));
        } else if (kind == 'i' || kind == 'd') {
          const int v = kind == 'i' ? counts[k % std::size(counts)] : ids[k % std::size(ids)];
          items.emplace_back(v);
          want.push_back(v);
        } else {
          items.emplace_back(values[k % nv]);
          want.push_back(values[k % nv]);
        }
        ++k;
      }
      const std::string line = formatted(l.layout, items);
      SCOPED_TRACE(std::string(l.layout) + ": " + line);
      EXPECT_EQ(line.find('*'), std::string::npos);
      EXPECT_EQ(line.size(), static_cast<size_t>(l.width) + 1);
      std::istringstream in(line);
      std::vector<std::string> tokens;
      for (std::string t; in >> t;) tokens.push_back(t);
      // The labels come first; a label of several words gives several tokens.
      size_t labelwords = 0;
      for (const fitem& it : items)
        if (const std::string* text = std::get_if<std::string>(&it)) {
          std::istringstream words(*text);
          for (std::string w; words >> w;) ++labelwords;
        }
      ASSERT_EQ(tokens.size(), labelwords + want.size());
      size_t n = 0;
      for (size_t j = 0; j < l.kinds.size(); ++j) {
        if (l.kinds[j] == 'a') continue;
        const std::string& t = tokens[labelwords + n];
        char* end = nullptr;
        // Read as long double: the largest double, rounded up to its printed digits, exceeds the
        // double range.
        const long double back = std::strtold(t.c_str(), &end);
        EXPECT_EQ(end, t.c_str() + t.size()) << t;
        const double v = want[n];
        EXPECT_LE(std::fabs(back - v), halfunit(t) * (1 + 1e-12L)) << t << " for " << v;
        if (l.kinds[j] == 'g' && v != 0) {
          int digits = 0;
          for (char c : t.substr(0, t.find('e')))
            if (c >= '0' && c <= '9' && (digits > 0 || c != '0')) ++digits;
          EXPECT_GE(digits, 3) << t;
        }
        ++n;
      }
    }
  }
}

TEST(Formatted, WideFieldsMatchTheCLibrary) {
  // Texts longer than a few hundred characters take another path; glibc's "%.*f" is the
  // reference for the digits, and "%.16e" for a value too wide.
  struct wcase {
    int w, d;
    double v;
  };
  const wcase cases[] = {{600, 200, 1e300}, {400, 380, -1.0 / 3.0}, {320, 3, -1.7976931348623157e308},
                         {400, 200, 1e300}};
  for (const auto& c : cases) {
    std::string l = "F";
    l += std::to_string(c.w) + "." + std::to_string(c.d);
    SCOPED_TRACE(l);
    std::vector<char> buf(1024);
    const int n = std::snprintf(buf.data(), buf.size(), "%.*f", c.d, c.v);
    std::string expect = buf.data();
    if (n > c.w) {
      // Too wide: exponent form with 17 significant digits, as "%.16e" writes it.
      std::snprintf(buf.data(), buf.size(), "%.16e", c.v);
      expect = buf.data();
    }
    expect = std::string(static_cast<size_t>(c.w) - expect.size(), ' ') + expect + '\n';
    EXPECT_EQ(formatted(l, {c.v}), expect);
  }
}

TEST(Formatted, MalformedLayoutsThrow) {
  const char* layouts[] = {
      "I",      "I0",      "F10",     "F10.",     "F.2",         "Q5",     "I5 I6",
      "I5,,I6", ",I5",     "I5,",     "(I5",      "I5)",         "()",     "3\"x\"",
      "X",      "0X",      "\"abc",   "I5.2",     "F10.4.2",     "I100001", "2",
      "2(I5,)", "0(I5)",   "A0",      "I5\"x\"",
      "((((((((((((((((((I1))))))))))))))))))",  // 18 levels, more than the nesting allowed
  };
  for (const char* l : layouts) {
    SCOPED_TRACE(std::string("layout ") + l);
    EXPECT_THROW(formatted(l, {1}), std::invalid_argument);
  }
}

TEST(Formatted, ItemsThatDoNotMatchThrowAndLeaveTheOutput) {
  struct mcase {
    const char* layout;
    std::vector<fitem> items;
  };
  const mcase cases[] = {
      {"I2,I5", {1, 1.5}},         // a double in an I field
      {"I2,I5", {1, "x"}},
      {"I2,F5.1", {1, "x"}},
      {"I2,A5", {1, 1}},
      {"I2,A5", {1, 1.0}},
      {"\"x\"", {1}},              // no data code at all
      {"I2,(\"x\")", {1, 2}},      // the reused part has no data code
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("layout ") + c.layout);
    std::string out = "kept";
    EXPECT_THROW(formatinto(out, c.layout, c.items), std::invalid_argument);
    EXPECT_EQ(out, "kept");
  }
}

TEST(Formatted, ManyLayoutsInTurn) {
  // More distinct layouts than are kept parsed, twice over: each must still be its own.
  for (int round = 0; round < 2; ++round)
    for (int w = 1; w <= 40; ++w) {
      std::string l = "I";
      l += std::to_string(w);
      std::string expect(static_cast<size_t>(w - 1), ' ');
      expect += "7\n";
      EXPECT_EQ(formatted(l, {7}), expect) << l;
    }
  std::string l = "I3";
  EXPECT_EQ(formatted(l, {7}), "  7\n");
  l[1] = '5';
  EXPECT_EQ(formatted(l, {7}), "    7\n");
}

// One layout over many values, as the result files write a column: the lines of formatted(layout,
// {v}) for each value in turn, and nothing on an error.
TEST(Formatted, EachValueOnItsOwnLineAsFormattedWritesIt) {
  const std::vector<double> values = {0.0, -0.0, 1.5, -2.25e-9, 123456.78901234, 1e300, -1e300, nan, inf, -inf,
                                      0.125, 1.0 / 3.0, -0.5};
  for (const char* layout : {"F15.8", "1X,F13.7", "\"z=\",F6.2", "2F9.3"}) {
    SCOPED_TRACE(layout);
    std::string expect = "kept";
    for (double v : values) expect += formatted(layout, {v});
    std::string out = "kept";
    formateach(out, layout, values);
    EXPECT_EQ(out, expect);
  }
  std::string out = "kept";
  EXPECT_THROW(formateach(out, "I5", values), std::invalid_argument);  // a double in an I field
  EXPECT_THROW(formateach(out, "F15.", values), std::invalid_argument);
  EXPECT_EQ(out, "kept");
}

TEST(Freeform, LineLayout) {
  EXPECT_EQ(freeform({}), "\n");
  EXPECT_EQ(freeform({"Model without Scale Parameters"}), " Model without Scale Parameters\n");
  EXPECT_EQ(freeform({"x", 3, -12, 0.1, 2.0, -0.0}), " x 3 -12 0.1 2 -0\n");
  EXPECT_EQ(freeform({nan, inf, -inf}), " NaN Infinity -Infinity\n");
}

TEST(Freeform, DoublesReadBackExactly) {
  const double values[] = {0.1, 1.0 / 3.0, 1e-300, -0.0, 5e-324, 1.7976931348623157e308,
                           2.2250738585072014e-308, -123456789.123456789, 2.675, 1e21, 1e-7};
  for (double v : values) {
    const std::string line = freeform({v});
    ASSERT_GE(line.size(), 3u);
    EXPECT_EQ(line.front(), ' ');
    EXPECT_EQ(line.back(), '\n');
    const double back = std::strtod(line.c_str() + 1, nullptr);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(v)) << line;
  }
}

// The program's messages and echoed settings spell the special values as std::to_chars does,
// unlike a free-form line.
TEST(Shortest, TextOfEachKindOfValue) {
  const std::pair<double, const char*> cases[] = {{0.1, "0.1"},     {2.0, "2"},      {-0.0, "-0"},
                                                  {1e-300, "1e-300"}, {5e-324, "5e-324"}, {1e21, "1e+21"},
                                                  {nan, "nan"},     {inf, "inf"},    {-inf, "-inf"}};
  for (const auto& [v, text] : cases) EXPECT_EQ(text, shortest(v)) << text;
}

using testsupport::readfile;

std::string tmpname(const char* leaf) { return ::testing::TempDir() + "zelmoran_format_" + leaf; }

TEST(Writer, WritesAndReplaces) {
  const std::string name = tmpname("writes.txt");
  writer w;
  wopen(w, name);
  wput(w, "1X,13I6", ints(1, 14));
  wfree(w, {"a", 1, 0.5});
  wtext(w, "plain");
  wput(w, "8F10.4", {});
  wlines(w, "two\nlines\n");
  wclose(w);
  EXPECT_EQ(readfile(name),
            "      1     2     3     4     5     6     7     8     9    10    11    12    13\n"
            "     14\n"
            " a 1 0.5\nplain\n\ntwo\nlines\n");
  wopen(w, name);
  wtext(w, "short");
  wclose(w);
  EXPECT_EQ(readfile(name), "short\n");
  std::filesystem::remove(name);
}

TEST(Writer, LayoutErrorWritesNothing) {
  const std::string name = tmpname("layouterror.txt");
  writer w;
  wopen(w, name);
  wtext(w, "ok");
  EXPECT_THROW(wput(w, "I2,I2", {1, 2.0}), std::invalid_argument);
  EXPECT_THROW(wput(w, "I2,", {1}), std::invalid_argument);
  wclose(w);
  EXPECT_EQ(readfile(name), "ok\n");
  std::filesystem::remove(name);
}

// A writer left open by an exception closes its file, flushing what it holds, and a close that
// fails there says nothing.
TEST(Writer, ClosesWhenItGoesOutOfScope) {
  const auto openfiles = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  const std::string name = tmpname("scope.txt");
  const std::size_t before = openfiles();
  try {
    writer w;
    wopen(w, name);
    wtext(w, "kept");
    throw std::runtime_error("the step failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(before, openfiles());
  EXPECT_EQ(readfile(name), "kept\n");
  std::filesystem::remove(name);
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  EXPECT_NO_THROW({
    writer w;
    wopen(w, "/dev/full");
    wtext(w, "x");
  });
  EXPECT_EQ(before, openfiles());
}

TEST(Writer, FileErrors) {
  const std::string missing = tmpname("no_such_folder/x.out");
  writer w;
  try {
    wopen(w, missing);
    FAIL() << "wopen of a file in a missing folder did not throw";
  } catch (const fileerror& e) {
    EXPECT_EQ(std::string(e.what()), "cannot create " + missing + ": No such file or directory");
  }
  EXPECT_FALSE(w.isopen());
  EXPECT_THROW(wtext(w, "x"), fileerror);  // never opened

  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  // A short text stays in the buffer, so the failure shows in wclose, which still closes.
  wopen(w, "/dev/full");
  wtext(w, "x");
  try {
    wclose(w);
    FAIL() << "wclose after a failed flush did not throw";
  } catch (const fileerror& e) {
    EXPECT_EQ(std::string(e.what()), "cannot write /dev/full: No space left on device");
  }
  EXPECT_FALSE(w.isopen());
  // More text than the buffer holds fails in wput; wclose reports it again.
  wopen(w, "/dev/full");
  EXPECT_THROW(
      for (int i = 0; i < 10000; ++i) wput(w, "8F10.4", {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0}),
      fileerror);
  EXPECT_THROW(wclose(w), fileerror);
  EXPECT_FALSE(w.isopen());
}

}  // namespace
