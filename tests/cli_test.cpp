// The program's input side: free-form numbers, the definition file and its echo, the checks of
// the settings, and the data reader with its cluster index. Every test runs in a fresh temporary
// folder that is also the working directory, so file names stay short and relative.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "cli/freeform.h"
#include "cli/readat.h"
#include "cli/settings.h"
#include "tests/support.h"

namespace zelmoran {
namespace {

namespace fs = std::filesystem;

// These two are fed in as bad settings and missing-value codes. A NaN compares unequal to itself,
// so an expected NaN cannot go through EXPECT_EQ: the number test asks std::isnan instead, and the
// settings and data tests look for the text "nan" in the message.
const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

using InputTest = testsupport::TempFolder;
using testsupport::readfile;

// Binary mode matters: in text mode some platforms would rewrite the line ends, and the cases on
// LF, CRLF and bare CR would no longer test the bytes they spell out. An existing file is
// replaced. The function returns void because ASSERT_NE needs that, and a failed ASSERT leaves
// only this helper, so the calling test runs on.
void put(const std::string& name, const std::string& text) {
  std::FILE* f = std::fopen(name.c_str(), "wb");
  ASSERT_NE(f, nullptr) << name;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// A CR goes in before each LF even where one already stands, so "a\r\n" becomes "a\r\r\n". The
// case "three effects, CRLF" passes such a line, which means the reader has to cope with two CRs
// at the end of the RANDOM line.
std::string crlf(const std::string& s) {
  std::string t;
  for (char c : s) {
    if (c == '\n') t += '\r';
    t += c;
  }
  return t;
}

// The text with CR-only line ends (old Mac files).
std::string cronly(const std::string& s) {
  // Replacing each LF leaves a text with no LF at all, and that is the condition under which the
  // reader takes a lone CR as a line end. A CRLF text passed in here would come out with doubled
  // CRs, which read as extra empty lines.
  std::string t = s;
  for (char& c : t)
    if (c == '\n') c = '\r';
  return t;
}

// Being a std::string, it is joined to the following text at run time. Inside one literal, a hex
// digit such as "a" or "1" right after \xBF would be taken into the escape. This is why the tables
// that spell the mark out as a literal close the quotes after it.
const std::string bom = "\xEF\xBB\xBF";  // the UTF-8 byte-order mark

// Gives the fixed-width form in which settings hold text: titles 72 columns, file names 80, labels
// 8. Longer text is cut first and shorter text filled with blanks, so pad("d.dat", 80) is 5
// characters and 75 blanks, and pad("LONGLABEL", 8) would be "LONGLABE".
std::string pad(const std::string& s, std::size_t w) {
  std::string t = s.substr(0, w);
  t.resize(w, ' ');
  return t;
}

// The message of the runerror that f throws ("" when it throws none).
std::string failure(const std::function<void()>& f) {
  // Only a runerror is turned into text. Any other exception passes through and fails the running
  // test, so a wrong exception type cannot be mistaken for a refusal. Callers compare the result
  // with "" to assert success, which relies on every runerror carrying a message that is not
  // empty.
  try {
    f();
  } catch (const runerror& e) {
    return e.what();
  }
  return "";
}

// The parts are looked for independently, so their order in the message is not checked. EXPECT is
// used instead of ASSERT so that one run reports every missing part. The message must also be a
// single line, whatever text from the input it quotes.
void expectparts(const std::string& msg, const std::vector<std::string>& parts) {
  EXPECT_NE(msg, "") << "no runerror";
  EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
  for (const std::string& p : parts)
    EXPECT_NE(msg.find(p), std::string::npos) << msg << "\n  lacks: " << p;
}

// A definition with every group present: p = 2, r = 1, s = 1, miss = 1.
const std::string fulldef =
    "Title line one\n"
    "Title line two\n"
    "d.dat\n"
    "out.txt\n"
    "echo.def\n"
    "5 2 1 1 0 0 0 1e-5 11 1 200 1 0 1\n"
    "1 2\n"
    "3 4\n"
    "3\n"
    "5\n"
    "Y\n"
    "X1      X2\n"
    "U1\n"
    "W1\n"
    "-9\n"
    "-9 -8\n"
    "-7\n"
    "-6\n";

// No covariates at all, s = 0 with snint = 1.
const std::string zerodef =
    "T1\n"
    "T2\n"
    "d.dat\n"
    "o.out\n"
    "echo.def\n"
    "3 0 0 0 0 0 1 1e-4 5 0 50 1 0 0\n"
    "1 2\n"
    "YLAB\n"
    "-9\n";

// ---------------------------------------------------------------------------------------------
// Numbers

TEST(FfNumber, AcceptsFortranFormsAndRejectsTheRest) {
  // The accepted forms include overflow and underflow: "1e999" gives infinity and "1e-999" gives
  // 0, both with a true result. Refusing values that are not finite is thus left to later steps:
  // checkdef does it for conv and the missing-value codes, readat for the positions the model
  // uses.
  struct Case {
    const char* text;
    bool ok;
    double v;
  } cases[] = {
      {"1.0e-5", true, 1.0e-5}, {"1.0D-5", true, 1.0e-5}, {"1d-5", true, 1.0e-5},
      {"2.5D+3", true, 2500},   {"+3", true, 3},          {"-.5", true, -0.5},
      {"5.", true, 5},          {"1E2", true, 100},       {"1e999", true, inf},
      {"-1D999", true, -inf},   {"1e-999", true, 0},      {"inf", true, inf},
      {"1x", false, 0},         {"", false, 0},           {"+", false, 0},
      {"+-1", false, 0},        {"--1", false, 0},        {"1.5.2", false, 0},
      {"0x10", false, 0},       {"d5", false, 0},         {"1e", false, 0},
      {"1d5d3", false, 0},      {"3*1.0", false, 0},      {"1/", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The start value equals none of the expected ones, so a call that returns true without
    // storing a number fails the comparison below. After a false result v is not looked at, so
    // nothing is promised about its content then.
    double v = -12345;
    EXPECT_EQ(ffnumber(c.text, v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.v);
    }
  }
  double v = 0;
  // NaN stands outside the table because the EXPECT_EQ in the loop would fail on it even when it
  // is read correctly.
  EXPECT_TRUE(ffnumber("nan", v));
  EXPECT_TRUE(std::isnan(v));
}

TEST_F(InputTest, FreeFormReadsSpanLinesAndDiscardTheirTails) {
  put("f.txt", "1, 2\t3\r\n\n4 5 junk\n6\n");
  ffreader rd;
  ASSERT_TRUE(ffopen(rd, "f.txt"));
  std::vector<double> v;
  EXPECT_EQ(ffreal(rd, 4, v), 4u);  // lines 1-3; "5 junk" is discarded unread
  EXPECT_EQ(v, (std::vector<double>{1, 2, 3, 4}));
  // After a read, first is the line on which it began and line the one on which it ended. Messages
  // that name a range of lines need both.
  EXPECT_EQ(rd.first, 1);
  EXPECT_EQ(rd.line, 3);
  std::vector<int> k;
  // Running out of file is not an error at this level: the call returns how many values it got and
  // leaves just those in the vector. The caller has to compare the count with what it asked for,
  // and one more read at the end gives 0.
  EXPECT_EQ(ffint(rd, 3, k), 1u);  // the file ends after one value
  EXPECT_EQ(k, (std::vector<int>{6}));
  EXPECT_EQ(ffreal(rd, 1, v), 0u);
  ffclose(rd);
}

TEST_F(InputTest, FreeFormErrorsNameLineAndText) {
  struct Case {
    const char* text;
    bool integer;
    long long line;
    const char* msg;
  } cases[] = {
      {"1 2\n3 abc\n", false, 2, "\"abc\" is not a number"},
      {"1,,2\n", false, 1, "\",\" has no value before it (an empty field)"},
      {"1\n, 2\n", false, 2, "\",\" has no value before it (an empty field)"},
      {"1 2.5\n", true, 1, "\"2.5\" is not an integer"},
      {"1 inf\n", true, 1, "\"inf\" is not an integer"},
      {"3000000000\n", true, 1, "\"3000000000\" is outside the range of a 32-bit integer"},
      {"1 \x01\x02" "b\n", false, 1, "\"??b\" is not a number"},
  };
  // Each read asks for four values, more than any text holds, so the reader has to go on until it
  // meets the fault. In the last case the two control characters are shown as "?", which keeps raw
  // bytes from the file out of the message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    put("f.txt", c.text);
    ffreader rd;
    ASSERT_TRUE(ffopen(rd, "f.txt"));
    std::vector<double> v;
    std::vector<int> k;
    try {
      if (c.integer) {
        ffint(rd, 4, k);
      } else {
        ffreal(rd, 4, v);
      }
      // Reached only when the read returned normally, which would otherwise let the case pass
      // without a check.
      ADD_FAILURE() << "no inputerror";
    } catch (const inputerror& e) {
      EXPECT_EQ(e.file, "f.txt");
      EXPECT_EQ(e.line, c.line);
      EXPECT_EQ(std::string(e.what()), c.msg);
    }
    ffclose(rd);
  }
}

TEST_F(InputTest, FreeFormLinesLongerThanTheBlockAndWithoutLineEnd) {
  // 100000 values on one line cross several read blocks; the last line has no line end.
  std::string text;
  // The numbers take 488895 digits and the blanks 100000 bytes, 588895 in all, so this one line
  // runs through nearly nine blocks of 64 KiB and block edges can fall inside a number. A number
  // split or joined at an edge would shift the values after it, which the checks at the front, in
  // the middle and at the end would show.
  for (int k = 1; k <= 100000; ++k) text += std::to_string(k) + ' ';
  text += "\nlast";
  put("f.txt", text);
  ffreader rd;
  ASSERT_TRUE(ffopen(rd, "f.txt"));
  std::vector<int> k;
  ASSERT_EQ(ffint(rd, 100000, k), 100000u);
  EXPECT_EQ(k.front(), 1);
  EXPECT_EQ(k[65535], 65536);
  EXPECT_EQ(k.back(), 100000);
  ASSERT_TRUE(ffline(rd));
  EXPECT_EQ(rd.buf, "last");
  EXPECT_EQ(rd.line, 2);
  EXPECT_FALSE(ffline(rd));
  ffclose(rd);
}

// The lines a file is split into: LF and CRLF; CR alone where the file has no LF (a carriage return
// is white space inside a line of an LF file); a byte-order mark opening the file is skipped.
TEST_F(InputTest, FreeFormLineEndsAndByteOrderMark) {
  using lines = std::vector<std::string>;
  // CR line ends with a CRLF whose CR ends the first 64 KiB block and whose LF opens the second.
  std::string split;
  // The 16383 lines of 4 bytes fill 65532 bytes and "xyz" takes the next three, so the CR lands on
  // the last byte of the first block. That block shows no LF, yet the LF opening the next block
  // belongs to that CR. Taken by itself it would add an empty line between "xyz" and "last".
  for (int k = 0; k < 16383; ++k) split += "1 2\r";
  split += "xyz\r\nlast\r";  // the CR is byte 65536
  lines splitlines(16383, "1 2");
  splitlines.push_back("xyz");
  splitlines.push_back("last");
  struct Case {
    const char* name;
    std::string text;
    lines want;
  } cases[] = {
      {"LF", "a\nb\n\nc", {"a", "b", "", "c"}},
      {"CRLF", "a\r\nb\r\n", {"a", "b"}},
      {"CR only", "a\rb\r\rc", {"a", "b", "", "c"}},
      {"CR and LF in one block: LF line ends", "a\rb\r\nc\nd\r", {"a\rb", "c", "d"}},
      {"CR within a line of an LF file", "a\rb\nc\r\n", {"a\rb", "c"}},
      {"CRLF across two blocks of a CR file", split, splitlines},
      {"byte-order mark", bom + "a\nb\n", {"a", "b"}},
      {"byte-order mark, CR only", bom + "a\rb", {"a", "b"}},
      {"only a byte-order mark", bom, {}},
      {"a byte-order mark later is text", "a\n" + bom + "b\n", {"a", bom + "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put("f.txt", c.text);
    ffreader rd;
    ASSERT_TRUE(ffopen(rd, "f.txt"));
    lines got;
    while (ffline(rd)) got.push_back(rd.buf);
    ffclose(rd);
    EXPECT_EQ(got, c.want);
    // The counter has to agree with the lines handed out, empty ones included, since error
    // messages take their line numbers from it. A file holding only the byte-order mark counts 0
    // lines. The counter stays readable after ffclose.
    EXPECT_EQ(rd.line, static_cast<long long>(c.want.size()));
  }
}

// ---------------------------------------------------------------------------------------------
// Definition file

TEST_F(InputTest, ReadDefLayouts) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(const settings&)> check;
  };
  // Turns the full definition into one with p = 12, so every list that belongs to the mean model
  // has to grow with it: 12 positions, 12 labels and 12 codes. Labels stand ten to a line and need
  // a second line, while the positions are free-form and are split 8 + 4 just to cross a line.
  std::string twelve = fulldef;
  twelve.replace(twelve.find("5 2 1 1"), 7, "5 12 1 1");
  twelve.replace(twelve.find("3 4\n"), 4, "3 4 3 4 3 4 3 4\n3 4 3 4\n");
  // Ten fields of line one are cut by column: "LONGLABEL" runs into the second field.
  twelve.replace(twelve.find("X1      X2\n"), 11,
                 "LONGLABEL2      L3      L4      L5      L6      L7      L8      L9      L10\n"
                 "L11     L12LABELXX\n");
  // The groups that follow keep their old content. The check that umiss is still -7 shows that the
  // longer lists were used up exactly and nothing after them shifted.
  twelve.replace(twelve.find("-9 -8\n"), 6, "1 2 3 4 5 6 7 8 9 10 11 12\n");

  // Group 5 needs 14 values and collects them as 4 + 3 + 7 from three lines. The number of points
  // is written "1.1D1" and must still come out as the integer 11, so an integer field accepts a
  // real notation when the value is whole.
  const std::string spread =
      "T1\nT2\nd.dat\no.out\ne.def\n"
      "5 1 0 0\n0 0 1\n1.0D-5 1.1D1 1 200 1 0 1 99 junk\n"  // 14 values, extras ignored
      "1 2 77\n"                                           // id2ind from the next line
      "3\nY\nX\n-9d0\n-1.5D0\n";
  // With miss = 0 reading ends at the labels. The lines after them hold "1x" and "2y", which would
  // be refused as numbers if anything tried to read them, so a successful read proves they were
  // left alone.
  const std::string nomiss =
      "T1\nT2\nd.dat\no.out\ne.def\n"
      "3 1 0 0 0 0 0 0.001 5 0 50 0 0 0\n1 2\n3\nY\nX\n"
      "these lines are never read\n1x 2y\n";
  const std::string longnames = std::string(100, 'a') + "\n\n" + std::string(80, 'f') + "\n" +
                                "o.out\ne.def\n3 0 0 0 0 0 0 1e-4 5 0 50 0 0 0\n1 2\nY\n";
  // Commas, tabs and runs of blanks separate values alike. The identifier is in position 2 and the
  // dependent variable in position 1 here, so a reader that swapped the two or used fixed
  // positions would fail.
  const std::string mixedseps =
      "T1\nT2\nd.dat\no.out\ne.def\n"
      "5,1,1,0\t0,0,0  1E-3,7,0,10,0,1,2\n2,1\n4\n5\nYY\nXX\nUU\n";

  const Case cases[] = {
      {"all groups", fulldef,
       [](const settings& st) {
         EXPECT_EQ(st.head1, pad("Title line one", 72));
         EXPECT_EQ(st.head2, pad("Title line two", 72));
         EXPECT_EQ(st.filedat, pad("d.dat", 80));
         EXPECT_EQ(trimname(st.filedef), "echo.def");
         EXPECT_EQ(st.nvar, 5);
         EXPECT_EQ(st.conv, 1e-5);
         EXPECT_EQ(st.nq, 11);
         EXPECT_EQ(st.maxit, 200);
         EXPECT_EQ(st.ncov, 1);
         EXPECT_EQ(st.xind, (std::vector<int>{3, 4}));
         EXPECT_EQ(st.uind, (std::vector<int>{3}));
         EXPECT_EQ(st.wind, (std::vector<int>{5}));
         EXPECT_EQ(st.ylabel, "Y       ");
         EXPECT_EQ(st.blab, (std::vector<std::string>{"X1      ", "X2      "}));
         EXPECT_EQ(st.alab, (std::vector<std::string>{"U1      "}));
         EXPECT_EQ(st.tlab, (std::vector<std::string>{"W1      "}));
         EXPECT_EQ(st.ymiss, -9);
         EXPECT_EQ(st.xmiss, (std::vector<double>{-9, -8}));
         EXPECT_EQ(st.umiss, (std::vector<double>{-7}));
         EXPECT_EQ(st.wmiss, (std::vector<double>{-6}));
         EXPECT_EQ(st.ridgein, 0);
       }},
      {"counts of zero, snint adjusted", zerodef,
       [](const settings& st) {
         EXPECT_EQ(st.p + st.r + st.s, 0);
         EXPECT_TRUE(st.xind.empty() && st.uind.empty() && st.wind.empty());
         EXPECT_TRUE(st.blab.empty() && st.alab.empty() && st.tlab.empty());
         // The text sets snint = 1 together with s = 0, which would leave the WS variance model
         // without an intercept and without covariates. readdef changes snint to 0, so settings,
         // echo file and data reader all see the adjusted value.
         EXPECT_EQ(st.snint, 0);
         EXPECT_EQ(st.ylabel, "YLAB    ");
         EXPECT_EQ(st.ymiss, -9);
         EXPECT_TRUE(st.xmiss.empty() && st.umiss.empty() && st.wmiss.empty());
       }},
      {"twelve labels over two lines", twelve,
       [](const settings& st) {
         ASSERT_EQ(st.blab.size(), 12u);
         EXPECT_EQ(st.blab[0], "LONGLABE");
         EXPECT_EQ(st.blab[1], "L2      ");
         EXPECT_EQ(st.blab[9], "L10     ");
         EXPECT_EQ(st.blab[10], "L11     ");
         EXPECT_EQ(st.blab[11], "L12LABEL");
         EXPECT_EQ(st.alab, (std::vector<std::string>{"U1      "}));
         EXPECT_EQ(st.xind.size(), 12u);
         EXPECT_EQ(st.xmiss.size(), 12u);
         EXPECT_EQ(st.xmiss[11], 12);
         EXPECT_EQ(st.umiss, (std::vector<double>{-7}));
       }},
      {"group 5 over several lines, D exponents", spread,
       [](const settings& st) {
         EXPECT_EQ(st.nvar, 5);
         EXPECT_EQ(st.p, 1);
         EXPECT_EQ(st.snint, 0);  // s = 0 with snint = 1 in the file
         EXPECT_EQ(st.conv, 1e-5);
         EXPECT_EQ(st.nq, 11);
         EXPECT_EQ(st.ncov, 1);
         EXPECT_EQ(st.id2ind, 1);
         EXPECT_EQ(st.yind, 2);
         EXPECT_EQ(st.xind, (std::vector<int>{3}));
         EXPECT_EQ(st.ymiss, -9);
         EXPECT_EQ(st.xmiss, (std::vector<double>{-1.5}));
       }},
      {"miss other than 1 reads nothing after the labels", nomiss,
       [](const settings& st) {
         EXPECT_EQ(st.miss, 0);
         EXPECT_EQ(st.blab, (std::vector<std::string>{"X       "}));
         EXPECT_EQ(st.ymiss, 0);
         EXPECT_TRUE(st.xmiss.empty());
       }},
      {"long title cut, empty title padded", longnames,
       [](const settings& st) {
         EXPECT_EQ(st.head1, std::string(72, 'a'));
         EXPECT_EQ(st.head2, std::string(72, ' '));
         EXPECT_EQ(st.filedat, std::string(80, 'f'));
       }},
      {"CR line ends", cronly(fulldef),
       [](const settings& st) {
         EXPECT_EQ(st.head1, pad("Title line one", 72));
         EXPECT_EQ(trimname(st.filedat), "d.dat");
         EXPECT_EQ(st.ncov, 1);
         EXPECT_EQ(st.blab, (std::vector<std::string>{"X1      ", "X2      "}));
         EXPECT_EQ(st.wmiss, (std::vector<double>{-6}));
       }},
      {"byte-order mark", bom + fulldef,
       [](const settings& st) {
         EXPECT_EQ(st.head1, pad("Title line one", 72));
         EXPECT_EQ(st.nvar, 5);
       }},
      {"CRLF line ends", crlf(fulldef),
       [](const settings& st) {
         EXPECT_EQ(st.head1, pad("Title line one", 72));
         EXPECT_EQ(trimname(st.filedat), "d.dat");
         EXPECT_EQ(st.ylabel, "Y       ");
         EXPECT_EQ(st.blab, (std::vector<std::string>{"X1      ", "X2      "}));
         EXPECT_EQ(st.wmiss, (std::vector<double>{-6}));
       }},
      {"commas and tabs", mixedseps,
       [](const settings& st) {
         EXPECT_EQ(st.nvar, 5);
         EXPECT_EQ(st.conv, 1e-3);
         EXPECT_EQ(st.ncov, 2);
         EXPECT_EQ(st.id2ind, 2);
         EXPECT_EQ(st.uind, (std::vector<int>{5}));
         EXPECT_EQ(st.alab, (std::vector<std::string>{"UU      "}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put("zelmoran.def", c.text);
    settings st;
    // readdef has to overwrite settings that were already in use. The cases that compare head1
    // would still see this text if it were only filled when empty.
    st.head1 = "stale";
    // The failed ASSERT leaves the test here, because the checks index into label and code vectors
    // that a failed read may not have filled.
    ASSERT_EQ(failure([&] { readdef("zelmoran.def", st); }), "");
    c.check(st);
  }
}

TEST_F(InputTest, ReadDefRefusals) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> parts;
  };
  const std::string head = "T1\nT2\nd.dat\no.out\ne.def\n";
  std::string twelve = head + "5 12 0 0 0 0 0 1e-5 11 1 200 0 0 1\n1 2\n" +
                       "3 3 3 3 3 3 3 3 3 3 3 3\nY\nL1\n";
  const Case cases[] = {
      {"empty file", "", {"zelmoran.def: ", "ends after line 0, before group 1 (head"}},
      {"no echo file name", "T1\nT2\nd.dat\no.out\n",
       {"zelmoran.def: ", "after line 4, before group 4 (filedef"}},
      {"no group 5", head, {"after line 5, before group 5 (nvar, p, r, s, ...)"}},
      {"group 5 short", head + "5 2 1 1 0 0 0\n1e-5 11\n",
       {"after line 7 with 9 of the 14 values of group 5"}},
      {"not a number", head + "5 2 1x 1 0 0 0 1e-5 11 1 200 1 0 1\n",
       {"zelmoran.def, line 6: \"1x\" is not a number (reading nvar, p, r, s, ...)"}},
      {"not an integer", head + "5 2 1 1 0 0 0\n1e-5 11.5 1 200 1 0 1\n",
       {"zelmoran.def, line 7: \"11.5\" is not an integer (reading nvar, p, r, s, ...)"}},
      {"integer out of range", head + "3000000000 0 0 0 0 0 0 1e-5 11 1 200 1 0 1\n",
       {"line 6: \"3000000000\" is outside the range of a 32-bit integer"}},
      {"conv not a number", head + "5 2 1 1 0 0 0 1e-5x 11 1 200 1 0 1\n",
       {"line 6: \"1e-5x\" is not a number"}},
      {"empty field", head + "5,,2 1 1 0 0 0 1e-5 11 1 200 1 0 1\n",
       {"line 6: \",\" has no value"}},
      {"no positions", head + "5 2 1 1 0 0 0 1e-5 11 1 200 1 0 1\n",
       {"after line 6, before group 6 (id2ind, yind)"}},
      {"position not an integer", head + "5 2 1 1 0 0 0 1e-5 11 1 200 1 0 1\n1 2\n3 4.5\n",
       {"zelmoran.def, line 8: \"4.5\" is not an integer (reading xind)"}},
      {"no wind", head + "5 2 1 1 0 0 0 1e-5 11 1 200 1 0 1\n1 2\n3 4\n3\n",
       {"after line 9, before group 9 (wind)"}},
      {"no ylabel", head + "5 0 0 0 0 0 0 1e-5 11 1 200 1 0 1\n1 2\n",
       {"after line 7, before group 10 (ylabel)"}},
      {"second label line missing", twelve,
       {"after line 10, within group 11 (blab, labels 11-12)"}},
      {"no xmiss", head + "5 2 0 0 0 0 0 1e-5 11 1 200 1 0 1\n1 2\n3 4\nY\nX1 X2\n-9\n",
       {"after line 11, before group 15 (xmiss)"}},
      {"missing code not a number",
       head + "5 2 0 0 0 0 0 1e-5 11 1 200 1 0 1\n1 2\n3 4\nY\nX1 X2\n-9\n-9 NA\n",
       {"zelmoran.def, line 12: \"NA\" is not a number (reading xmiss)"}},
      {"negative count", head + "5 -1 0 0 0 0 0 1e-5 11 1 200 1 0 1\n1 2\n",
       {"zelmoran.def, line 6: p = -1 is negative"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put("zelmoran.def", c.text);
    settings st;
    expectparts(failure([&] { readdef("zelmoran.def", st); }), c.parts);
  }

  SCOPED_TRACE("missing or unreadable file");
  // The name has to be free for both steps that follow: first nothing exists under it, then a
  // directory does. create_directory would fail while a regular file of that name was still there.
  fs::remove("zelmoran.def");
  settings st;
  expectparts(failure([&] { readdef("zelmoran.def", st); }),
              {"zelmoran.def: the definition file cannot be opened"});
  // Some systems let fopen open a directory for reading and fail only when data are read. The
  // expected message names the real cause instead of reporting an empty or unreadable definition.
  fs::create_directory("zelmoran.def");
  expectparts(failure([&] { readdef("zelmoran.def", st); }),
              {"zelmoran.def: the definition file cannot be opened (a directory, not a regular "
               "file)"});
}

// The random-effect groups after the last group: read when the first line there that is not
// blank starts with the word RANDOM, refused with their line when they are incomplete.
TEST_F(InputTest, ReadDefRandomEffects) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(const settings&)> check;
  };
  // miss = 0, p = 1: the last group is blab (line 10).
  const std::string nomiss =
      "T1\nT2\nd.dat\no.out\ne.def\n5 1 0 0 0 0 0 0.001 5 0 50 0 0 0\n1 2\n3\nY\nX\n";
  // The state of settings without random-effect groups: one random effect, the intercept, so q()
  // is 1 although random is false. Code that uses q() therefore needs no special case for old
  // files.
  const auto none = [](const settings& st) {
    EXPECT_FALSE(st.random);
    EXPECT_EQ(st.q(), 1);
    EXPECT_FALSE(st.several());
  };
  // q() counts the slopes plus the intercept unless znint = 1, so "RANDOM 1 0" and "RANDOM 2 1"
  // both give 2. several() is true with more than one effect and also for a single rotated one,
  // which is why the intercept alone appears twice with different results. The keyword must be a
  // whole word in upper case, but it may be indented or followed by a comma.
  const Case cases[] = {
      {"a slope after the missing-value codes", fulldef + "RANDOM 1 0\n4\ntime\n-5\n",
       [](const settings& st) {
         EXPECT_TRUE(st.random);
         EXPECT_EQ(st.nz, 1);
         EXPECT_EQ(st.znint, 0);
         EXPECT_EQ(st.rotate, 0);
         EXPECT_EQ(st.zind, (std::vector<int>{4}));
         EXPECT_EQ(st.zlab, (std::vector<std::string>{"time    "}));
         EXPECT_EQ(st.zmiss, (std::vector<double>{-5}));
         EXPECT_EQ(st.q(), 2);
         EXPECT_TRUE(st.several());
         EXPECT_EQ(st.wmiss, (std::vector<double>{-6}));  // the groups before as ever
       }},
      {"blank lines before, rotate, words after the values, no intercept",
       nomiss + "\n   \n\t\nRANDOM 2 1 1 and a remark\n3 4\nA       B\nnot read\n",
       [](const settings& st) {
         EXPECT_EQ(st.q(), 2);
         EXPECT_EQ(st.znint, 1);
         EXPECT_EQ(st.rotate, 1);
         EXPECT_EQ(st.zind, (std::vector<int>{3, 4}));
         EXPECT_EQ(st.zlab, (std::vector<std::string>{"A       ", "B       "}));
         EXPECT_TRUE(st.zmiss.empty());  // miss = 0: no codes
       }},
      {"the intercept alone, rotated", nomiss + "RANDOM 0 0 1\n",
       [](const settings& st) {
         EXPECT_EQ(st.q(), 1);
         EXPECT_TRUE(st.several());
         EXPECT_TRUE(st.zind.empty());
       }},
      {"the intercept alone, not rotated: the one-effect route", nomiss + "RANDOM,0,0\n",
       [](const settings& st) {
         EXPECT_TRUE(st.random);
         EXPECT_EQ(st.q(), 1);
         EXPECT_FALSE(st.several());
       }},
      {"three effects, CRLF", crlf(nomiss + "RANDOM 2 0\r\n3 5\nt       t2\n"),
       [](const settings& st) {
         EXPECT_EQ(st.q(), 3);
         EXPECT_EQ(st.zlab, (std::vector<std::string>{"t       ", "t2      "}));
       }},
      // Lines that are not the keyword: nothing after the last group is read.
      {"a remark first", nomiss + "remark\nRANDOM 1 0\n3\nX\n", none},
      {"lower case", nomiss + "random 1 0\n3\nX\n", none},
      {"a longer word", nomiss + "RANDOMS 1 0\n3\nX\n", none},
      {"indented keyword", nomiss + "  RANDOM 1 0\n3\nX\n",
       [](const settings& st) { EXPECT_EQ(st.q(), 2); }},
      {"codes left with miss = 0", nomiss + "-9\n-9\nRANDOM 1 0\n3\nX\n", none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put("zelmoran.def", c.text);
    settings st;
    ASSERT_EQ(failure([&] { readdef("zelmoran.def", st); }), "");
    c.check(st);
  }

  struct Refusal {
    const char* name;
    std::string text;
    std::vector<std::string> parts;
  };
  const Refusal refusals[] = {
      {"no znint", nomiss + "RANDOM 1\n3\nX\n", {"zelmoran.def, line 11: ", "holds 1 of its values nz, znint"}},
      {"no values", nomiss + "\nRANDOM\n", {"zelmoran.def, line 12: ", "holds 0 of its values"}},
      {"znint not a number", nomiss + "RANDOM 1 x\n", {"line 11: znint: \"x\" is not an integer"}},
      {"nz not whole", nomiss + "RANDOM 1.5 0\n", {"line 11: nz: \"1.5\" is not an integer"}},
      {"rotate not a number", nomiss + "RANDOM 1 0 yes\n", {"line 11: rotate: \"yes\" is not an integer"}},
      {"negative nz", nomiss + "RANDOM -1 0\n", {"zelmoran.def, line 11: nz = -1 is negative"}},
      {"four slopes", nomiss + "RANDOM 4 1\n1 2 3 4\nA B C D\n", {"zelmoran.def, line 11: nz = 4: at most 3 random"}},
      {"nz far beyond three", nomiss + "RANDOM 1000000 1\n3\n", {"zelmoran.def, line 11: nz = 1000000: at most 3 random"}},
      {"no zind", nomiss + "RANDOM 1 0\n", {"ends after line 11, before group 19 (zind)"}},
      {"zind not an integer", nomiss + "RANDOM 1 0\n3x\n", {"line 12: \"3x\" is not a number (reading zind)"}},
      {"no zlab", nomiss + "RANDOM 2 0\n3 4\n", {"ends after line 12, before group 20 (zlab)"}},
      {"no zmiss", fulldef + "RANDOM 1 0\n4\ntime\n", {"ends after line 21, before group 21 (zmiss)"}},
      {"zmiss short", fulldef + "RANDOM 2 0\n4 5\nt1 t2\n-5\n",
       {"ends after line 22 with 1 of the 2 values of group 21 (zmiss)"}},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.name);
    put("zelmoran.def", c.text);
    settings st;
    expectparts(failure([&] { readdef("zelmoran.def", st); }), c.parts);
  }
}

// A file of the format without the random-effect groups reads as it always did, whatever lines
// follow its last group.
TEST_F(InputTest, ReadDefTrailingLinesChangeNothing) {
  const std::string head = "T1\nT2\nd.dat\no.out\ne.def\n";
  // The four bases end on different groups: all codes, ymiss alone, a label line and ylabel. Where
  // the last group ends decides where the search for the keyword begins, so each ending needs its
  // own check.
  const std::string bases[] = {
      fulldef,
      zerodef,
      head + "5 1 0 0 0 0 0 0.001 5 0 50 0 0 0\n1 2\n3\nY\nX\n",   // ends on labels, miss = 0
      head + "5 0 0 0 0 0 0 0.001 5 0 50 2 0 0\n1 2\nY\n",        // ends on ylabel, miss = 2
  };
  // Each tail comes close to a random-effect group without being one: the keyword below a remark,
  // another case, or as the start of a longer word. "1x 2y" would be refused if it were read as
  // numbers.
  const std::string tails[] = {
      "\n\n\n",
      "   \n\t\r\n",
      "-9\n-9 -9\n",
      "notes on the run\nRANDOM 1 0\n3\nX\n",
      "Random slopes would be nice\n",
      "1x 2y\n",
      "\n\nRANDOMLY chosen\n",
  };
  for (const std::string& base : bases) {
    put("zelmoran.def", base);
    settings want;
    deflines wantlines;
    // The base is read by itself first and serves as the standard, both for the settings and for
    // the lines on which each group was found.
    readdef("zelmoran.def", want, wantlines);
    for (const std::string& tail : tails) {
      SCOPED_TRACE(base + tail);
      put("zelmoran.def", base + tail);
      settings st;
      deflines lines;
      ASSERT_EQ(failure([&] { readdef("zelmoran.def", st, lines); }), "");
      EXPECT_TRUE(st == want);
      EXPECT_FALSE(st.random);
      // The tables of first and last lines are compared entry by entry. A tail that was skipped
      // but still extended the last group, or was noted as a further group, would leave the
      // settings equal and show up only here.
      for (int g = 0; g < 22; ++g) {
        EXPECT_EQ(lines.first[g], wantlines.first[g]) << g;
        EXPECT_EQ(lines.last[g], wantlines.last[g]) << g;
      }
    }
  }
}

// The random-effect settings refused by checkdef, each with the line that holds it.
TEST_F(InputTest, CheckDefRandomEffects) {
  // nvar 6, miss = 1; the RANDOM line is line 19, zind line 20, zmiss line 22.
  const auto def = [](const std::string& random, const std::string& zind, const std::string& zlab,
                      const std::string& zmiss) {
    // Only the first character of "5 2 1 1" changes, so nvar becomes 6 and the rest of group 5
    // stays. Column 6 is then one that no other part of the model uses, while column 3 in the
    // accepted cases is also a mean-model covariate, which is allowed.
    std::string t = fulldef;
    t.replace(t.find("5 2 1 1"), 1, "6");
    return t + random + "\n" + zind + zlab + zmiss;
  };
  struct Case {
    const char* name;
    std::string text;
    std::string part;  // "" when accepted
  };
  // readdef accepts each of these texts, so the limits are shared out: it stops at more than 3
  // slopes, while checkdef counts the intercept as well. "RANDOM 3 0" makes 4 effects and is
  // refused here, "RANDOM 3 1" makes 3 and passes. The same column may not be named twice within
  // zind.
  const Case cases[] = {
      {"a slope", def("RANDOM 1 0", "6\n", "t\n", "-5\n"), ""},
      {"two slopes, rotated", def("RANDOM 2 0 1", "6 3\n", "t       x\n", "-5 -5\n"), ""},
      {"two slopes without the intercept", def("RANDOM 2 1", "6 3\n", "t       x\n", "1 1\n"), ""},
      {"znint 2", def("RANDOM 1 2", "6\n", "t\n", "-5\n"), "zelmoran.def, line 19: znint = 2 is not 0"},
      {"rotate 2", def("RANDOM 1 0 2", "6\n", "t\n", "-5\n"), "zelmoran.def, line 19: rotate = 2 is not 0"},
      {"no effect", def("RANDOM 0 1", "", "", ""), "zelmoran.def, line 19: nz = 0 with znint = 1: there is no random effect"},
      {"four effects", def("RANDOM 3 0", "6 3 4\n", "a       b       c\n", "1 1 1\n"),
       "zelmoran.def, line 19: nz = 3 with the intercept makes 4 random effects; at most 3"},
      {"three slopes without the intercept", def("RANDOM 3 1", "6 3 4\n", "a       b       c\n", "1 1 1\n"), ""},
      {"column beyond nvar", def("RANDOM 2 0", "6 7\n", "t       u\n", "1 1\n"),
       "zelmoran.def, line 20: zind(2) = 7 is outside 1..nvar = 6"},
      {"column 0", def("RANDOM 1 0", "0\n", "t\n", "1\n"), "zelmoran.def, line 20: zind(1) = 0 is outside"},
      {"a column twice", def("RANDOM 2 1", "6 6\n", "t       t\n", "1 1\n"),
       "zelmoran.def, line 20: zind(2) = 6 names the same column as zind(1)"},
      {"code not finite", def("RANDOM 1 0", "6\n", "t\n", "nan\n"),
       "zelmoran.def, line 22: zmiss(1) = nan: a missing-value code must be finite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put("zelmoran.def", c.text);
    settings st;
    deflines lines;
    // The definition must read without error first. Otherwise a refusal by readdef could hide that
    // checkdef was never reached.
    ASSERT_EQ(failure([&] { readdef("zelmoran.def", st, lines); }), "");
    const std::string msg = failure([&] { checkdef(st, "zelmoran.def", lines); });
    if (c.part.empty())
      EXPECT_EQ(msg, "");
    else
      expectparts(msg, {c.part});
  }
}

// File names take 80 columns: text beyond them is refused, not cut. Blanks and control
// characters that end a name or label line go (the CR of a CRLF file); a control character
// elsewhere is refused. Titles are text and keep theirs.
TEST_F(InputTest, ReadDefNamesAndControlCharacters) {
  const std::string rest = "3 1 0 0 0 0 0 1e-4 5 0 50 0 0 0\n1 2\n3\n";
  const auto def = [&](const std::string& dat, const std::string& ylab, const std::string& xlab) {
    return "T1\nT2\n" + dat + "\no.out\ne.def\n" + rest + ylab + "\n" + xlab + "\n";
  };
  struct Case {
    const char* name;
    std::string text;
    std::string fails;  // part of the message; empty: read, with the data file name and labels
    // These defaults are what a case expects when it reads without error, so only the cases with
    // an 80-column name have to spell out a value of their own.
    std::string dat = "d.dat", ylabel = "Y", blab = "X";
  };
  const std::string n80(80, 'f');
  // The limit applies after blanks and control characters at the end have been removed: 80 letters
  // and a CR at column 81 pass, one more letter does not. A lone "x" in column 86 after blanks is
  // refused as well, since cutting it would silently change the name. Inside a name or label, the
  // column reported is counted from 1.
  const Case cases[] = {
      {"a name of 80 columns", def(n80, "Y", "X"), "", n80},
      {"blanks past column 80", def(n80 + "     ", "Y", "X"), "", n80},
      {"CR at column 81", def(n80 + "\r", "Y", "X"), "", n80},
      {"CR at column 80 before blanks", def("d.dat" + std::string(74, ' ') + "\r  ", "Y", "X"), ""},
      {"CR and tab ending a label", def("d.dat", "Y\r", "X\t\r"), ""},
      {"a name of 81 columns", def(n80 + "g", "Y", "X"),
       "zelmoran.def, line 3: filedat, the data file name: file name longer than 80 characters"},
      {"text past column 80 after blanks", def("d.dat" + std::string(80, ' ') + "x", "Y", "X"),
       "line 3: filedat, the data file name: file name longer than 80 characters"},
      {"CR inside a name", def("d.d\rat", "Y", "X"),
       "zelmoran.def, line 3: filedat, the data file name: a control character (code 13) in "
       "column 4"},
      {"tab inside a label", def("d.dat", "Y\tZ", "X"),
       "zelmoran.def, line 9: ylabel: a control character (code 9) in column 2"},
      {"CR inside a label", def("d.dat", "Y", "X\rZ"),
       "zelmoran.def, line 10: blab: a control character (code 13) in column 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put("zelmoran.def", c.text);
    settings st;
    const std::string msg = failure([&] { readdef("zelmoran.def", st); });
    if (!c.fails.empty()) {
      expectparts(msg, {c.fails});
      continue;
    }
    ASSERT_EQ(msg, "");
    EXPECT_EQ(trimname(st.filedat), c.dat);
    EXPECT_EQ(st.ylabel, pad(c.ylabel, 8));
    EXPECT_EQ(st.blab, (std::vector<std::string>{pad(c.blab, 8)}));
    // The echo file reads back to the same settings.
    st.filedef = pad("e.def", 80);
    // The output goes to the name held in the settings, so filedef has to be set before this call,
    // and the next read must use the same name.
    writedef(st);
    settings back;
    readdef("e.def", back);
    EXPECT_EQ(back, st);
  }
}

TEST_F(InputTest, CheckDefRefusals) {
  put("zelmoran.def", fulldef);
  settings base;
  // The definition is read once and each case changes a copy of it, so every refusal comes from a
  // single departure from settings known to pass.
  readdef("zelmoran.def", base);
  struct Case {
    const char* name;
    std::function<void(settings&)> change;
    std::string part;  // "" when the settings are accepted
  };
  // Some limits depend on two settings: one quadrature point is accepted without adaptive
  // quadrature and refused with it, and p = 0 or r = 0 is refused only when the intercept is left
  // out as well. Codes are checked only while miss = 1, so a NaN ymiss passes with miss = 0. List
  // entries are numbered from 1 in messages, so xind[1] is shown as xind(2).
  const Case cases[] = {
      {"as read", [](settings&) {}, ""},
      {"nq 1 without adaptive quadrature", [](settings& s) { s.nq = 1, s.aquad = 0; }, ""},
      {"nq 69", [](settings& s) { s.nq = 69; }, ""},
      {"maxit 0: the final pass only", [](settings& s) { s.maxit = 0; }, ""},
      {"conv 0", [](settings& s) { s.conv = 0; }, "conv = 0: the convergence criterion must be"},
      {"conv negative", [](settings& s) { s.conv = -1e-5; }, "conv = -1e-05"},
      {"conv NaN", [](settings& s) { s.conv = nan; }, "conv = nan"},
      {"conv infinite", [](settings& s) { s.conv = inf; }, "conv = inf"},
      {"maxit negative", [](settings& s) { s.maxit = -1; }, "maxit = -1: the iteration limit"},
      {"no missing codes, none checked",
       [](settings& s) { s.miss = 0, s.ymiss = nan, s.xmiss.clear(); }, ""},
      {"negative p", [](settings& s) { s.p = -1; }, "p = -1 is negative"},
      {"negative r", [](settings& s) { s.r = -2; }, "r = -2 is negative"},
      {"negative s", [](settings& s) { s.s = -1; }, "s = -1 is negative"},
      {"nvar 0", [](settings& s) { s.nvar = 0; }, "nvar = 0"},
      {"id2ind 0", [](settings& s) { s.id2ind = 0; }, "id2ind = 0 is outside 1..nvar = 5"},
      {"yind beyond nvar", [](settings& s) { s.yind = 6; }, "yind = 6 is outside 1..nvar = 5"},
      {"xind beyond nvar", [](settings& s) { s.xind[1] = 9; }, "xind(2) = 9 is outside"},
      {"uind 0", [](settings& s) { s.uind[0] = 0; }, "uind(1) = 0 is outside"},
      {"wind negative", [](settings& s) { s.wind[0] = -5; }, "wind(1) = -5 is outside"},
      {"ncov 3", [](settings& s) { s.ncov = 3; }, "ncov = 3 is not 0, 1 or 2"},
      {"ncov -1", [](settings& s) { s.ncov = -1; }, "ncov = -1"},
      {"nq 0", [](settings& s) { s.nq = 0; }, "nq = 0 is outside 1..69"},
      {"nq 70", [](settings& s) { s.nq = 70; }, "nq = 70 is outside 1..69"},
      {"aquad 2", [](settings& s) { s.aquad = 2; }, "aquad = 2 is not 0"},
      {"pnint 2", [](settings& s) { s.pnint = 2; }, "pnint = 2 is not 0 (the mean model has an"},
      {"rnint -1", [](settings& s) { s.rnint = -1; }, "rnint = -1 is not 0 (the BS variance"},
      {"snint 2", [](settings& s) { s.snint = 2; }, "snint = 2 is not 0 (the WS variance"},
      {"ncent 2", [](settings& s) { s.ncent = 2; }, "ncent = 2 is not 0 (covariates as read) or 1"},
      {"no intercepts, standardized",
       [](settings& s) { s.pnint = 1, s.rnint = 1, s.snint = 1, s.ncent = 1; }, ""},
      {"adaptive with one point", [](settings& s) { s.nq = 1, s.aquad = 1; },
       "adaptive quadrature needs at least 2 points"},
      {"no mean model",
       [](settings& s) { s.p = 0, s.pnint = 1, s.xind.clear(), s.blab.clear(), s.xmiss.clear(); },
       "p = 0 with pnint = 1: there is no mean model"},
      {"no BS variance column",
       [](settings& s) { s.r = 0, s.rnint = 1, s.uind.clear(), s.alab.clear(), s.umiss.clear(); },
       "BS variance model needs at least one column"},
      {"ymiss NaN", [](settings& s) { s.ymiss = nan; }, "ymiss = nan: a missing-value code"},
      {"xmiss infinite", [](settings& s) { s.xmiss[0] = -inf; }, "xmiss(1) = -inf"},
      {"blank data file name", [](settings& s) { s.filedat = std::string(80, ' '); },
       "filedat, the data file name, is blank"},
      {"echo over the data file", [](settings& s) { s.filedef = pad("d.dat", 80); },
       "filedef \"d.dat\" names the data file"},
      {"report over the data file", [](settings& s) { s.fileout = pad("./d.dat", 80); },
       "fileout \"./d.dat\" names the data file"},
  };
  put("d.dat", "1 2 3 4 5\n");  // lets "./d.dat" be recognised as the same file
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings st = base;
    c.change(st);
    // Without a table of lines checkdef can name only the file. This is why the text expected
    // below has the colon right after the file name, where the random-effect cases have a line
    // number.
    const std::string msg = failure([&] { checkdef(st, "zelmoran.def"); });
    if (c.part.empty()) {
      EXPECT_EQ(msg, "");
    } else {
      expectparts(msg, {"zelmoran.def: ", c.part});
    }
  }
}

TEST_F(InputTest, EchoFileLayout) {
  put("zelmoran.def", zerodef);
  settings st;
  readdef("zelmoran.def", st);
  writedef(st);
  // The echo shows the settings as used, not as typed: snint appears as 0 although the input says
  // 1, and 1e-4 is written as 1e-04. Lines of numbers begin with a blank, and text is padded to
  // its full width. Without covariates the only code line is that of ymiss.
  EXPECT_EQ(readfile("echo.def"), pad("T1", 72) + "\n" + pad("T2", 72) + "\n" + pad("d.dat", 80) +
                                 "\n" + pad("o.out", 80) + "\n" + pad("echo.def", 80) + "\n" +
                                 " 3 0 0 0 0 0 0 1e-04 5 0 50 1 0 0\n"
                                 " 1 2\n"
                                 "YLAB    \n"
                                 " -9\n");

  std::string twelve =
      "T1\nT2\nd.dat\no.out\necho.def\n12 12 0 0 0 0 0 1e-5 11 1 200 0 0 1\n1 2\n"
      "1 2 3 4 5 6 7 8 9 10 11 12\nY\nA       B       C       D       E       F       G       "
      "H       I       J\nK       L\n";
  put("zelmoran.def", twelve);
  // The same settings object is read into again, so everything from the first definition must be
  // replaced, or old lists would turn up in this echo.
  readdef("zelmoran.def", st);
  writedef(st);
  const std::string echo = readfile("echo.def");
  // The text searched for begins and ends with a line end, so it matches whole lines. Ten labels
  // of 8 columns fill the first label line to 80, and the last two go to a second one, the same
  // split that readdef expects when it reads the echo.
  EXPECT_NE(echo.find("\n 1 2 3 4 5 6 7 8 9 10 11 12\nY       \n"
                      "A       B       C       D       E       F       G       H       I       J"
                      "       \nK       L       \n"),
            std::string::npos)
      << echo;
}

TEST_F(InputTest, EchoFileReadsBackIdentical) {
  const std::string head = "Run title\n  second line\nd.dat\nreport.out\necho.def\n";
  // The definition with two byte-order marks is the delicate one: the first is skipped, the second
  // becomes part of the title. The echo then starts with that title, and reading it back skips one
  // mark again, so the title survives only if writedef allows for this. A text added here must
  // name echo.def as its echo file, because the loop reads that name back.
  const std::string defs[] = {
      fulldef,
      zerodef,
      crlf(fulldef),
      // Digits that need the full 17 to survive, a subnormal code, D exponents, no intercepts.
      head + "6 2 1 2 1 1 1 0.12345678901234567 11 1 200 1 1 2\n1 2\n3 4\n5\n6 6\nY\nX1 X2\n"
             "U\nW1      W2\n-9.87654321012345D-5\n4.9e-324 -0\n1.7976931348623157e308\n"
             "1e-300 123456789012345678\n",
      // A title that starts with a byte-order mark after the one skipped, CR line ends.
      bom + bom + cronly(zerodef),
      // miss = 0 with twelve labels over two lines, s = 0 with snint = 1.
      head + "12 12 0 0 0 0 1 1e-5 11 0 200 0 0 0\n1 2\n1 2 3 4 5 6 7 8 9 10 11 12\n"
             "Y\nA1234567B1234567C1234567D1234567E1234567F1234567G1234567H1234567I1234567J1234567\n"
             "K1234567L1234567\n",
      // The random-effect groups: with codes, without, the intercept alone.
      fulldef + "\n\nRANDOM 2 0 1 remark\n4 3\ntime    X1\n-9.5 1e-300\n",
      head + "12 1 0 0 0 0 1 1e-5 11 0 200 0 0 0\n1 2\n3\nY\nX\nRANDOM 2 1\n4 5\nS1234567S2\n",
      zerodef + "RANDOM 0 0 1\n",
  };
  for (const std::string& text : defs) {
    SCOPED_TRACE(text);
    put("zelmoran.def", text);
    settings a, b;
    readdef("zelmoran.def", a);
    writedef(a);
    readdef("echo.def", b);
    // Exact equality is wanted, also for doubles: a number written with too few digits would come
    // back as a neighbouring value and fail here.
    EXPECT_TRUE(a == b);
    // == takes -0 for 0; the code -0 must come back with its sign.
    if (!a.xmiss.empty() && a.xmiss.back() == 0) {
      EXPECT_TRUE(std::signbit(a.xmiss.back()));
      EXPECT_TRUE(std::signbit(b.xmiss.back()));
    }
  }
}

TEST_F(InputTest, EchoFileThatCannotBeCreated) {
  put("zelmoran.def", zerodef);
  settings st;
  readdef("zelmoran.def", st);
  // The folder nodir does not exist and writedef is not expected to create it, so opening the file
  // for writing fails.
  st.filedef = pad("nodir/echo.def", 80);
  expectparts(failure([&] { writedef(st); }), {"nodir/echo.def: the echo file cannot be created"});
}

// ---------------------------------------------------------------------------------------------
// Data file

// Records of id, y, x: p = 1 (xind 3) with intercept; r = 0 and s = 0 with intercepts.
settings dataset() {
  // The members left alone keep their defaults, and the tests depend on them: the intercept flags
  // at 0 keep every intercept, and no missing-value codes are read. A case that raises p, r or s
  // must extend xind, uind or wind with it, because readat refuses a list that does not match its
  // count.
  settings st;
  st.filedat = pad("d.dat", 80);
  st.nvar = 3;
  st.id2ind = 1;
  st.yind = 2;
  st.p = 1;
  st.xind = {3};
  return st;
}

TEST_F(InputTest, ReadatClusters) {
  struct Case {
    const char* name;
    const char* data;
    std::function<void(settings&)> change;
    std::vector<int> idni;  // identifiers, then counts
    std::vector<double> y;
    int maxk;
  };
  // Builds the change for one code on y and one on x. The xmiss list has a single entry because
  // dataset() has p = 1.
  const auto misscodes = [](double ym, double xm) {
    return [=](settings& s) { s.miss = 1, s.ymiss = ym, s.xmiss = {xm}; };
  };
  // In the second case record 2 equals the code -9 and record 3 lies within the tolerance of it.
  // Both go before clusters are formed, leaving 5, 5, 6 and the counts 2 and 1; counting the
  // dropped 6 would have split subject 5. In the notation case, 4 and 4.0 are one identifier, as
  // are -0.0 and 0, so the counts are 2, 1, 2 and 1.
  const Case cases[] = {
      {"runs of equal identifiers, never merged", "7 1 0\n7 2 0\n3 3 0\n3 4 0\n3 5 0\n7 6 0\n",
       [](settings&) {}, {7, 3, 7, 2, 3, 1}, {1, 2, 3, 4, 5, 6}, 3},
      // The dropped records carry another identifier, and one matches only within tolerance.
      {"dropped records inside a cluster", "5 1 0\n6 -9 0\n5 -9.000001 0\n5 2 0\n6 3 0\n",
       misscodes(-9, 99),
       {5, 6, 2, 1}, {1, 2, 3}, 2},
      {"code 0 matches only 0", "1 1 0\n1 2 1e-9\n1 3 -0.0\n1 4 0.0000001\n", misscodes(-999, 0),
       {1, 2}, {2, 4}, 2},
      {"codes ignored unless miss is 1", "1 -9 0\n1 2 0\n",
       [](settings& s) { s.miss = 2, s.ymiss = -9, s.xmiss = {0}; }, {1, 2}, {-9, 2}, 2},
      {"whole identifiers in any notation", "4 1 0\n4.0 2 0\n-1 3 0\n-0.0 4 0\n0 5 0\n2e1 6 0\n",
       [](settings&) {}, {4, -1, 0, 20, 2, 1, 2, 1}, {1, 2, 3, 4, 5, 6}, 2},
      {"identifier limits", "2147483647 1 0\n-2147483647 2 0\n", [](settings&) {},
       {2147483647, -2147483647, 1, 1}, {1, 2}, 1},
      {"a non-finite value is never a missing-value code", "1 1 0\n1 -9 inf\n2 2 -9\n",
       misscodes(-9, -9), {1, 1}, {1}, 1},
      {"no BS variance column: each record its own cluster", "1 1 0\n1 2 0\n2 3 0\n",
       [](settings& s) { s.rnint = 1; }, {1, 1, 2, 1, 1, 1}, {1, 2, 3}, 1},
      {"record over two lines, extras ignored", "1 10\n 0\n1 20 0 99 junk\n\n2 30 0\n",
       [](settings&) {}, {1, 2, 2, 1}, {10, 20, 30}, 2},
      {"record cut short by the end of the file", "1 1 0\n1 2", [](settings&) {}, {1, 1}, {1}, 1},
      {"CRLF, commas, tabs, D exponents", "1,1.5D0,2\r\n1\t2.5d0 3\r\n", [](settings&) {},
       {1, 2}, {1.5, 2.5}, 2},
      {"CR line ends", "1 1 0\r1 2 0\r2 3 0\r", [](settings&) {}, {1, 2, 2, 1}, {1, 2, 3}, 2},
      {"byte-order mark", "\xEF\xBB\xBF" "1 1 0\n2 2 0\n", [](settings&) {}, {1, 2, 1, 1},
       {1, 2}, 1},
      {"unused positions may hold anything numeric", "1 1 0 nan\n1 2 0 -inf\n",
       [](settings& s) { s.nvar = 4; }, {1, 2}, {1, 2}, 2},
      {"a dropped record is not checked", "1 1 0\n1e999 -9 nan\n", misscodes(-9, 99), {1, 1},
       {1}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put("d.dat", c.data);
    settings st = dataset();
    c.change(st);
    modeldata md;
    ASSERT_EQ(failure([&] { readat(st, md); }), "");
    // idni holds nc2 identifiers followed by nc2 counts. In the first case {7, 3, 7, 2, 3, 1}
    // means three clusters: 7 with 2 records, 3 with 3, and 7 again with 1.
    const int nc2 = static_cast<int>(c.idni.size() / 2);
    EXPECT_EQ(md.nobs, static_cast<int>(c.y.size()));
    EXPECT_EQ(md.nc2, nc2);
    EXPECT_EQ(md.maxk, c.maxk);
    EXPECT_EQ(md.idni, c.idni);
    EXPECT_EQ(md.y, c.y);
    int total = 0;
    // The counts have to add up to the number of records kept, since the arrays are stored record
    // after record and a cluster is found only by adding up the counts before it.
    for (int k = 0; k < md.nc2; ++k) total += md.idni[static_cast<std::size_t>(nc2 + k)];
    EXPECT_EQ(total, md.nobs);
    // dataset() has an intercept and one covariate, so x holds two full columns of nobs values
    // each.
    EXPECT_EQ(md.x.size(), 2 * c.y.size());
  }
}

TEST_F(InputTest, ReadatColumnLayouts) {
  // nvar 4: id, y, a, b. x uses a and b, u uses b, w uses a and the identifier itself.
  put("d.dat", "1 10 2 3\n1 20 4 5\n9 30 6 7\n");
  struct Case {
    int pnint, rnint, snint;
    std::vector<double> x, u, w;
  };
  // The arrays are stored column by column: x with its intercept is 1,1,1, then 2,4,6 for position
  // 3, then 3,5,7 for position 4. Only the value 1 removes an intercept, so snint = 2 in the last
  // case still gives w its leading ones. The columns follow the order of the position list, so
  // wind = {3, 1} puts the identifiers last.
  const Case cases[] = {
      {0, 0, 0, {1, 1, 1, 2, 4, 6, 3, 5, 7}, {1, 1, 1, 3, 5, 7}, {1, 1, 1, 2, 4, 6, 1, 1, 9}},
      {1, 1, 1, {2, 4, 6, 3, 5, 7}, {3, 5, 7}, {2, 4, 6, 1, 1, 9}},
      {1, 0, 2, {2, 4, 6, 3, 5, 7}, {1, 1, 1, 3, 5, 7}, {1, 1, 1, 2, 4, 6, 1, 1, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pnint << c.rnint << c.snint);
    settings st = dataset();
    st.nvar = 4;
    st.p = 2, st.xind = {3, 4};
    st.r = 1, st.uind = {4};
    st.s = 2, st.wind = {3, 1};
    st.pnint = c.pnint, st.rnint = c.rnint, st.snint = c.snint;
    modeldata md;
    readat(st, md);
    EXPECT_EQ(md.y, (std::vector<double>{10, 20, 30}));
    EXPECT_EQ(md.x, c.x);
    EXPECT_EQ(md.u, c.u);
    EXPECT_EQ(md.w, c.w);
    EXPECT_EQ(md.idni, (std::vector<int>{1, 9, 2, 1}));
  }
}

// The random-effect columns: z with its intercept first unless znint = 1, the records holding a
// code in a z column dropped, a value that is not finite refused; without the groups z is empty.
TEST_F(InputTest, ReadatRandomEffectColumns) {
  const std::string data = "1 10 2 3\n1 20 4 -9\n9 30 6 7\n";
  struct Case {
    const char* name;
    std::string data;
    std::function<void(settings&)> change;
    std::vector<double> y, z;
    std::string part;  // the refusal, "" when read
  };
  // When z codes are given, miss has to be 1 for them to be used, and then y and x need codes too.
  // They get -99, which does not occur in the data, so a dropped record can only be due to a z
  // column.
  const auto slopes = [](int znint, std::vector<int> zind, std::vector<double> zmiss) {
    return [=](settings& s) {
      s.random = true, s.nz = static_cast<int>(zind.size()), s.znint = znint, s.zind = zind;
      s.zlab.assign(zind.size(), "z");
      if (!zmiss.empty()) s.miss = 1, s.ymiss = -99, s.xmiss = {-99}, s.zmiss = zmiss;
    };
  };
  // The -9 stands in position 4 of record 2. With the codes {-9, -9} it matches the second z
  // column and the record goes. With {-9, 99} the -9 belongs to the first z column only, so the
  // record stays and -9 is kept as an ordinary value.
  const Case cases[] = {
      {"no groups", data, [](settings&) {}, {10, 20, 30}, {}, ""},
      {"intercept and a slope", data, slopes(0, {3}, {}), {10, 20, 30}, {1, 1, 1, 2, 4, 6}, ""},
      {"intercept alone", data, slopes(0, {}, {}), {10, 20, 30}, {1, 1, 1}, ""},
      {"a code in a z column drops the record", data, slopes(1, {3, 4}, {-9, -9}), {10, 30}, {2, 6, 3, 7}, ""},
      {"a code of another z column does not", data, slopes(1, {3, 4}, {-9, 99}), {10, 20, 30},
       {2, 4, 6, 3, -9, 7}, ""},
      {"a z value that is not finite", data + "9 40 8 nan\n", slopes(1, {3, 4}, {}), {}, {},
       "d.dat, record 4, line 4: position 4 (zind(2)) holds nan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put("d.dat", c.data);
    settings st = dataset();
    st.nvar = 4;
    c.change(st);
    modeldata md;
    const std::string msg = failure([&] { readat(st, md); });
    if (!c.part.empty()) {
      expectparts(msg, {c.part});
      continue;
    }
    ASSERT_EQ(msg, "");
    EXPECT_EQ(md.y, c.y);
    EXPECT_EQ(md.z, c.z);
  }
}

TEST_F(InputTest, ReadatRefusals) {
  struct Case {
    const char* name;
    const char* data;  // nullptr: no file
    std::function<void(settings&)> change;
    std::vector<std::string> parts;
  };
  const auto none = [](settings&) {};
  const Case cases[] = {
      {"missing file", nullptr, none, {"d.dat: the data file cannot be opened"}},
      {"not a number", "1 2 3\n\n1 x 3\n", none,
       {"d.dat, record 2, line 3: \"x\" is not a number"}},
      {"empty file", "", none, {"d.dat: the file is empty"}},
      {"only a partial record", "1 2\n", none, {"d.dat, line 1", "no complete record of nvar = 3"}},
      {"every record dropped", "1 -9 0\n2 -9 0\n",
       [](settings& s) { s.miss = 1, s.ymiss = -9, s.xmiss = {99}; },
       {"d.dat: all 2 records (lines 1-2) hold a missing-value code"}},
      {"NaN dependent value", "1 2 3\n1 nan 3\n", none,
       {"d.dat, record 2, line 2: position 2 (yind, the dependent variable) holds nan"}},
      {"infinite covariate", "1 2 -inf\n", none,
       {"record 1, line 1: position 3 (xind(1)) holds -inf", "not a finite number"}},
      {"overflowing identifier", "1 2 3\n\n1e999\n2 3\n", none,
       {"d.dat, record 2, lines 3-4: position 1 (id2ind, the identifier) holds inf",
        "beyond the double range"}},
      {"second covariate of the mean model", "1 2 3 nan\n",
       [](settings& s) { s.nvar = 4, s.p = 2, s.xind = {3, 4}; },
       {"position 4 (xind(2)) holds nan"}},
      {"covariate of the BS model", "1 2 3 nan\n",
       [](settings& s) { s.nvar = 4, s.r = 1, s.uind = {4}; },
       {"position 4 (uind(1)) holds nan"}},
      {"covariate of the WS model", "1 2 3 1e400\n",
       [](settings& s) { s.nvar = 4, s.s = 1, s.wind = {4}; },
       {"position 4 (wind(1)) holds inf"}},
      {"identifier beyond 32 bits", "1 1 0\n20231201001 2 0\n", none,
       {"d.dat, record 2, line 2: identifier 20231201001 (position 1) does not fit a 32-bit",
        "identifiers must lie within +-2147483647"}},
      {"identifier below -2147483647", "-2147483648 2 0\n", none, {"+-2147483647"}},
      {"fractional identifier", "1 1 0\n\n0.1 2 0\n", none,
       {"d.dat, record 2, line 3: identifier 0.1 (position 1) is not a whole number; identifiers "
        "must be whole numbers within +-2147483647"}},
      {"identifier -0.5", "0 1 0\n-0.5 2 0\n", none, {"record 2, line 2: identifier -0.5 (position"}},
      {"identifier 20.5 over two lines", "20.5\n2 0\n", none,
       {"record 1, lines 1-2: identifier 20.5 (position 1) is not a whole number"}},
      {"fraction just below the limit", "2147483646.5 1 0\n", none,
       {"identifier 2147483646.5 (position 1) is not a whole number"}},
      {"fraction beyond the limit", "2147483648.5 1 0\n", none,
       {"identifier 2147483648.5 (position 1) does not fit a 32-bit integer"}},
      {"a file on one line", "1 1 0 1 2 0 2 3 0\n", none,
       {"d.dat, record 1, line 1: line 1 goes on with at least nvar = 3 more values after this "
        "record, which would be ignored; every record must start on a new line (check nvar and "
        "the line ends)"}},
      {"a record's worth left, before a later error", "1 1 0\n1 2\n0 2 3 0\n1 x 0\n", none,
       {"d.dat, record 2, lines 2-3: line 3 goes on with at least nvar = 3"}},
      {"a record's worth left in a dropped record", "1 -9 0 1 2 0\n",
       [](settings& s) { s.miss = 1, s.ymiss = -9, s.xmiss = {99}; },
       {"record 1, line 1: line 1 goes on with at least nvar = 3"}},
      {"position beyond nvar", "1 2 3\n", [](settings& s) { s.xind = {4}; },
       {"d.dat: xind(1) = 4 is outside 1..nvar = 3"}},
      {"position list shorter than its count", "1 2 3\n", [](settings& s) { s.p = 2; },
       {"d.dat: the xind list does not match its count"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a data file, so the one with no data does not find the file of an
    // earlier case.
    fs::remove("d.dat");
    if (c.data != nullptr) put("d.dat", c.data);
    settings st = dataset();
    c.change(st);
    modeldata md;
    // A marker value that no read would produce; finding it unchanged afterwards shows that the
    // refusal came before anything was stored in md.
    md.nobs = -7;
    expectparts(failure([&] { readat(st, md); }), c.parts);
    EXPECT_EQ(md.nobs, -7);  // nothing is handed back from a refused file
  }

  SCOPED_TRACE("data file is a directory");
  // The last case left a regular file under this name, and create_directory cannot replace it.
  fs::remove("d.dat");
  fs::create_directory("d.dat");
  modeldata md;
  expectparts(failure([&] { readat(dataset(), md); }),
              {"d.dat: the data file cannot be opened (a directory, not a regular file)"});
}

// A value that is not finite, in a position the model uses, is refused whether or not missing-value
// codes are read: it never matches a code (fp_equal(inf, c) holds for any c).
TEST_F(InputTest, ReadatNonFiniteValuesAreRefusedWhateverMissSays) {
  struct Case {
    const char* value;
    const char* shown;
  } values[] = {{"inf", "inf"},     {"-inf", "-inf"},   {"Infinity", "inf"}, {"-Inf", "-inf"},
                {"1e400", "inf"},   {"-1D999", "-inf"}, {"nan", "nan"}};
  struct Where {
    const char* name;
    const char* data;  // %s is the value
    const char* part;
  } places[] = {
      {"dependent variable", "1 1 0\n1 %s 0\n", "d.dat, record 2, line 2: position 2 (yind, the dependent variable) holds "},
      {"covariate", "1 1 0\n1 2 %s\n", "d.dat, record 2, line 2: position 3 (xind(1)) holds "},
      {"identifier", "1 1 0\n%s 2 0\n", "d.dat, record 2, line 2: position 1 (id2ind, the identifier) holds "},
  };
  // All 63 combinations of 3 miss settings, 3 places and 7 values are run. With miss = 1 the codes
  // are -9 and 99, which the data do not contain, so the refusal can only come from the value
  // itself.
  for (const int miss : {0, 1, 9})
    for (const Where& w : places)
      for (const Case& c : values) {
        SCOPED_TRACE(testing::Message() << "miss " << miss << ", " << w.name << " " << c.value);
        char data[64];
        // The text of the place serves as the format and has to contain exactly one %s. The
        // longest result, with "Infinity" filled in, is far below the 64 bytes of the buffer.
        std::snprintf(data, sizeof data, w.data, c.value);
        put("d.dat", data);
        settings st = dataset();
        st.miss = miss, st.ymiss = -9, st.xmiss = {99};
        modeldata md;
        md.nobs = -7;
        expectparts(failure([&] { readat(st, md); }),
                    {std::string(w.part) + c.shown, ", not a finite number"});
        EXPECT_EQ(md.nobs, -7);
      }
}

// Data that read but most likely not as meant: each warning once, with the first place; the
// data are read as before.
TEST_F(InputTest, ReadatWarnings) {
  struct Case {
    const char* name;
    const char* data;
    std::function<void(settings&)> change;
    std::vector<std::string> warnings;  // one part of each warning, in order
  };
  const auto none = [](settings&) {};
  const Case cases[] = {
      {"sorted by subject", "1 1 0\n1 2 0\n2 3 0\n2 4 0\n", none, {}},
      {"every record over two lines", "1 1\n0\n1 2\n0\n", none, {}},
      {"an identifier that comes back", "1 1 0\n2 2 0\n2 2 0\n3 3 0\n1 4 0\n2 5 0\n", none,
       {"d.dat, record 5, line 5: identifier 1 appears again after other identifiers and starts "
        "a new subject (2 subjects reuse an identifier); the data should be sorted by subject"}},
      {"identifiers come back, but every record is a subject", "1 1 0\n2 2 0\n1 3 0\n",
       [](settings& s) { s.rnint = 1; }, {}},
      {"a short record takes a value from the next line", "1 1 0\n2 2\n3 3 0\n4 4 0\n", none,
       {"d.dat: 1 of the 3 records run over more than one line (the first: record 2, lines 2-3) "
        "while the others stand on one line each; check nvar = 3",
        "d.dat: 1 line holds values beyond nvar = 3, which are ignored (the first: line 3, "
        "record 2)"}},
      {"values beyond nvar", "1 1 0 9\n1 2 0\n2 3 0 9 9\n", none,
       {"d.dat: 2 lines hold values beyond nvar = 3, which are ignored (the first: line 1, "
        "record 1)"}},
      {"a record cut short by the end of the file", "1 1 0\n1 2 0\n2 3", none,
       {"d.dat, record 3, line 3: the file ends after 2 of the nvar = 3 values of this record, "
        "which is dropped"}},
      {"cut short over two lines", "1 1 0\n2\n3", none,
       {"d.dat, record 2, lines 2-3: the file ends after 2 of the nvar = 3 values"}},
      {"white space after the last record", "1 1 0\n2 2 0\n \n\t\n", none, {}},
      {"fewer than nvar values left on a line", "1 1 0 7 7\n2 2 0\n", none,
       {"d.dat: 1 line holds values beyond nvar = 3, which are ignored"}},
      {"miss = 9", "1 -999 0\n1 2 0\n", [](settings& s) { s.miss = 9; },
       {"miss = 9 is neither 0 nor 1: no missing-value codes are read and no record is "
        "dropped"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put("d.dat", c.data);
    settings st = dataset();
    c.change(st);
    modeldata md;
    ASSERT_EQ(failure([&] { readat(st, md); }), "");
    // The number of warnings must match before the loop, which indexes md.warnings by the expected
    // list. It also catches a warning that was given twice or not expected at all.
    ASSERT_EQ(md.warnings.size(), c.warnings.size());
    for (std::size_t k = 0; k < c.warnings.size(); ++k)
      EXPECT_NE(md.warnings[k].find(c.warnings[k]), std::string::npos) << md.warnings[k];
  }
}

// The chunks and threads of the reader change nothing: the same arrays and warnings, or the
// same refusal, the first faulty record's, wherever the chunks cut the file (with chunks of a
// few bytes a boundary falls next to every fault and inside every record over several lines).
TEST_F(InputTest, ReadatChunksAndThreadsChangeNothing) {
  struct Case {
    const char* name;
    std::string data;
    std::function<void(settings&)> change;
    std::string refusal;  // a part of the refusal expected, "" when the data read
    std::size_t warnings = 0;
  };
  const auto none = [](settings&) {};
  const auto coded = [](settings& s) { s.miss = 1, s.ymiss = -9, s.xmiss = {99}; };
  // 600 records: subjects of 1 to 4 records, some over two lines or with values beyond nvar,
  // an identifier that comes back; the faults go in where their case says.
  const auto generated = [](const std::vector<std::pair<int, std::string>>& faults) {
    // The fixed seed lets a failing run be repeated. Changing it moves the subject boundaries, and
    // the warning about a returning identifier needs a subject to start exactly at record 400.
    std::mt19937 gen(11);
    std::string t;
    int id = 1, left = 1;
    for (int rec = 1; rec <= 600; ++rec) {
      // left counts down the records of the current subject. It reaches 0 at record 1 already, so
      // the first identifier is 2. A subject starting at record 400 gets 1, and those after it go
      // on with 2, 3 and so on, which have been used before.
      if (--left == 0) id = rec == 400 ? 1 : id + 1, left = 1 + static_cast<int>(gen() % 4);
      std::string y = std::to_string(gen() % 1000) + "." + std::to_string(gen() % 100);
      // The fault replaces y after the random numbers for it were drawn, so the records around it
      // are the same as in the file without faults.
      for (const auto& [at, bad] : faults)
        if (at == rec) y = bad;
      // Four of ten forms depart from a plain line: 0 breaks with CRLF after the identifier, 1
      // breaks after y, 2 adds two values beyond nvar, and 3 adds a blank line. Two extra values
      // stay below nvar = 3, so they give a warning and not a refusal.
      const unsigned form = gen() % 10;
      t += std::to_string(id) + (form == 0 ? "\r\n" : " ") + y + (form == 1 ? "\n" : " ") +
           std::to_string(gen() % 2) + (form == 2 ? " 7 7" : "") + (form == 3 ? "\n\n" : "\n");
    }
    return t;
  };
  // In the cases with two faults the one in the earlier record must win, even when a later chunk
  // meets its own fault sooner. Both orders are tried for several pairs of faults. In the
  // generated case the faults are listed as 350, 200 and 500, and record 200 has to be the one
  // reported.
  const Case cases[] = {
      {"subjects of several records", "1 1 0\n1 2 0\n2 3 0\n2 4 1\n3 5 0\n3 6 0\n3 7 1\n4 8 0\n", none, ""},
      {"records over lines, blank lines, values beyond nvar", "1 1\n0\n\n1 2 0\n2\n3\n0\n\n\n2 4 0 9\n3 5 0\n",
       none, "", 2},
      {"CR line ends", "1 1 0\r1 2 0\r2 3 0\r\r2 4\r0\r3 5 0", none, "", 1},
      {"CRLF and a byte-order mark", "\xEF\xBB\xBF" "1 1 0\r\n1 2 0\r\n2 3 0\r\n", none, ""},
      {"dropped records, an identifier that comes back", "1 1 0\n1 -9 0\n1 2 0\n2 -9 0\n2 3 0\n1 4 0\n", coded, "", 1},
      {"every record its own cluster", "1 1 0\n1 2 0\n2 3 0\n", [](settings& s) { s.rnint = 1; }, ""},
      {"a record cut short at the end", "1 1 0\n1 2 0\n2 3", none, "", 1},
      {"generated", generated({}), none, "", 3},
      {"two faults: the non-finite value first", "1 1 0\n1 2 0\n1 nan 0\n2 3 0\n2 x 0\n", none,
       "d.dat, record 3, line 3: position 2 (yind, the dependent variable) holds nan"},
      {"two faults: the value that is no number first", "1 1 0\n1 2 x\n2 inf 0\n", none,
       "d.dat, record 2, line 2: \"x\" is not a number"},
      {"a fractional identifier before an empty field", "1 1 0\n1.5 2 0\n2,,3 0\n", none,
       "d.dat, record 2, line 2: identifier 1.5 (position 1) is not a whole number"},
      {"an empty field before a fractional identifier", "1 1 0\n1 2,,0\n2.5 3 0\n", none,
       "d.dat, record 2, line 2: \",\" has no value before it"},
      {"a non-finite value before a record's worth left", "1 1 0\n1 -inf 0\n2 3 0 1 2 3\n", none,
       "d.dat, record 2, line 2: position 2 (yind, the dependent variable) holds -inf"},
      {"a record's worth left before a value that is no number", "1 1 0\n2 3 0 1 2 3\n1 x 0\n", none,
       "d.dat, record 2, line 2: line 2 goes on with at least nvar = 3"},
      {"no number in a record cut short at the end", "1 1 0\n1 2 0\n2 x", none,
       "d.dat, record 3, line 3: \"x\" is not a number"},
      {"no number in a record over lines", "1 1 0\n1\n2\nx\n", none, "d.dat, record 2, line 4: \"x\""},
      {"every record dropped", "1 -9 0\n2 -9 0\n", coded, "d.dat: all 2 records (lines 1-2) hold a missing-value code"},
      {"only blank lines", "\n\n \n", none, "d.dat, line 3 (end of file): the file holds no complete record"},
      {"generated, two faults", generated({{350, "1e999"}, {200, "nan"}, {500, "1.2.3"}}), none,
       "d.dat, record 200, "},
      {"generated, a fault in a record after the identifier came back", generated({{450, "zz"}}), none,
       "d.dat, record 450, "},
  };
  struct Read {
    std::string refusal;
    modeldata md;
    // For a refused read the message is what counts; md is compared as well and should be equal,
    // since a refused file hands nothing back.
    bool operator==(const Read& o) const {
      return refusal == o.refusal && md.y == o.md.y && md.x == o.md.x && md.u == o.md.u && md.w == o.md.w &&
             md.idni == o.md.idni && md.nobs == o.md.nobs && md.nc2 == o.md.nc2 && md.maxk == o.md.maxk &&
             md.warnings == o.md.warnings;
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put("d.dat", c.data);
    settings st = dataset();
    c.change(st);
    const auto read = [&](const readopts& opt) {
      Read r;
      r.refusal = failure([&] { readat(st, r.md, opt); });
      return r;
    };
    const Read whole = read({});  // one chunk, one thread
    if (c.refusal.empty()) {
      // The read in one piece is checked against the expected outcome first. Without this, the
      // comparisons below would also pass if every combination of chunks and threads were wrong in
      // the same way.
      ASSERT_EQ(whole.refusal, "");
      ASSERT_GT(whole.md.nobs, 0);
      EXPECT_EQ(whole.md.warnings.size(), c.warnings);
    } else {
      ASSERT_NE(whole.refusal.find(c.refusal), std::string::npos) << whole.refusal;
    }
    // Each case is read with 24 combinations, 8 chunk sizes by 3 thread counts. Chunks of one to
    // three bytes are shorter than most lines and cut between a CR and its LF or inside a
    // byte-order mark; 1000 bytes is larger than all the short texts.
    for (const std::size_t chunk : {1, 2, 3, 5, 8, 13, 64, 1000})
      for (const int threads : {1, 2, 7})
        EXPECT_TRUE(read({threads, chunk}) == whole) << "chunk " << chunk << ", threads " << threads;
  }
}

// Reads 10^6 records of 10 values on one thread; run with --gtest_also_run_disabled_tests.
TEST_F(InputTest, DISABLED_ReadatMillionRecordsTiming) {
  {
    std::FILE* f = std::fopen("d.dat", "wb");
    ASSERT_NE(f, nullptr);
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> val(-100, 100);
    for (int i = 0; i < 1000000; ++i) {
      // Integer division gives seven records in a row the same identifier. The last record has
      // 999999 / 7 + 1 = 142858 and is the only one of its subject, which explains the nc2 and
      // maxk expected below.
      std::fprintf(f, "%d", i / 7 + 1);
      for (int k = 1; k < 10; ++k) std::fprintf(f, " %.6f", val(gen));
      std::fputc('\n', f);
    }
    std::fclose(f);
  }
  settings st = dataset();
  st.nvar = 10;
  st.p = 4, st.xind = {3, 4, 5, 6};
  st.r = 2, st.uind = {7, 8};
  st.s = 2, st.wind = {9, 10};
  // The values lie between -100 and 100, so the code -999 never matches and all records stay,
  // while the reader still has to make every comparison. The timing therefore includes the cost of
  // the missing-value check.
  st.miss = 1, st.ymiss = -999, st.xmiss = {-999, -999, -999, -999}, st.umiss = {-999, -999};
  st.wmiss = {-999, -999};
  modeldata md;
  // The clock starts after the file has been written, so only readat is timed, with its default
  // options.
  const auto t0 = std::chrono::steady_clock::now();
  readat(st, md);
  const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("readat of %d records x 10 values, one thread: %.3f s\n", md.nobs, sec);
  EXPECT_EQ(md.nobs, 1000000);
  EXPECT_EQ(md.nc2, 142858);
  EXPECT_EQ(md.maxk, 7);
  EXPECT_LT(sec, 5.0);
}

}  // namespace
}  // namespace zelmoran
