/*
 * Escapes text on its way to a terminal, file, pipe or log. escapeControlCharacters does the
 * rewriting, and needsEscaping lets writers skip the copy when nothing would change. writeAnswer,
 * writeDiagnostic and the log formatter share answerLineOpen, so a diagnostic or record that
 * follows an answer line left open on the terminal first gets a line feed. Bidi controls are
 * escaped only for a terminal, and line breaks only in log records.
 */
#include "logging/ConsoleOutput.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>

#include <unistd.h>

#include <atomic>
#include <utility>

namespace deze {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendHexEscape(std::string& out, const char* prefix, unsigned char value) {
  out += prefix;
  out.push_back(kHexDigits[value >> 4]);
  out.push_back(kHexDigits[value & 0x0f]);
}

// The length of the bidi control that starts at `i`, 0 when none does.
std::size_t bidiControlLength(std::string_view text, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  if (i + 1 < text.size() && at(0) == 0xd8 && at(1) == 0x9c) return 2;  // U+061C
  // Both checks keep text[i + 2] inside the view, so a sequence cut off at the end is left as it
  // is.
  if (i + 2 >= text.size() || at(0) != 0xe2) return 0;
  if (at(1) == 0x80 && (at(2) == 0x8e || at(2) == 0x8f || (at(2) >= 0xaa && at(2) <= 0xae))) return 3;
  if (at(1) == 0x81 && at(2) >= 0xa6 && at(2) <= 0xa9) return 3;
  return 0;
}

// The code point of the two- or three-byte sequence at `i`.
unsigned codePointAt(std::string_view text, std::size_t i, std::size_t length) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(text[i + k])); };
  if (length == 2) return ((at(0) & 0x1f) << 6) | (at(1) & 0x3f);
  // For E2 80 AE: (0x2 << 12) | (0x00 << 6) | 0x2e = 0x202E.
  return ((at(0) & 0x0f) << 12) | ((at(1) & 0x3f) << 6) | (at(2) & 0x3f);
}

void appendCodePointEscape(std::string& out, unsigned codePoint) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHexDigits[(codePoint >> shift) & 0x0f]);
}

bool isC1Control(std::string_view text, std::size_t i) {
  // The lead byte is tested before the bound, and a lone C2 at the very end is not taken as a
  // control.
  return static_cast<unsigned char>(text[i]) == 0xc2 && i + 1 < text.size() &&
         static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9f;
}

bool needsEscaping(std::string_view text, BidiControls bidi) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Line feeds and carriage returns count too, so any text with a line break goes through
    // escapeControlCharacters even when breaks are kept.
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f || isC1Control(text, i)) return true;
    if (bidi == BidiControls::Escape && bidiControlLength(text, i) != 0) return true;
  }
  return false;
}

bool isTerminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

// Whether the answer written to a terminal last ended inside a line: text written to
// the same terminal through another stream would run on in that line.
std::atomic<bool> answerLineOpen{false};

// True, once, when a line written to the terminal `stream` must first end the
// answer's open line.
bool takeOpenAnswerLine(std::FILE* stream) {
  // The plain load keeps isatty off the common path, and the exchange lets only one of two racing
  // writers add the line feed.
  return answerLineOpen.load() && isTerminal(stream) && answerLineOpen.exchange(false);
}

