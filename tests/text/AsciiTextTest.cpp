/*
 * Checks the ASCII-only text helpers: lower-casing, case-blind prefix, equality and substring
 * tests, trimming of a chosen set of blank bytes, and hex digit values. Most checks walk a table
 * of cases in a loop and print the inputs on failure. The first test switches LC_CTYPE to a UTF-8
 * locale and back to show that bytes above 0x7f and the neighbours of the letter ranges pass
 * through unchanged whatever the locale says.
 */
#include "text/AsciiText.h"

#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <string>
#include <string_view>

namespace deze {
namespace {

TEST(AsciiTextTest, LowersAndComparesAsciiAloneWhateverTheLocale) {
  // A locale whose lower-casing would touch bytes above 0x7f must change nothing.
  const char* previous = std::setlocale(LC_CTYPE, nullptr);
  // setlocale returns null on failure, and the string it returns may be overwritten by a later
  // setlocale call, so the name is copied before the locale is changed.
  const std::string saved = previous ? previous : "C";
  std::setlocale(LC_CTYPE, "C.UTF-8");
  EXPECT_EQ(asciiLowered("Agent PLAN-1 \xC3\x84\xC9"), "agent plan-1 \xC3\x84\xC9");
  EXPECT_EQ(asciiLowered(""), "");
  EXPECT_EQ(asciiLowered("@[`{"), "@[`{");  // the neighbours of A-Z and a-z
  // The locale is restored before the table checks so that the rest of the process runs in the
  // locale it started with.
  std::setlocale(LC_CTYPE, saved.c_str());

  struct Case {
    std::string_view text, prefix;
    bool starts;
  };
  const Case cases[] = {
      {"<!DOCTYPE html>", "<!doctype", true},
      {"<script>", "<SCRIPT", true},
      {"Expect: x", "expect:", true},
      {"abc", "", true},
      {"ab", "abc", false},
      {"@bc", "`bc", false},
      {"\xC3\x84x", "\xC3\xA4x", false},
  };
  // The rows pin the edges: an empty prefix starts every text, a prefix longer than the text never
  // matches, and bytes above 0x7f must match exactly.
  for (const Case& c : cases)
    EXPECT_EQ(startsWithNoCase(c.text, c.prefix), c.starts) << c.text << " / " << c.prefix;
}

TEST(AsciiTextTest, EqualsAndContainsIgnoreAsciiCaseAlone) {
  struct Case {
    std::string_view a, b;
    bool equal, contains;  // equalsNoCase(a, b), containsNoCase(a, b)
  };
  const Case cases[] = {
      {"Content-Length", "content-length", true, true},
      {"CHUNKED", "chunked", true, true},
      {"", "", true, true},
      {"x", "", false, true},  // an empty needle stands in every text
      {"", "x", false, false},
      {"chunked", "chunked ", false, false},  // different lengths
      {"chunked ", "chunked", false, true},
      {"text/HTML; charset=utf-8", "html", false, true},
      {"<!DOCTYPE HTML>", "<!doctype html", false, true},
      {"htm", "html", false, false},
      {"@[`{", "`{@[", false, false},  // the neighbours of A-Z and a-z are not letters
      {"\xC3\x84", "\xC3\xA4", false, false},  // bytes above 0x7f compare as they are
      {"x\xC3\x84y", "\xC3\x84Y", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(equalsNoCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // Equality is checked in both orders to show it is symmetric. Containment is checked one way
    // only, because rows such as "chunked " and "chunked" give different answers by direction.
    EXPECT_EQ(equalsNoCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
    EXPECT_EQ(containsNoCase(c.a, c.b), c.contains) << c.a << " / " << c.b;
  }
}

TEST(AsciiTextTest, TrimsTheGivenBlanksAtBothEndsOnly) {
  struct Case {
    std::string_view text, blanks, expected;
  };
  const Case cases[] = {
      {"  data: x \r\n", " \t\r\n", "data: x"},
      {"\t\r\n ", " \t\r\n", ""},
      {"", " \t\r\n", ""},
      {"a b", " \t\r\n", "a b"},
      {" \tx\t ", " \t", "x"},
      {"\rx\r", " \t", "\rx\r"},
  };
  // The second argument is the set of bytes to strip. A byte outside that set, such as the CR in
  // the last row, stays even at the ends.
  for (const Case& c : cases) EXPECT_EQ(trimmed(c.text, c.blanks), c.expected) << '"' << c.text << '"';
  EXPECT_EQ(trimmed(" \n x \n "), "x");  // space, tab, CR and LF by default
}

TEST(AsciiTextTest, HexDigitValues) {
  const std::string_view digits = "0123456789abcdef";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    EXPECT_EQ(hexDigitValue(digits[i]), static_cast<int>(i));
    EXPECT_EQ(hexDigitValue(static_cast<char>(std::toupper(digits[i]))), static_cast<int>(i));
  }
  // '/', ':', '@' and '`' sit just outside the digit and letter ranges, and 'g'/'G' just past
  // 'f'/'F'. NUL and 0xff test bytes outside printable ASCII.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xff'}) EXPECT_EQ(hexDigitValue(c), -1) << int(c);
}

}  // namespace
}  // namespace deze
