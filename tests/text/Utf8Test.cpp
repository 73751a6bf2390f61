/*
 * Checks UTF-8 validation, the replacement of each invalid byte with a three-byte sequence, and
 * cutting a text to a byte limit without splitting a multi-byte character.
 */
#include "text/Utf8.h"

#include <gtest/gtest.h>

namespace deze {
namespace {

TEST(Utf8Test, Validity) {
  EXPECT_TRUE(isValidUtf8("plain"));
  EXPECT_TRUE(isValidUtf8("h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"));
  EXPECT_FALSE(isValidUtf8("\xFF"));
  EXPECT_FALSE(isValidUtf8("\xC3"));              // cut short
  EXPECT_FALSE(isValidUtf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(isValidUtf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(isValidUtf8("\xF4\x90\x80\x80"));  // past U+10FFFF
}

TEST(Utf8Test, SanitizeReplacesEachBadByte) {
  EXPECT_EQ(sanitizeUtf8("a\xFF"
                         "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(sanitizeUtf8("\xC3"), "\xEF\xBF\xBD");
  EXPECT_EQ(sanitizeUtf8("\xE2\x82\xAC"), "\xE2\x82\xAC");
}

TEST(Utf8Test, CutsEndOnWholeCharacters) {
  const std::string euro = "ab\xE2\x82\xAC";  // 5 bytes
  EXPECT_EQ(utf8Prefix(euro, 5), euro);
  // The three-byte character occupies bytes 2 to 4. A limit of 3 or 4 would split it, so it is
  // dropped whole and only the two ASCII bytes remain.
  EXPECT_EQ(utf8Prefix(euro, 4), "ab");
  EXPECT_EQ(utf8Prefix(euro, 3), "ab");
  EXPECT_EQ(utf8Prefix(euro, 2), "ab");
  EXPECT_EQ(utf8Prefix(euro, 100), euro);
  // Given only continuation bytes and no lead byte, utf8SafeLength returns the asked length of 4
  // instead of backing off.
  EXPECT_EQ(utf8SafeLength("\x80\x80\x80\x80\x80", 4), 4u);  // not UTF-8: cut where asked
}

}  // namespace
}  // namespace deze
