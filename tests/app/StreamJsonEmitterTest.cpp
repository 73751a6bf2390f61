#include "app/StreamJsonEmitter.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace deze {
namespace {

std::vector<nlohmann::json> lines(const std::string& output) {
  std::vector<nlohmann::json> events;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) events.push_back(nlohmann::json::parse(line));
  return events;
}

TEST(StreamJsonEmitterTest, MarkerSplitAcrossPiecesGivesThinkingThenContent) {
  std::ostringstream out;
  StreamJsonEmitter emitter(out);
  emitter.onText("<tho");
  emitter.onText("ught>abc");
  emitter.onText("</thought>Hello");
  emitter.finish({{"success", true}});
  EXPECT_EQ(out.str(),
            "{\"content\":\"abc\",\"type\":\"thinking_delta\"}\n"
            "{\"type\":\"thinking_done\"}\n"
            "{\"content\":\"Hello\",\"type\":\"content_delta\"}\n"
            "{\"success\":true,\"type\":\"done\"}\n");
}

TEST(StreamJsonEmitterTest, HoldsBackOnlyWhatCouldStartAMarker) {
  std::ostringstream out;
  StreamJsonEmitter emitter(out);
  emitter.onText("short");  // under 9 bytes: nothing yet
  EXPECT_EQ(out.str(), "");
  emitter.onText("<thought>");
  emitter.onText("0123456789012345678901234");  // 25 bytes inside the thought
  auto events = lines(out.str());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["content"], "short");
  EXPECT_EQ(events[1]["type"], "thinking_delta");
  EXPECT_EQ(events[1]["content"], "0123456789012345");
  emitter.finish({{"success", false}});
  events = lines(out.str());
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[2]["content"], "678901234");
  EXPECT_EQ(events[3]["type"], "thinking_done");
  EXPECT_EQ(events[4], (nlohmann::json{{"type", "done"}, {"success", false}}));
}

TEST(StreamJsonEmitterTest, NoEmptyDeltaForALeadingMarkerAndOpenThoughtWithNothingHeld) {
  std::ostringstream out;
  StreamJsonEmitter emitter(out);
  emitter.onText("<thought>");
  emitter.finish({{"success", true}});
  // Nothing was held: the thought stays open and only "done" is written.
  EXPECT_EQ(out.str(), "{\"success\":true,\"type\":\"done\"}\n");
}

TEST(StreamJsonEmitterTest, ToolEventsFlushHeldTextFirstAndSortArguments) {
  std::ostringstream out;
  StreamJsonEmitter emitter(out);
  emitter.onText("Hi");
  emitter.onToolStart("call_1", "read_file", R"({"b":1,"a":2})");
  emitter.onToolStart("call_2", "x", "not json");
  emitter.onUsage(5, 7);
  auto events = lines(out.str());
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0]["content"], "Hi");
  const std::string second = out.str().substr(out.str().find('\n') + 1);
  EXPECT_EQ(second.substr(0, second.find('\n')),
            R"({"arguments":{"a":2,"b":1},"name":"read_file","tool_call_id":"call_1","type":"tool_start"})");
  EXPECT_EQ(events[2]["arguments"], "not json");
  EXPECT_EQ(events[3], (nlohmann::json{{"type", "usage"}, {"prompt_tokens", 5}, {"completion_tokens", 7}}));
}

TEST(StreamJsonEmitterTest, ToolResultCutAtFourThousandBytesOnACharacter) {
  EXPECT_EQ(toolResultForEvent(std::string(4000, 'x')), std::string(4000, 'x'));
  EXPECT_EQ(toolResultForEvent(std::string(4001, 'x')), std::string(4000, 'x') + "...");
  // A two-byte character straddling the cut is dropped whole before the "...".
  const std::string straddling = std::string(3999, 'x') + "\xC3\xA9" + "tail";
  EXPECT_EQ(toolResultForEvent(straddling), std::string(3999, 'x') + "...");
  EXPECT_EQ(toolResultForEvent("bad\xFF"), "bad\xEF\xBF\xBD");
}

