#include "executor/PageCharset.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "text/AsciiText.h"

namespace deze {
namespace {

// How much of a page's start is looked through for a byte order mark or a <meta>
// charset, as browsers do.
constexpr std::size_t kSniffBytes = 1024;

// windows-1252's characters at 0x80 to 0x9F (0 where it has none: kept as the C1
// control of that code, as browsers do); every other byte is its Unicode code point.
constexpr char32_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// The value of the first "charset=" in `text` (quotes and blanks around it dropped),
// lower-case; "" when there is none.
std::string charsetLabelIn(std::string_view text) {
  const std::string lowered = asciiLowered(text);
  const std::size_t at = lowered.find("charset=");
  if (at == std::string::npos) return "";
  std::string_view value = std::string_view(lowered).substr(at + 8);
  value = trimmed(value, " \t\"'");
  const std::size_t end = value.find_first_of(" \t\"';,>/");
  return std::string(value.substr(0, end));
}

void appendUtf8(char32_t code, std::string& out) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

constexpr char32_t kReplacement = 0xFFFD;

constexpr std::string_view kTagBlanks = " \t\r\n\f/";

// The attributes of one tag from just after its name up to its '>' (or the end of what
// is there): lower-case names with their values, quotes dropped.
std::vector<std::pair<std::string, std::string>> tagAttributes(std::string_view tag) {
  std::vector<std::pair<std::string, std::string>> attributes;
  std::size_t at = 0;
  const auto skipBlanks = [&] {
    while (at < tag.size() && kTagBlanks.find(tag[at]) != std::string_view::npos) ++at;
  };
  for (;;) {
    skipBlanks();
    if (at >= tag.size() || tag[at] == '>') return attributes;
    const std::size_t nameStart = at;
    while (at < tag.size() && tag[at] != '=' && tag[at] != '>' && kTagBlanks.find(tag[at]) == std::string_view::npos)
      ++at;
    std::string name = asciiLowered(tag.substr(nameStart, at - nameStart));
    skipBlanks();
    std::string value;
    if (at < tag.size() && tag[at] == '=') {
      ++at;
      skipBlanks();
      if (at < tag.size() && (tag[at] == '"' || tag[at] == '\'')) {
        const char quote = tag[at++];
        const std::size_t end = tag.find(quote, at);
        value = tag.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        at = end == std::string_view::npos ? tag.size() : end + 1;
      } else {
        const std::size_t valueStart = at;
        // An unquoted value ends at a blank or the tag's end ("/" is part of it).
        while (at < tag.size() && tag[at] != '>' && std::string_view(" \t\r\n\f").find(tag[at]) == std::string_view::npos)
          ++at;
        value = tag.substr(valueStart, at - valueStart);
      }
    }
    if (!name.empty()) attributes.emplace_back(std::move(name), std::move(value));
  }
}

// The character set a <meta charset> or <meta http-equiv="Content-Type" content="...;
// charset=..."> element of the page's start names, lower-case; "" when none does. Only
// such elements count (a "charset=" in a script, a comment or the text does not).
std::string metaCharsetIn(std::string_view start) {
  const std::string lowered = asciiLowered(start);
  std::size_t at = 0;
  while (at < lowered.size()) {
    const std::size_t open = lowered.find('<', at);
    if (open == std::string::npos) return "";
    if (lowered.compare(open, 4, "<!--") == 0) {
      const std::size_t close = lowered.find("-->", open + 4);
      if (close == std::string::npos) return "";
      at = close + 3;
      continue;
    }
    at = open + 1;
    if (lowered.compare(open, 5, "<meta") != 0 || open + 5 >= lowered.size() ||
        kTagBlanks.find(lowered[open + 5]) == std::string_view::npos)
      continue;
    std::string charset;
    bool contentType = false;
    std::string content;
    for (const auto& [name, value] : tagAttributes(std::string_view(start).substr(open + 5))) {
      if (name == "charset" && charset.empty()) charset = asciiLowered(trimmed(value));
      if (name == "http-equiv") contentType = asciiLowered(trimmed(value)) == "content-type";
      if (name == "content") content = value;
    }
    if (!charset.empty()) return charset;
    if (contentType) {
      std::string named = charsetLabelIn(content);
      if (!named.empty()) return named;
    }
  }
  return "";
}

// Whether a page of this Content-Type may name its character set inside itself: an
// HTML page, or one that came without a type.
bool mayNameItsCharset(std::string_view contentType) {
  const std::string type = asciiLowered(trimmed(contentType.substr(0, contentType.find(';'))));
  return type.empty() || type == "text/html" || type == "application/xhtml+xml";
}

}  // namespace

void PageDecoder::start(std::string_view contentType) {
  declared_ = charsetLabelIn(contentType);
  sniffs_ = mayNameItsCharset(contentType);
}

bool PageDecoder::feed(std::string_view bytes, std::string& out) {
  if (!refusal_.empty()) return false;
  if (charset_ == Charset::Unknown) {
    const std::size_t wanted = kSniffBytes - std::min(kSniffBytes, start_.size());
    start_.append(bytes.substr(0, wanted));
    bytes.remove_prefix(std::min(wanted, bytes.size()));
    if (start_.size() < kSniffBytes) return true;
    if (!choose(out)) return false;
  }
  decode(bytes, out);
  return true;
}

bool PageDecoder::finish(std::string& out) {
  if (!refusal_.empty()) return false;
  if (charset_ == Charset::Unknown && !choose(out)) return false;
  if (!carry_.empty() || highSurrogate_ != 0) appendUtf8(kReplacement, out);
  carry_.clear();
  highSurrogate_ = 0;
  return true;
}

// Decides on the character set from what the page's start shows, and decodes that start.
bool PageDecoder::choose(std::string& out) {
  std::string_view start = start_;
  std::string label = declared_;
  bool sniffed = false;
  // A byte order mark says more than any label: it is the text's own.
  if (start.substr(0, 3) == "\xEF\xBB\xBF") {
    label = "utf-8";
    start.remove_prefix(3);
  } else if (start.substr(0, 2) == "\xFF\xFE") {
    label = "utf-16le";
    start.remove_prefix(2);
  } else if (start.substr(0, 2) == "\xFE\xFF") {
    label = "utf-16be";
    start.remove_prefix(2);
  } else if (label.empty() && sniffs_) {
    label = metaCharsetIn(start);
    sniffed = true;
  }
  static constexpr std::string_view kUtf8[] = {"", "utf-8", "utf8", "unicode-1-1-utf-8"};
  static constexpr std::string_view kWestern[] = {"us-ascii",   "ascii",        "iso-8859-1", "iso8859-1",
                                                  "iso_8859-1", "latin1",       "l1",         "windows-1252",
                                                  "cp1252",     "x-cp1252",     "cp819",      "ibm819"};
  const auto among = [&label](const auto& names) { return std::find(std::begin(names), std::end(names), label) != std::end(names); };
  if (among(kUtf8)) {
    charset_ = Charset::Utf8;
  } else if (among(kWestern)) {
    charset_ = Charset::Windows1252;
  } else if (label == "utf-16" || label == "utf-16le" || label == "unicode") {
    charset_ = Charset::Utf16Le;
  } else if (label == "utf-16be") {
    charset_ = Charset::Utf16Be;
  } else if (sniffed) {
    // A label of the page's own that is not known here is more likely a slip than a
    // character set: read as UTF-8, whose other bytes the caller replaces.
    charset_ = Charset::Utf8;
  } else {
    refusal_ = "its character set \"" + label + "\" is not one this tool reads";
    start_.clear();
    return false;
  }
  const std::string held = std::string(start);
  start_.clear();
  start_.shrink_to_fit();
  decode(held, out);
  return true;
}

void PageDecoder::decode(std::string_view bytes, std::string& out) {
  switch (charset_) {
    case Charset::Utf8:
    case Charset::Unknown: out.append(bytes); return;
    case Charset::Windows1252:
      for (char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        appendUtf8(byte >= 0x80 && byte <= 0x9F ? kWindows1252High[byte - 0x80] : char32_t{byte}, out);
      }
      return;
    case Charset::Utf16Le:
    case Charset::Utf16Be: decodeUtf16(bytes, out); return;
  }
}

void PageDecoder::decodeUtf16(std::string_view bytes, std::string& out) {
  std::size_t i = 0;
  const auto unitOf = [this](unsigned char first, unsigned char second) {
    return charset_ == Charset::Utf16Le ? char32_t(first | (second << 8)) : char32_t((first << 8) | second);
  };
  if (!carry_.empty() && !bytes.empty()) {
    appendUnit(unitOf(static_cast<unsigned char>(carry_[0]), static_cast<unsigned char>(bytes[0])), out);
    carry_.clear();
    i = 1;
  }
  for (; i + 1 < bytes.size(); i += 2)
    appendUnit(unitOf(static_cast<unsigned char>(bytes[i]), static_cast<unsigned char>(bytes[i + 1])), out);
  if (i < bytes.size()) carry_.assign(1, bytes[i]);
}

// One UTF-16 unit: a surrogate pair makes one character, a lone surrogate U+FFFD.
void PageDecoder::appendUnit(char32_t unit, std::string& out) {
  const bool high = unit >= 0xD800 && unit <= 0xDBFF;
  const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
  if (highSurrogate_ != 0) {
    if (low) {
      appendUtf8(0x10000 + ((highSurrogate_ - 0xD800) << 10) + (unit - 0xDC00), out);
      highSurrogate_ = 0;
      return;
    }
    appendUtf8(kReplacement, out);
    highSurrogate_ = 0;
  }
  if (high) {
    highSurrogate_ = unit;
  } else {
    appendUtf8(low ? kReplacement : unit, out);
  }
}

}  // namespace deze
