#pragma once
// What the server refuses in a request's framing beyond what Beast's parser refuses
// itself: folded lines in the head and the trailer, transfer codings other than one
// plain "chunked", malformed chunk extensions, a target outside visible ASCII; and what
// every Connection field says about keeping the connection. Plain text in, verdicts
// out, so that each rule is tested without a socket.

#include <string>
#include <string_view>
#include <vector>

#include "http/HttpHeaders.h"

namespace deze {

// The elements of a comma-separated field list over every field of `name`, trimmed.
std::vector<std::string> listElements(const HttpHeaders& headers, std::string_view name);

// 0 when the transfer codings are none or plain chunked once; else the refusal's status
// (501 for a coding the server does not take, 400 for an empty or repeated list).
int transferCodingRefusal(const HttpHeaders& headers);

// Whether the connection may carry another request after this one, from every
// Connection field (a "close" anywhere wins) and the version's minor number.
bool keepsAlive(const HttpHeaders& headers, int versionMinor);

// A request target is visible ASCII only; the parser takes bytes past ASCII too.
bool targetIsVisibleAscii(std::string_view target);

// A chunk extension list as RFC 9112 writes it: nothing, or ";" elements after optional
// blanks; no control bytes, no bytes past ASCII.
bool chunkExtensionsWellFormed(std::string_view extensions);

// Whether a line that follows a line break in `text`, up to the first empty line, begins
// with a blank: a folded line, which one reader joins to the field before and another
// reads as a field of its own. The same rule for a head and for a chunked trailer.
bool foldsBeforeEmptyLine(std::string_view text);

}  // namespace deze
