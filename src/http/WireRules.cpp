/*
 * Checks a request's framing on plain text and header views, each rule a free function with no
 * shared state. listElements splits comma lists for transferCodingRefusal and keepsAlive, while
 * the target, chunk-extension and fold checks read raw strings.
 */
#include "http/WireRules.h"

#include <algorithm>

#include "http/HeaderText.h"
#include "text/AsciiText.h"

namespace deze {

std::vector<std::string> listElements(const HttpHeaders& headers, std::string_view name) {
  std::vector<std::string> elements;
  for (const std::string& value : headers.values(name)) {
    std::size_t from = 0;
    // The bound is inclusive so that an empty value, or one ending in a comma, still yields a last
    // empty element: "a," gives "a" and "".
    while (from <= value.size()) {
      const std::size_t comma = std::min(value.find(',', from), value.size());
      elements.emplace_back(trimmed(std::string_view(value).substr(from, comma - from), kHeaderBlanks));
      from = comma + 1;
    }
  }
  return elements;
}

int transferCodingRefusal(const HttpHeaders& headers) {
  if (!headers.has("Transfer-Encoding")) return 0;
  const std::vector<std::string> codings = listElements(headers, "Transfer-Encoding");
  for (const std::string& coding : codings)
    if (!coding.empty() && !equalsNoCase(coding, "chunked")) return 501;
  // Empty elements count against the list: "chunked," gives {"chunked", ""} and so 400, while
  // "gzip, chunked" has already returned 501 above.
  return codings.size() == 1 && !codings.front().empty() ? 0 : 400;
}

bool keepsAlive(const HttpHeaders& headers, int versionMinor) {
  bool close = false;
  bool keepAlive = false;
  for (const std::string& token : listElements(headers, "Connection")) {
    close = close || equalsNoCase(token, "close");
    keepAlive = keepAlive || equalsNoCase(token, "keep-alive");
  }
  if (close) return false;
  // HTTP/1.1 and later keep the connection by default; HTTP/1.0 keeps it only with keep-alive.
  return versionMinor >= 1 || keepAlive;
}

bool targetIsVisibleAscii(std::string_view target) {
  return std::all_of(target.begin(), target.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7f;
  });
}

bool chunkExtensionsWellFormed(std::string_view extensions) {
  for (const char c : extensions) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte >= 0x7f) return false;
  }
  const std::string_view elements = trimmed(extensions, kHeaderBlanks);
  if (extensions.empty()) return true;
  // Blanks alone trim to nothing and are refused, while ";a=b" and " ;a" pass.
  return !elements.empty() && elements.front() == ';';
}

bool foldsBeforeEmptyLine(std::string_view text) {
  const std::size_t end = text.find("\r\n\r\n");
  // end + 2 keeps the last field line's CRLF, so a fold right after it is still seen, but leaves
  // out the body after the empty line: "A: b\r\n c\r\n\r\n" is a fold.
  const std::string_view lines = text.substr(0, end == std::string_view::npos ? text.size() : end + 2);
  return lines.find("\r\n ") != std::string_view::npos || lines.find("\r\n\t") != std::string_view::npos;
}

}  // namespace deze
