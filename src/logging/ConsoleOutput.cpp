#include "logging/ConsoleOutput.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>

#include <unistd.h>

#include <utility>

namespace deze {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendHexEscape(std::string& out, const char* prefix, unsigned char value) {
  out += prefix;
  out.push_back(kHexDigits[value >> 4]);
  out.push_back(kHexDigits[value & 0x0f]);
}

bool needsEscaping(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return true;
    if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80)
      return true;
  }
  return false;
}

// Escapes the message of each log record before the pattern is applied.
class EscapingFormatter final : public spdlog::formatter {
 public:
  explicit EscapingFormatter(std::string pattern)
      : pattern_(std::move(pattern)), inner_(std::make_unique<spdlog::pattern_formatter>(pattern_)) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    if (!needsEscaping(payload)) {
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
    return std::make_unique<EscapingFormatter>(pattern_);
  }

 private:
  std::string pattern_;
  std::unique_ptr<spdlog::formatter> inner_;
};

}  // namespace

std::string escapeControlCharacters(std::string_view text, LineBreaks lineBreaks) {
  std::string out;
  out.reserve(text.size());
  const bool keepBreaks = lineBreaks == LineBreaks::Keep;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      out += keepBreaks ? "\n" : "\\n";
    } else if (byte == '\r') {
      const bool beforeLineFeed = i + 1 < text.size() && text[i + 1] == '\n';
      out += keepBreaks && beforeLineFeed ? "\r" : "\\r";
    } else if (byte == '\t') {
      out.push_back('\t');
    } else if (byte < 0x20 || byte == 0x7f) {
      appendHexEscape(out, "\\x", byte);
    } else if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      appendHexEscape(out, "\\u00", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out.push_back(static_cast<char>(byte));
    }
  }
  return out;
}

namespace {

void writeEscapedIf(bool escape, std::FILE* stream, std::string_view text) {
  if (!escape) {
    std::fwrite(text.data(), 1, text.size(), stream);
  } else {
    const std::string escaped = escapeControlCharacters(text, LineBreaks::Keep);
    std::fwrite(escaped.data(), 1, escaped.size(), stream);
  }
  std::fflush(stream);
}

}  // namespace

void writeToTerminal(std::FILE* stream, std::string_view text) {
  // A pipe or a file gets the text as it is: the program reading it decides what a
  // control character means, and a terminal is not there to be repainted.
  writeEscapedIf(::isatty(::fileno(stream)) == 1, stream, text);
}

void writeDiagnostic(std::FILE* stream, std::string_view text) {
  writeEscapedIf(needsEscaping(text), stream, text);
}

std::unique_ptr<spdlog::formatter> makeEscapingLogFormatter(const std::string& pattern) {
  return std::make_unique<EscapingFormatter>(pattern);
}

}  // namespace deze
