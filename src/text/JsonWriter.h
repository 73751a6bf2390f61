#pragma once
// JSON text written straight from the program's own records, without building a
// document first: a long conversation is written in one pass over its strings, into a
// text reserved once. The output is byte for byte what the JSON library's dump writes
// for the same values (compact, or indented by two spaces), and invalid UTF-8 is
// refused with the library's own exception, as its dump refuses it.

#include <cstdint>
#include <string>
#include <string_view>

namespace deze {

// Appends `text` as a JSON string, quotes included: '"', '\\' and the control characters
// escaped (\b \f \n \r \t, else \u00xx), every other byte as it is. Throws the JSON
// library's type_error (316) when `text` is not valid UTF-8, appending nothing.
void appendJsonString(std::string& out, std::string_view text);

// Where the bytes from `from` on that a JSON string holds as they are (printable ASCII
// but '"' and '\\') end: the index of the first other byte, or text.size(). Eight bytes
// at a time, for the long texts of a conversation.
std::size_t plainJsonRunEnd(std::string_view text, std::size_t from);

inline void appendJsonNumber(std::string& out, std::uint64_t number) { out += std::to_string(number); }

}  // namespace deze
