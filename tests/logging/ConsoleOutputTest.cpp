#include "logging/ConsoleOutput.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>

namespace deze {
namespace {

TEST(ConsoleOutputTest, EscapesControlCharacters) {
  struct Case {
    std::string text;
    std::string terminal;  // line breaks kept
    std::string log;       // one line
  };
  const Case cases[] = {
      {"plain text, ünïcode ✓", "plain text, ünïcode ✓", "plain text, ünïcode ✓"},
      {"two\nlines", "two\nlines", "two\\nlines"},
      {"windows\r\nline", "windows\r\nline", "windows\\r\\nline"},
      {"over\rwrite", "over\\rwrite", "over\\rwrite"},
      {"tab\tstays", "tab\tstays", "tab\tstays"},
      {"\x1b]0;owned\x07title", "\\x1b]0;owned\\x07title", "\\x1b]0;owned\\x07title"},
      {"\x1b[2J\x1b[Hclear", "\\x1b[2J\\x1b[Hclear", "\\x1b[2J\\x1b[Hclear"},
      {std::string("nul\0byte", 8), "nul\\x00byte", "nul\\x00byte"},
      {"del\x7f", "del\\x7f", "del\\x7f"},
      {"c1 \xc2\x9b"
       "31m",
       "c1 \\u009b31m", "c1 \\u009b31m"},
      {"latin \xc2\xa0nbsp", "latin \xc2\xa0nbsp", "latin \xc2\xa0nbsp"},
      {"forged\n[2026-01-01 00:00:00.000] [info] ok", "forged\n[2026-01-01 00:00:00.000] [info] ok",
       "forged\\n[2026-01-01 00:00:00.000] [info] ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeControlCharacters(c.text, LineBreaks::Keep), c.terminal) << c.text;
    EXPECT_EQ(escapeControlCharacters(c.text, LineBreaks::Escape), c.log) << c.text;
  }
}

std::string readBack(std::FILE* file) {
  std::rewind(file);
  std::string written(1 << 12, '\0');
  written.resize(std::fread(written.data(), 1, written.size(), file));
  return written;
}

// The answer and the diagnostics alike: a file or a pipe read later with cat, or passed
// on by tee, must not retitle, clear or write the clipboard of the terminal that shows
// it. Bidi controls stay for the program that reads the file.
TEST(ConsoleOutputTest, IntoAFileTheAnswerAndDiagnosticsAreEscaped) {
  const std::string text = "[Tool] \x1b]0;owned\x07x\x1b[2J \x1b]52;c;ZXZpbA==\x07: done \xe2\x80\xae\n";
  const std::string expected = "[Tool] \\x1b]0;owned\\x07x\\x1b[2J \\x1b]52;c;ZXZpbA==\\x07: done \xe2\x80\xae\n";
  for (const bool answer : {true, false}) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    if (answer) {
      EXPECT_TRUE(writeAnswer(file, text));
    } else {
      writeDiagnostic(file, text);
    }
    EXPECT_EQ(readBack(file), expected) << (answer ? "answer" : "diagnostic");
    std::fclose(file);
  }
}

TEST(ConsoleOutputTest, BidiControlsAreEscapedOnlyWhenAsked) {
  const std::string text = "a\xe2\x80\xaa" "b\xe2\x80\xae" "c\xe2\x81\xa6" "d\xe2\x81\xa9" "e\xe2\x80\x8e"
                           "f\xe2\x80\x8f" "g\xd8\x9c" "h \xe2\x80\xaf\xe2\x81\xa5\xe2\x80\x8d ok";
  EXPECT_EQ(escapeControlCharacters(text, LineBreaks::Keep), text);
  EXPECT_EQ(escapeControlCharacters(text, LineBreaks::Keep, BidiControls::Escape),
            "a\\u202ab\\u202ec\\u2066d\\u2069e\\u200ef\\u200fg\\u061ch \xe2\x80\xaf\xe2\x81\xa5\xe2\x80\x8d ok");
  EXPECT_EQ(escapeInvisibleInJson(R"({"content":")" + text + "\xc2\x85\"}"),
            R"({"content":"a\u202ab\u202ec\u2066d\u2069e\u200ef\u200fg\u061ch )"
            "\xe2\x80\xaf\xe2\x81\xa5\xe2\x80\x8d"
            R"( ok\u0085"})");
}

// On a terminal the bidi controls are escaped too, and a diagnostic written while the
// answer's line is open starts a line of its own.
TEST(ConsoleOutputTest, OnATerminalADiagnosticStartsItsOwnLine) {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no pseudo-terminal";
  termios mode{};
  ::tcgetattr(slave, &mode);
  mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // the bytes as written
  ::tcsetattr(slave, TCSANOW, &mode);
  std::FILE* terminal = ::fdopen(slave, "w");
  ASSERT_NE(terminal, nullptr);
  EXPECT_TRUE(writeAnswer(terminal, "Turn 1 \xe2\x80\xae"));
  writeDiagnostic(terminal, "[Tool] read_file ...\n");
  writeDiagnostic(terminal, "[Tool] read_file: done\n");
  EXPECT_TRUE(writeAnswer(terminal, "line\n"));
  writeDiagnostic(terminal, "after a whole line\n");
  std::fclose(terminal);
  std::string shown;
  char buffer[512];
  for (ssize_t got; (got = ::read(master, buffer, sizeof buffer)) > 0;) shown.append(buffer, got);
  ::close(master);
  EXPECT_EQ(shown, "Turn 1 \\u202e\n[Tool] read_file ...\n[Tool] read_file: done\nline\nafter a whole line\n");
}

TEST(ConsoleOutputTest, LogLinesCarryNoRawControlCharacters) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  spdlog::logger logger("escaping-test", sink);
  logger.set_formatter(makeEscapingLogFormatter("[%l] %v"));
  logger.warn("Invalid session name '{}'", "evil\n[info] Session saved: x\x1b[31m");
  logger.info("plain {}", 1);
  EXPECT_EQ(out.str(),
            "[warning] Invalid session name 'evil\\n[info] Session saved: x\\x1b[31m'\n[info] plain 1\n");
}

}  // namespace
}  // namespace deze
