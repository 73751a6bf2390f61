#include "text/JsonWriter.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

#include "text/Utf8.h"

namespace deze {

namespace {

// What a byte becomes inside a JSON string: 0 for itself (or part of a UTF-8 sequence,
// checked apart), else the letter of its two-character escape, or 'u' for \u00xx.
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\f'] = 'f';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}();

[[noreturn]] void refuseInvalidUtf8(std::string_view text) {
  // The library's dump names the byte and its place; this throws its exception.
  (void)nlohmann::json(std::string(text)).dump();
  throw nlohmann::json::type_error::create(316, "invalid UTF-8 byte", nullptr);
}

// The escape of one byte that needs one.
void appendEscape(std::string& out, unsigned char c, char escape) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('\\');
  if (escape != 'u') {
    out.push_back(escape);
    return;
  }
  out.append("u00");
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

}  // namespace

std::size_t plainJsonRunEnd(std::string_view text, std::size_t from) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  // Each term has a byte's high bit set where that byte may need care: below 0x20, a
  // quote, a backslash, or (the word itself) 0x80 and above. A word with none is plain.
  const auto mayNeedCare = [](std::uint64_t word) {
    const std::uint64_t quote = word ^ (kOnes * '"');
    const std::uint64_t backslash = word ^ (kOnes * '\\');
    return (((word - kOnes * 0x20) & ~word) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
            word) &
           kHighs;
  };
  std::size_t i = from;
  for (; i + sizeof(std::uint64_t) <= text.size(); i += sizeof(std::uint64_t)) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, sizeof word);
    if (mayNeedCare(word) != 0) break;
  }
  while (i < text.size() && kEscapes[static_cast<unsigned char>(text[i])] == 0 &&
         static_cast<unsigned char>(text[i]) < 0x80)
    ++i;
  return i;
}

void appendJsonString(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  out.push_back('"');
  std::size_t run = 0;  // where the bytes not yet appended begin
  for (std::size_t i = 0; i < text.size();) {
    i = plainJsonRunEnd(text, i);
    if (i >= text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t length = validSequenceLength(text, i);
      if (length == 0) {
        out.resize(start);
        refuseInvalidUtf8(text);
      }
      i += length;
      continue;
    }
    const char escape = kEscapes[c];
    if (escape == 0) {
      ++i;
      continue;
    }
    out.append(text.data() + run, i - run);
    appendEscape(out, c, escape);
    run = ++i;
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

}  // namespace deze