TEST(StreamJsonEmitterTest, InvalidAndStraddlingUtf8NeverLosesAnEvent) {
  std::ostringstream out;
  StreamJsonEmitter emitter(out);
  // "é" split across pieces right at the hold-back boundary, plus a stray byte.
  emitter.onText("abcdefgh\xC3");
  emitter.onText("\xA9ijklmnopq\xFF");
  emitter.finish({{"success", true}});
  std::string text;
  for (const auto& event : lines(out.str())) {
    if (event["type"] == "content_delta") text += event["content"].get<std::string>();
  }
  EXPECT_EQ(text, "abcdefgh\xC3\xA9ijklmnopq\xEF\xBF\xBD");
}

// A turn's usage report comes after all of the turn's text, also the few bytes held
// back in case a marker starts there; a report with nothing held goes out at once.
TEST(StreamJsonEmitterTest, UsageFollowsTheTextBeforeIt) {
  std::ostringstream out;
  StreamJsonEmitter emitter(out);
  emitter.onText("I'll write the file.");  // the last 8 bytes are held
  emitter.onUsage(10, 2);
  emitter.onToolStart("call_1", "write_file", "{}");
  emitter.onToolEnd("call_1", "write_file", true, "{}");
  emitter.onUsage(3, 4);  // nothing held: at once
  emitter.onText("<thought>");
  emitter.onText("checking");
  emitter.onUsage(5, 6);
  emitter.onText("</thought>");  // releases the held reasoning, then the report
  emitter.onText("Done.");
  emitter.onUsage(7, 8);
  emitter.finish({{"success", true}});
  std::vector<std::string> order;
  std::string text;
  for (const auto& event : lines(out.str())) {
    const std::string type = event["type"];
    if (type == "content_delta" || type == "thinking_delta") {
      text += event["content"].get<std::string>();
      if (order.empty() || order.back() != type) order.push_back(type);
    } else {
      order.push_back(type == "usage" ? "usage " + std::to_string(event["prompt_tokens"].get<int>()) : type);
    }
  }
  EXPECT_EQ(text, "I'll write the file.checkingDone.");
  EXPECT_EQ(order, (std::vector<std::string>{"content_delta", "usage 10", "tool_start", "tool_done", "usage 3",
                                             "thinking_delta", "thinking_done", "usage 5", "content_delta",
                                             "usage 7", "done"}));
}

// Every line is JSON a program reads as the model wrote it; a terminal that shows the
// line finds no C1 or bidi control to act on.
TEST(StreamJsonEmitterTest, LinesCarryNoRawC1OrBidiControls) {
  std::ostringstream out;
  StreamJsonEmitter emitter(out);
  const std::string text = "csi \xc2\x9b" "2J, override \xe2\x80\xae" "txt, isolate \xe2\x81\xa6, mark \xd8\x9c, \x1b[31m, ok \xc2\xa0";
  emitter.onText(text);
  emitter.finish({{"success", true}});
  const std::string written = out.str();
  for (const std::string raw : {"\xc2\x9b", "\xe2\x80\xae", "\xe2\x81\xa6", "\xd8\x9c", "\x1b"})
    EXPECT_EQ(written.find(raw), std::string::npos) << written;
  for (const std::string escaped : {R"(\u009b2J)", R"(\u202etxt)", R"(\u2066)", R"(\u061c)", R"(\u001b[31)"})
    EXPECT_NE(written.find(escaped), std::string::npos) << written;
  std::string content;
  for (const auto& event : lines(written))
    if (event["type"] == "content_delta") content += event["content"].get<std::string>();
  EXPECT_EQ(content, text);
}

// The first line that cannot be written is reported once, with its errno; the run's
// stop follows from it.
TEST(StreamJsonEmitterTest, AFailedWriteIsReportedOnce) {
  std::ostringstream out;
  std::vector<int> failures;
  StreamJsonEmitter emitter(out, [&](int error) { failures.push_back(error); });
  emitter.onUsage(1, 2);
  EXPECT_TRUE(failures.empty());
  out.setstate(std::ios::badbit);  // the reader went away
  emitter.onUsage(3, 4);
  emitter.onToolEnd("c1", "read_file", true, "{}");
  emitter.finish({{"success", false}});
  EXPECT_EQ(failures.size(), 1u);
  EXPECT_EQ(lines(out.str()).size(), 1u);
}

}  // namespace
}  // namespace deze