// Escapes the message of each log record before the pattern is applied.
class EscapingFormatter final : public spdlog::formatter {
 public:
  explicit EscapingFormatter(std::string pattern)
      : pattern_(std::move(pattern)), inner_(std::make_unique<spdlog::pattern_formatter>(pattern_)) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    // The line feed goes into the record's own output, ahead of it, so the record does not run on
    // in the answer's line.
    if (takeOpenAnswerLine(stderr)) dest.push_back('\n');
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    // Most messages need nothing and are formatted from the record as given, with no copy.
    if (!needsEscaping(payload, BidiControls::Keep)) {
      inner_->format(msg, dest);
      return;
    }
    const std::string escaped = escapeControlCharacters(payload, LineBreaks::Escape);
    spdlog::details::log_msg copy = msg;
    copy.payload = spdlog::string_view_t(escaped.data(), escaped.size());
    inner_->format(copy, dest);
    // The colour range is marked on the record the sink holds.
    msg.color_range_start = copy.color_range_start;
    msg.color_range_end = copy.color_range_end;
  }

  std::unique_ptr<spdlog::formatter> clone() const override {
    // A new inner pattern_formatter is built from the stored pattern rather than shared with this
    // one.
    return std::make_unique<EscapingFormatter>(pattern_);
  }

 private:
  std::string pattern_;
  std::unique_ptr<spdlog::formatter> inner_;
};

}  // namespace

std::string escapeControlCharacters(std::string_view text, LineBreaks lineBreaks, BidiControls bidi) {
  std::string out;
  out.reserve(text.size());
  const bool keepBreaks = lineBreaks == LineBreaks::Keep;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      out += keepBreaks ? "\n" : "\\n";
    } else if (byte == '\r') {
      const bool beforeLineFeed = i + 1 < text.size() && text[i + 1] == '\n';
      // With breaks kept, only a CR right before an LF stays: "a\r\nb" keeps both, while "a\rb"
      // becomes "a\\rb", since a lone CR would let the text after it overwrite the line.
      out += keepBreaks && beforeLineFeed ? "\r" : "\\r";
    } else if (byte == '\t') {
      out.push_back('\t');
    } else if (byte < 0x20 || byte == 0x7f) {
      appendHexEscape(out, "\\x", byte);
    } else if (isC1Control(text, i)) {
      appendHexEscape(out, "\\u00", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else if (const std::size_t length = bidi == BidiControls::Escape ? bidiControlLength(text, i) : 0) {
      appendCodePointEscape(out, codePointAt(text, i, length));
      // Minus one, since the loop's ++i moves past the last byte.
      i += length - 1;
    } else {
      out.push_back(static_cast<char>(byte));
    }
  }
  return out;
}

std::string escapeInvisibleInJson(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    // Only these multi-byte sequences are rewritten; every other byte, quotes and backslashes
    // included, is copied as is.
    const std::size_t length = isC1Control(json, i) ? 2 : bidiControlLength(json, i);
    if (length == 0) {
      out.push_back(json[i]);
      continue;
    }
    appendCodePointEscape(out, codePointAt(json, i, length));
    i += length - 1;
  }
  return out;
}

namespace {

// Writes `text` escaped and flushes; false when any of it could not be written.
bool writeEscaped(std::FILE* stream, std::string_view text, BidiControls bidi) {
  std::string escaped;
  if (needsEscaping(text, bidi)) {
    escaped = escapeControlCharacters(text, LineBreaks::Keep, bidi);
    // text now views escaped, which lives to the end of the function.
    text = escaped;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  return std::fflush(stream) == 0 && written;
}

}  // namespace

bool writeAnswer(std::FILE* stream, std::string_view text) {
  const bool terminal = isTerminal(stream);
  const bool written = writeEscaped(stream, text, terminal ? BidiControls::Escape : BidiControls::Keep);
  // Only terminal output tracks the open line, and empty text leaves the flag as it was.
  if (terminal && !text.empty()) answerLineOpen.store(text.back() != '\n');
  return written;
}

void writeDiagnostic(std::FILE* stream, std::string_view text) {
  // Returning early keeps an empty diagnostic from ending the answer's open line.
  if (text.empty()) return;
  const bool terminal = isTerminal(stream);
  if (terminal && takeOpenAnswerLine(stream)) std::fputc('\n', stream);
  writeEscaped(stream, text, terminal ? BidiControls::Escape : BidiControls::Keep);
}

std::unique_ptr<spdlog::formatter> makeEscapingLogFormatter(const std::string& pattern) {
  return std::make_unique<EscapingFormatter>(pattern);
}

}  // namespace deze
