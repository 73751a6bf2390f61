#pragma once
// Text operations on names, keywords and protocol text, one helper each: ASCII only
// and without the locale, so that a comparison gives the same answer whatever locale
// the process runs in, and bytes above 0x7f (UTF-8) are left as they are.

#include <string>
#include <string_view>

namespace deze {

// `text` with A to Z lowered; every other byte as it is.
std::string asciiLowered(std::string_view text);

// Whether `a` and `b` are the same text, A to Z and a to z counting as the same.
bool equalsNoCase(std::string_view a, std::string_view b);

// Whether `text` begins with `prefix`, A to Z and a to z counting as the same.
bool startsWithNoCase(std::string_view text, std::string_view prefix);

// Whether `needle` stands anywhere in `text`, A to Z and a to z counting as the same;
// an empty needle stands in every text.
bool containsNoCase(std::string_view text, std::string_view needle);

// `text` without the characters of `blanks` at either end.
std::string_view trimmed(std::string_view text, std::string_view blanks = " \t\r\n");

// The value of one hexadecimal digit (either case); -1 for any other character.
int hexDigitValue(char c);

// Whether `text` holds a NUL byte: every system call would cut an outside name there,
// and the JSON library reads one as the end of its input (JSON text never holds a raw
// NUL; a string must escape it).
bool holdsNul(std::string_view text);

}  // namespace deze
