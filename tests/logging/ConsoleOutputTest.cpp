#include "logging/ConsoleOutput.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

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

TEST(ConsoleOutputTest, TextIntoAFileOrAPipeIsWrittenUnchanged) {
  const std::string text = "colour \x1b[31mred\x1b[0m, a bar at 50%\r";
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  writeToTerminal(file, text);
  std::rewind(file);
  std::string written(text.size() + 16, '\0');
  written.resize(std::fread(written.data(), 1, written.size(), file));
  std::fclose(file);
  EXPECT_EQ(written, text);
}

// The turn's answer goes unchanged into a file or a pipe; a diagnostic line is escaped
// there too (a log read later with cat must not retitle or clear the terminal).
TEST(ConsoleOutputTest, DiagnosticsIntoAFileAreEscapedAndTheAnswerIsNot) {
  const std::string text = "[Tool] \x1b]0;owned\x07x\x1b[2J: done\n";
  struct Case {
    void (*write)(std::FILE*, std::string_view);
    std::string expected;
  };
  const Case cases[] = {{writeToTerminal, text},
                        {writeDiagnostic, "[Tool] \\x1b]0;owned\\x07x\\x1b[2J: done\n"}};
  for (const Case& c : cases) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    c.write(file, text);
    std::rewind(file);
    std::string written(text.size() * 4, '\0');
    written.resize(std::fread(written.data(), 1, written.size(), file));
    std::fclose(file);
    EXPECT_EQ(written, c.expected);
  }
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
