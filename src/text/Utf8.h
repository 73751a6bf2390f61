#pragma once
// UTF-8 checks, repair and character-safe cuts.

#include <cstddef>
#include <string>
#include <string_view>

namespace deze {

bool isValidUtf8(std::string_view text);

// The length of the valid UTF-8 sequence at text[i] (RFC 3629: no overlong form, no
// surrogate, nothing past U+10FFFF), or 0 when the bytes there are not one.
std::size_t validSequenceLength(std::string_view text, std::size_t i);

// Replaces every invalid byte sequence with U+FFFD; valid text comes back unchanged.
std::string sanitizeUtf8(std::string_view text);

// The largest length <= maxBytes that does not split a UTF-8 character of `text`.
std::size_t utf8SafeLength(std::string_view text, std::size_t maxBytes);

// The first bytes of `text`, at most maxBytes, ending on a whole character.
std::string utf8Prefix(std::string_view text, std::size_t maxBytes);

}  // namespace deze
