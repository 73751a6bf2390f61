#pragma once
// Header text as it arrives on the wire. Names compare with equalsNoCase and fields
// are cut with trimmed (text/AsciiText.h); what is particular to headers stays here.

#include <string_view>

namespace deze {

// Spaces and tabs: what surrounds a header's name and value.
inline constexpr std::string_view kHeaderBlanks = " \t";

}  // namespace deze
