#pragma once
// Text from outside (a model's answer and tool names, shell output, names given on the
// command line or over the API) goes to the terminal and to the log only with its
// control characters escaped: an escape sequence cannot retitle or repaint the
// terminal, and a line feed cannot forge a log line.

#include <spdlog/formatter.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace deze {

enum class LineBreaks {
  Keep,    // line feeds (and a carriage return before one) stay: terminal text
  Escape,  // every line break is written as "\n" or "\r": one log line
};

// C0 control characters other than tab (and line breaks when kept), DEL and the C1
// controls (U+0080 to U+009F, as UTF-8) become "\n", "\r" or "\xHH" / "\u00HH" escapes;
// every other byte stays as it is.
std::string escapeControlCharacters(std::string_view text, LineBreaks lineBreaks);

// Writes the turn's answer `text` to `stream` (standard output) and flushes. Only when
// the stream is a terminal are its control characters escaped (line feeds kept); into
// a pipe or a file the answer goes unchanged, for the program that reads it.
void writeToTerminal(std::FILE* stream, std::string_view text);

// Writes a progress or diagnostic line (standard error) and flushes, its control
// characters escaped (line feeds kept) wherever the stream goes: a log kept in a file
// and read later with cat or less must not run a model's escape sequences either.
void writeDiagnostic(std::FILE* stream, std::string_view text);

// A log formatter with spdlog's `pattern` that escapes the control characters of every
// message, line breaks included.
std::unique_ptr<spdlog::formatter> makeEscapingLogFormatter(const std::string& pattern);

}  // namespace deze
