#include "http/BodyFraming.h"

#include <httplib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "http/HeaderText.h"

namespace deze {

namespace {

constexpr std::string_view kCrLf = "\r\n";

bool isTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

BodyFraming refusal(int status, std::string reason) {
  BodyFraming framing;
  framing.kind = BodyFraming::Kind::Refused;
  framing.status = status;
  framing.reason = std::move(reason);
  return framing;
}

// Every CR is followed by LF and every LF follows a CR: the library skips a line ended
// by a bare LF, where another reader would take its header.
bool linesEndWithCrLf(std::string_view head) {
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\r' && (i + 1 >= head.size() || head[i + 1] != '\n')) return false;
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) return false;
  }
  return true;
}

struct FramingHeaders {
  std::vector<std::string_view> lengths;
  std::vector<std::string_view> codings;
  bool malformed = false;
};

// The Content-Length values and the transfer codings of the header lines; a line that
// is folded, has no colon or has a name that is not a token (a blank before the colon)
// makes the head malformed.
FramingHeaders framingHeadersOf(std::string_view head) {
  FramingHeaders found;
  std::size_t pos = head.find(kCrLf);  // the request line is no header
  while (pos != std::string_view::npos) {
    const std::size_t start = pos + kCrLf.size();
    pos = head.find(kCrLf, start);
    if (pos == std::string_view::npos || pos == start) break;  // the empty line ends the head
    const std::string_view line = head.substr(start, pos - start);
    const std::size_t colon = line.find(':');
    const std::string_view name = line.substr(0, colon);
    if (colon == std::string_view::npos || name.empty() ||
        !std::all_of(name.begin(), name.end(), isTokenChar)) {
      found.malformed = true;
      return found;
    }
    const std::string_view value = trimmedOf(line.substr(colon + 1), kHeaderBlanks);
    if (equalsNoCase(name, "Content-Length")) {
      found.lengths.push_back(value);
    } else if (equalsNoCase(name, "Transfer-Encoding")) {
      // A list of codings, possibly over several lines; empty elements do not count.
      const std::size_t before = found.codings.size();
      std::size_t from = 0;
      while (from <= value.size()) {
        const std::size_t comma = std::min(value.find(',', from), value.size());
        const std::string_view coding = trimmedOf(value.substr(from, comma - from), kHeaderBlanks);
        if (!coding.empty()) found.codings.push_back(coding);
        from = comma + 1;
      }
      if (found.codings.size() == before) found.codings.emplace_back();  // named, but no coding given
    }
  }
  return found;
}

bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits to a number, held at the largest value when it is larger (as the library reads it).
std::uint64_t lengthValue(std::string_view digits) {
  std::uint64_t value = 0;
  for (const char c : digits) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return UINT64_MAX;
    value = value * 10 + digit;
  }
  return value;
}

BodyFraming lengthFraming(const std::vector<std::string_view>& lengths) {
  for (const std::string_view value : lengths)
    if (!allDigits(value)) return refusal(400, "Content-Length must be digits only");
  BodyFraming framing;
  framing.kind = BodyFraming::Kind::Length;
  framing.length = lengthValue(lengths.front());
  for (const std::string_view value : lengths)
    if (lengthValue(value) != framing.length) return refusal(400, "differing Content-Length headers");
  return framing;
}

BodyFraming codingFraming(const std::vector<std::string_view>& codings) {
  for (const std::string_view coding : codings) {
    if (coding.empty()) return refusal(400, "empty Transfer-Encoding");
    if (!equalsNoCase(coding, "chunked")) return refusal(501, "transfer coding not supported");
  }
  // The only coding taken is chunked, once.
  if (codings.size() != 1) return refusal(400, "chunked coding given more than once");
  BodyFraming framing;
  framing.kind = BodyFraming::Kind::Chunked;
  return framing;
}

}  // namespace

BodyFraming bodyFramingOf(std::string_view rawHead) {
  if (!linesEndWithCrLf(rawHead)) return refusal(400, "request head lines must end with CR LF");
  const FramingHeaders headers = framingHeadersOf(rawHead);
  if (headers.malformed) return refusal(400, "malformed header line");
  if (!headers.codings.empty() && !headers.lengths.empty())
    return refusal(400, "both Content-Length and Transfer-Encoding");
  if (!headers.codings.empty()) return codingFraming(headers.codings);
  if (!headers.lengths.empty()) return lengthFraming(headers.lengths);
  return {};
}

bool libraryAgreesOnFraming(const BodyFraming& framing, const httplib::Request& req) {
  const bool length = req.has_header("Content-Length");
  const bool coding = req.has_header("Transfer-Encoding");
  switch (framing.kind) {
    case BodyFraming::Kind::None: return !length && !coding;
    case BodyFraming::Kind::Length: {
      const std::string value = req.get_header_value("Content-Length");
      return !coding && allDigits(value) && lengthValue(value) == framing.length;
    }
    case BodyFraming::Kind::Chunked:
      return !length && req.get_header_value_count("Transfer-Encoding") == 1 &&
             equalsNoCase(req.get_header_value("Transfer-Encoding"), "chunked");
    case BodyFraming::Kind::Refused: break;
  }
  return false;
}

}  // namespace deze
