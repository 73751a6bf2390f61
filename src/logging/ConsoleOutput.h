#pragma once
// Text from outside (a model's answer and tool names, shell output, names given on the
// command line or over the API) goes to the terminal, into files and pipes and to the
// log only with its control characters escaped: an escape sequence cannot retitle,
// repaint or write the clipboard of the terminal that shows it, now or when the file is
// shown later, and a line feed cannot forge a log line.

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

enum class BidiControls {
  Keep,    // text for a program to read
  Escape,  // text a person reads on a terminal
};

// C0 control characters other than tab (and line breaks when kept), DEL and the C1
// controls (U+0080 to U+009F, as UTF-8) become "\n", "\r" or "\xHH" / "\u00HH" escapes;
// with BidiControls::Escape the characters that reorder the text shown around them
// (U+202A-U+202E, U+2066-U+2069, U+200E, U+200F, U+061C) become "\uHHHH" as well.
// Every other byte stays as it is.
std::string escapeControlCharacters(std::string_view text, LineBreaks lineBreaks,
                                    BidiControls bidi = BidiControls::Keep);

// Compact JSON text (one event line) with the C1 controls and the bidi controls, which
// a JSON writer leaves raw, written as "\u" escapes: the same value for a JSON reader,
// nothing a terminal acts on for one that shows the line.
std::string escapeInvisibleInJson(std::string_view json);

// Writes the model's answer `text` (standard output) and flushes, its control
// characters escaped (line feeds and tabs kept) wherever the stream goes, the bidi
// controls too on a terminal. False when the text could not be written (errno says why).
bool writeAnswer(std::FILE* stream, std::string_view text);

// Writes a progress or diagnostic line (standard error) and flushes, escaped as the
// answer is. On a terminal where the answer's line is still open, the line starts on a
// line of its own.
void writeDiagnostic(std::FILE* stream, std::string_view text);

// A log formatter with spdlog's `pattern` that escapes the control characters of every
// message, line breaks included, and starts each record on a line of its own when the
// answer's line on the terminal is still open.
std::unique_ptr<spdlog::formatter> makeEscapingLogFormatter(const std::string& pattern);

}  // namespace deze
