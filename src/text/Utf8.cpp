/*
 * Checks, repairs and cuts UTF-8 through one decoder, validSequenceLength. isValidUtf8 stops at
 * its first 0, and sanitizeUtf8 writes U+FFFD for each rejected byte and resumes one byte later.
 * utf8SafeLength moves a cut back to a lead byte, which utf8Prefix then applies.
 */
#include "text/Utf8.h"

namespace deze {

std::size_t validSequenceLength(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length;
  // Only the second byte has bounds that depend on the lead. E0 needs at least A0 (no overlong
  // form), F0 at least 90, and F4 at most 8F (nothing past U+10FFFF). Leads C0, C1 and F5 and
  // above fall to 0.
  unsigned char min = 0x80, max = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) min = 0xA0;
    if (lead == 0xED) max = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) min = 0x90;
    if (lead == 0xF4) max = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text is invalid, and nothing past the end is read.
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < min || byte(i + 1) > max) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return length;
}

bool isValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = validSequenceLength(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string sanitizeUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = validSequenceLength(text, i);
    if (n == 0) {
      // Only the first byte is replaced, so the bytes after it are decoded again.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::size_t utf8SafeLength(std::string_view text, std::size_t maxBytes) {
  if (maxBytes >= text.size()) return text.size();
  const auto continuation = [&](std::size_t k) {
    return (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80;
  };
  // Step back over at most three continuation bytes to the start of the character
  // at the cut; a longer run is not UTF-8 anyway and is cut where asked.
  std::size_t cut = maxBytes;
  for (int steps = 0; steps < 3 && cut > 0 && continuation(cut); ++steps) --cut;
  // Take "a" followed by C3 A9 with maxBytes 2. Byte 2 is a continuation, so cut steps to 1, where
  // C3 stops it, and the result is 1. A cut still on a continuation byte keeps maxBytes.
  return continuation(cut) ? maxBytes : cut;
}

std::string utf8Prefix(std::string_view text, std::size_t maxBytes) {
  return std::string(text.substr(0, utf8SafeLength(text, maxBytes)));
}

}  // namespace deze
