/*
 * Tests ChatStreamReader, which turns a streamed chat answer of server-sent-event lines into
 * callbacks: each test feeds text to feed(), whole or cut at chosen bytes, calls finish(), and
 * compares what the callbacks recorded. Recorder flattens every callback into one string, so a
 * whole run compares as one vector, and readWhole and readInPieces are the two ways of feeding it.
 * The parameterised cases cover line forms, reasoning wrapped in thought markers, tool calls built
 * over several payloads, usage shapes and malformed payloads, each read both whole and byte by
 * byte. Further tests pin the line-length bound, callbacks left empty, how the answer ended and
 * exceptions thrown from callbacks.
 */
#include "agent/ChatStreamReader.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/FakeXaiChat.h"

namespace deze {
namespace {

using test::ChatStreamScript;
using test::UsageShape;

// Every callback as one line of text, in arrival order, so whole runs compare easily.
struct Recorder {
  // Grows in the order the reader calls back; the lambdas capture this, so a Recorder must outlive
  // every reader built from its callbacks.
  std::vector<std::string> events;

  XAIClient::StreamCallbacks callbacks() {
    XAIClient::StreamCallbacks cb;
    cb.onContent = [this](const std::string& text) { events.push_back("text:" + text); };
    cb.onToolCalls = [this](const std::vector<ToolCall>& calls) {
      std::string line = "calls:";
      // Each call shows as [id|name|arguments], so an empty field leaves nothing between its bars:
      // [b|f|] is a call with no arguments.
      for (const auto& call : calls) line += "[" + call.id + "|" + call.name + "|" + call.arguments + "]";
      events.push_back(line);
    };
    // The recorded completion count carries the reasoning tokens: usage(120, 30, 7) in the script
    // shows up as usage:120/37.
    cb.onUsage = [this](const Usage& usage) {
      events.push_back("usage:" + std::to_string(usage.promptTokens) + "/" +
                       std::to_string(usage.completionTokens));
    };
    cb.onDone = [this] { events.push_back("done"); };
    return cb;
  }
};

// One feed with the whole stream, then finish(), so a last line without line end and an answer
// without [DONE] are still handled.
std::vector<std::string> readWhole(const std::string& stream) {
  Recorder recorder;
  ChatStreamReader reader(recorder.callbacks());
  reader.feed(stream);
  reader.finish();
  return recorder.events;
}

// cuts are ascending byte offsets; each piece runs from the previous cut to the next and the last
// to the end, e.g. cuts {3, 7} on 10 bytes feed bytes 0–2, 3–6 and 7–9. A cut at 0, at the end or
// equal to the previous one feeds an empty piece.
std::vector<std::string> readInPieces(const std::string& stream, const std::vector<std::size_t>& cuts) {
  Recorder recorder;
  ChatStreamReader reader(recorder.callbacks());
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    reader.feed(std::string_view(stream).substr(at, cut - at));
    at = cut;
  }
  reader.feed(std::string_view(stream).substr(at));
  reader.finish();
  return recorder.events;
}

// A recorded answer with every kind of event: reasoning, text, two tool calls whose
// arguments arrive in pieces, usage, CR LF line ends, comments and multi-byte text.
std::string recordedStream() {
  return ChatStreamScript()
      .line(": keep-alive")
      .reasoning("Let me look ")
      .reasoning("at the files.")
      .content("I will read ")
      .content("main.cpp — ünïcode")
      .toolCall(0, "call_a", "read_file", "{\"pa")
      .toolArguments(0, "th\": \"main.cpp\"}")
      .crlf()
      .toolCall(1, "call_b", "list_files")
      .toolArguments(1, "{}")
      .line("event: message")
      .usage(120, 30, 7)
      .done()
      .text();
}

// The expected run shows what the reader adds: reasoning is wrapped in <thought> and </thought>
// text, usage arrives before the tool calls, and both calls come in one onToolCalls at the end,
// ordered by index.
TEST(ChatStreamReader, EverySplitPositionGivesTheSameCallbacks) {
  const std::string stream = recordedStream();
  const std::vector<std::string> expected = readWhole(stream);
  ASSERT_EQ(expected, (std::vector<std::string>{
                          "text:<thought>", "text:Let me look ", "text:at the files.", "text:</thought>",
                          "text:I will read ", "text:main.cpp — ünïcode", "usage:120/37",
                          R"(calls:[call_a|read_file|{"path": "main.cpp"}][call_b|list_files|{}])", "done"}));

  // Every single cut, including 0 and the full size, which give an empty first or last piece.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    ASSERT_EQ(readInPieces(stream, {cut}), expected) << "split at byte " << cut;
  }
  // Every byte alone: no line, JSON value or multi-byte character of the stream is ever whole
  // inside one feed.
  std::vector<std::size_t> everyByte;
  for (std::size_t cut = 1; cut < stream.size(); ++cut) everyByte.push_back(cut);
  EXPECT_EQ(readInPieces(stream, everyByte), expected);

  // A fixed seed, so a failing set of cuts repeats on every run.
  std::mt19937 random(20240611);
  std::uniform_int_distribution<std::size_t> position(0, stream.size());
  for (int round = 0; round < 300; ++round) {
    std::vector<std::size_t> cuts{position(random), position(random), position(random)};
    // readInPieces needs ascending cuts; equal cuts are kept and feed empty pieces.
    std::sort(cuts.begin(), cuts.end());
    ASSERT_EQ(readInPieces(stream, cuts), expected) << cuts[0] << "," << cuts[1] << "," << cuts[2];
  }
}

// name also names the gtest instance, so it must be unique and use only letters, digits and
// underscores.
struct StreamCase {
  const char* name;
  std::string stream;
  std::vector<std::string> expected;
};

// Ends with a blank line as events do; the reader acts on the data line at its own line feed, so
// the blank line is just one more line with nothing to do.
std::string dataLine(const std::string& payload) { return "data: " + payload + "\n\n"; }
const char* kTextA = R"({"choices":[{"delta":{"content":"A"}}]})";

// The cases pin these rules: only a lowercase data: prefix counts, with or without a space and
// after blanks; a tool call element without index goes to index 0, gaps in indices are kept and
// calls are delivered sorted by index; a later id replaces the earlier one while an empty name
// leaves the name; a payload with any count that does not fit is dropped whole; finish() without
// [DONE] still closes a thought, delivers calls and calls onDone; reading goes on after [DONE]; a
// stream without events calls nothing.
std::vector<StreamCase> streamCases() {
  return {
      {"LineForms",
       "data: " + std::string(kTextA) + "\r\n\r\n" +  // CR LF
           "data:" + kTextA + "\n" +                  // no space after the colon
           "   data: " + kTextA + "\n" +              // leading blanks
           "DATA: " + kTextA + "\n" +                 // capitals: not a data line
           "event: content\n" + "id: 7\n" + ": comment\n" + "data:\n" + "data: [DONE]\n",
       {"text:A", "text:A", "text:A", "done"}},
      {"ReasoningThenAnswer",
       ChatStreamScript().reasoning("r1").reasoning("r2").content("answer").done().text(),
       {"text:<thought>", "text:r1", "text:r2", "text:</thought>", "text:answer", "done"}},
      {"ReasoningOnlyClosesAtDone",
       ChatStreamScript().reasoning("r").toolCall(0, "c", "f", "{}").done().text(),
       {"text:<thought>", "text:r", "text:</thought>", "calls:[c|f|{}]", "done"}},
      {"EmptyPiecesChangeNoThought",
       ChatStreamScript()
           .reasoning("")
           .content("a")
           .reasoning("r")
           .content("")
           .reasoning("s")
           .content("b")
           .text(),
       {"text:a", "text:<thought>", "text:r", "text:s", "text:</thought>", "text:b", "done"}},
      {"LaterReasoningOpensANewThought",
       ChatStreamScript().reasoning("r").content("a").reasoning("s").done().text(),
       {"text:<thought>", "text:r", "text:</thought>", "text:a", "text:<thought>", "text:s",
        "text:</thought>", "done"}},
      {"ToolCallOverThreePayloads",
       ChatStreamScript()
           .toolCall(0, "call_1", "run_command")
           .toolArguments(0, "{\"cmd\":")
           .toolArguments(0, "\"ls\"}")
           .done()
           .text(),
       {R"(calls:[call_1|run_command|{"cmd":"ls"}])", "done"}},
      {"ElementsWithoutIndexGoToZero",
       dataLine(
           R"({"choices":[{"delta":{"tool_calls":[{"id":"x","function":{"name":"f","arguments":"{"}}]}}]})") +
           dataLine(R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"}"}}]}}]})") +
           dataLine("[DONE]"),
       {"calls:[x|f|{}]", "done"}},
      {"IndicesWithAGapAreAllDelivered",
       ChatStreamScript().toolCall(2, "c2", "g", "{}").toolCall(0, "c0", "f", "{}").done().text(),
       {"calls:[c0|f|{}][c2|g|{}]", "done"}},
      {"ALoneIndexOneIsDelivered",
       ChatStreamScript().toolCall(1, "c1", "f", "{}").done().text(),
       {"calls:[c1|f|{}]", "done"}},
      {"BareToolCallObject",
       dataLine(
           R"({"choices":[{"delta":{"tool_calls":{"index":0,"id":"k","function":{"name":"f","arguments":"{}"}}}}]})") +
           dataLine("[DONE]"),
       {"calls:[k|f|{}]", "done"}},
      {"IdReplacedAndEmptyNameKept",
       dataLine(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"f"}}]}}]})") +
           dataLine(
               R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"b","function":{"name":""}}]}}]})") +
           dataLine("[DONE]"),
       {"calls:[b|f|]", "done"}},
      {"EndWithoutDoneStillEndsTheAnswer",
       ChatStreamScript()
           .reasoning("r")
           .content("a")
           .reasoning("s")
           .toolCall(0, "c", "f", "{}")
           .usage(1, 2)
           .text(),
       {"text:<thought>", "text:r", "text:</thought>", "text:a", "text:<thought>", "text:s", "usage:1/2",
        "text:</thought>", "calls:[c|f|{}]", "done"}},
      {"LastLinesWithoutLineEnd", "data: " + std::string(kTextA) + "\ndata: [DONE]", {"text:A", "done"}},
      {"LastDataLineWithoutLineEnd", "data: " + std::string(kTextA), {"text:A", "done"}},
      {"UsageShapes",
       ChatStreamScript()
           .usage(10, 5)
           .usage(10, 5, 3)
           .usage(8, 4, 0, UsageShape::Responses)
           .usage(8, 4, 2, UsageShape::Responses)
           .usageNull()
           .payload({{"usage", {{"prompt_tokens", 9}}}})
           .payload({{"usage", "none"}})
           .done()
           .text(),
       {"usage:10/5", "usage:10/8", "usage:8/4", "usage:8/6", "usage:9/0", "done"}},
      {"BrokenPayloadsAreSkipped",
       dataLine("{not json") + dataLine(R"({"choices":{"0":1},"usage":{"prompt_tokens":1}})") +
           dataLine(R"({"choices":[{"delta":{"tool_calls":[{"index":"zero"}]}}]})") +
           dataLine(R"({"usage":{"prompt_tokens":"many"}})") + dataLine(R"([1,2])") +
           dataLine(R"({"choices":[{"delta":{"content":7,"reasoning_content":null}}]})") +
           dataLine(R"({"choices":[{"delta":"text"}]})") +
           dataLine(R"({"choices":null,"usage":{"prompt_tokens":4}})") + dataLine(kTextA) +
           dataLine("[DONE]"),
       {"usage:4/0", "text:A", "done"}},
      // A count or index that is negative, fractional or beyond 64 bits would wrap or be
      // undefined: its payload is skipped like one whose count is no number.
      {"CountsThatDoNotFitAreSkipped",
       dataLine(R"({"usage":{"prompt_tokens":-5,"completion_tokens":1}})") +
           dataLine(R"({"usage":{"prompt_tokens":1e30}})") + dataLine(R"({"usage":{"prompt_tokens":1.5}})") +
           dataLine(R"({"usage":{"prompt_tokens":18446744073709551616}})") +
           dataLine(R"({"usage":{"completion_tokens":-1}})") +
           dataLine(R"({"usage":{"prompt_tokens":1,"reasoning_tokens":-2}})") +
           dataLine(R"({"usage":{"completion_tokens":18446744073709551615,"reasoning_tokens":1}})") +
           dataLine(R"({"usage":{"input_tokens":2,"output_tokens_details":{"reasoning_tokens":1e300}}})") +
           dataLine(R"({"usage":{"prompt_tokens":3.0,"completion_tokens":18446744073709551615}})") +
           dataLine(R"({"choices":[{"delta":{"tool_calls":[{"index":-1,"id":"neg"}]}}]})") +
           dataLine(R"({"choices":[{"delta":{"tool_calls":[{"index":1e30,"id":"huge"}]}}]})") +
           dataLine(R"({"choices":[{"delta":{"tool_calls":[{"index":0.5,"id":"half"}]}}]})") +
           dataLine(
               R"({"choices":[{"delta":{"tool_calls":[{"index":0.0,"id":"c","function":{"name":"f"}}]}}]})") +
           dataLine("[DONE]"),
       {"usage:3/18446744073709551615", "calls:[c|f|]", "done"}},
      {"ReadingGoesOnAfterDone",
       dataLine("[DONE]") + dataLine(kTextA) + dataLine("[DONE]"),
       {"done", "text:A", "done"}},
      // No event at all is no answer: nothing is ended.
      {"EmptyStream", "", {}},
      {"OnlyCommentsAndEventNames", ": ping\n\nevent: message\n\n", {}},
  };
}

class ChatStreamCases : public ::testing::TestWithParam<StreamCase> {};

// Each case is read whole and byte by byte, so its expectation holds however the transport cuts
// the stream.
TEST_P(ChatStreamCases, DeliversTheExpectedCallbacks) {
  const StreamCase& c = GetParam();
  EXPECT_EQ(readWhole(c.stream), c.expected);
  std::vector<std::size_t> everyByte;
  // Starting at 1 and stopping before the size means no piece is empty here.
  for (std::size_t cut = 1; cut < c.stream.size(); ++cut) everyByte.push_back(cut);
  EXPECT_EQ(readInPieces(c.stream, everyByte), c.expected) << "fed byte by byte";
}

// The lambda names each instance after StreamCase::name.
INSTANTIATE_TEST_SUITE_P(Streams, ChatStreamCases, ::testing::ValuesIn(streamCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A data line waits in the reader until its line feed, even once its JSON is complete after the
// second feed, so nothing is delivered before the line ends.
TEST(ChatStreamReader, ADataLineIsHandledWhenItsLineFeedArrives) {
  Recorder recorder;
  ChatStreamReader reader(recorder.callbacks());
  reader.feed("data: {\"choices\":[{\"delta\":{\"content\":\"he");
  EXPECT_TRUE(recorder.events.empty());
  reader.feed("llo\"}}]}");
  EXPECT_TRUE(recorder.events.empty());
  reader.feed("\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n");
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"text:hello", "text:x"}));
}

// kMaxStreamLineBytes counts a line without its line feed: a line of exactly that length is read,
// whole or cut.
TEST(ChatStreamReader, ALineGrowingPastTheBoundStopsTheReading) {
  // Lines just under the bound are read, whether they come whole or in pieces.
  const std::string payload = "{\"choices\":[{\"delta\":{\"content\":\"big\"}}],\"pad\":\"";
  const std::string closing = "\"}";
  const std::string prefix = "data: " + payload;
  // The padding of x bytes makes prefix, padding and closing add up to exactly
  // kMaxStreamLineBytes.
  const std::string longest =
      prefix + std::string(kMaxStreamLineBytes - prefix.size() - closing.size(), 'x') + closing;
  ASSERT_EQ(longest.size(), kMaxStreamLineBytes);
  EXPECT_EQ(readWhole(longest + "\n"), (std::vector<std::string>{"text:big", "done"}));
  // Cuts at byte 10, at 1 MiB and 5 bytes before the end leave the long line unfinished across
  // several feeds.
  EXPECT_EQ(readInPieces(longest + "\n", {10, 1 << 20, longest.size() - 5}),
            (std::vector<std::string>{"text:big", "done"}));

  // One byte more, and the reader refuses the rest of the answer.
  for (const bool inPieces : {false, true}) {
    Recorder recorder;
    ChatStreamReader reader(recorder.callbacks());
    EXPECT_TRUE(reader.feed("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n"));
    // One byte past the bound; in pieces it goes in 64 KiB at a time and the loop stops at the
    // first refused piece.
    const std::string tooLong = longest + "x";
    bool accepted = true;
    if (inPieces) {
      for (std::size_t at = 0; at < tooLong.size() && accepted; at += 64 * 1024)
        accepted = reader.feed(std::string_view(tooLong).substr(at, 64 * 1024));
    } else {
      accepted = reader.feed(tooLong);
    }
    EXPECT_FALSE(accepted);
    // lineTooLong tells this refusal apart from the answer's other refusals.
    EXPECT_TRUE(reader.lineTooLong());
    // After a refusal every feed fails, even one that ends the long line and brings a good one
    // after it.
    EXPECT_FALSE(reader.feed("\ndata: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n"));
    reader.finish();
    // Only the line before the long one reached the callbacks, and finish() adds no done after the
    // refusal.
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"text:a"}));
  }
}

// An empty callback switches off only its own part: with only onContent set the thought markers
// still wrap the reasoning, without onContent usage, calls and done still arrive, and with nothing
// set the reader still notes the [DONE].
TEST(ChatStreamReader, EmptyCallbacksSwitchTheirPartOff) {
  const std::string stream =
      ChatStreamScript().reasoning("r").content("a").toolCall(0, "c", "f", "{}").usage(1, 2).done().text();
  std::vector<std::string> texts;
  XAIClient::StreamCallbacks onlyText;
  onlyText.onContent = [&](const std::string& t) { texts.push_back(t); };
  ChatStreamReader textReader(onlyText);
  textReader.feed(stream);
  textReader.finish();
  EXPECT_EQ(texts, (std::vector<std::string>{"<thought>", "r", "</thought>", "a"}));

  Recorder recorder;
  XAIClient::StreamCallbacks withoutText = recorder.callbacks();
  withoutText.onContent = nullptr;
  ChatStreamReader silentReader(withoutText);
  silentReader.feed(stream);
  silentReader.finish();
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"usage:1/2", "calls:[c|f|{}]", "done"}));

  ChatStreamReader nothingSet(XAIClient::StreamCallbacks{});
  nothingSet.feed(stream);
  nothingSet.finish();
  EXPECT_TRUE(nothingSet.sawDone());
}

// A chunk of the first choice: some text and the finish_reason as JSON text ("null" in
// every chunk but the model's last).
std::string choiceLine(const std::string& finishReason) {
  // finishReason is spliced in as it stands, so callers pass JSON: null, a quoted string, a number
  // or an object.
  return dataLine(R"({"choices":[{"index":0,"delta":{"content":"t"},"finish_reason":)" + finishReason +
                  "}]}");
}

// As the table has it, endedProperly holds after [DONE] or a named finish_reason, and cut() holds
// when the answer did not end properly or its reason is length: stop without [DONE] is whole, no
// reason and no [DONE] is cut.
TEST(ChatStreamReader, KnowsHowTheAnswerEnded) {
  struct EndCase {
    const char* name;
    std::string stream;
    std::string finishReason;
    bool endedProperly;
    bool cut;
  };
  const std::string done = dataLine("[DONE]");
  const std::vector<EndCase> cases = {
      {"stop then DONE", choiceLine("null") + choiceLine(R"("stop")") + done, "stop", true, false},
      {"stop without DONE", choiceLine("null") + choiceLine(R"("stop")"), "stop", true, false},
      {"length then DONE", choiceLine("null") + choiceLine(R"("length")") + done, "length", true, true},
      {"length without DONE", choiceLine(R"("length")"), "length", true, true},
      {"tool calls then DONE", choiceLine(R"("tool_calls")") + done, "tool_calls", true, false},
      {"no reason, DONE", choiceLine("null") + choiceLine("null") + done, "", true, false},
      {"no reason, no DONE", choiceLine("null") + choiceLine("null"), "", false, true},
      {"no reason, unfinished last line", choiceLine("null") + "data: {\"choices\":[{\"delta\":{\"con", "",
       false, true},
      // A null or empty reason after the named one does not erase it; one that is no
      // text is no reason.
      {"later null keeps the reason",
       choiceLine(R"("length")") + choiceLine("null") + choiceLine(R"("")") + done, "length", true, true},
      {"a reason that is no text", choiceLine("7") + choiceLine("{}"), "", false, true},
      // The reason is read from a usage-carrying chunk too.
      {"reason beside usage",
       dataLine(R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":1}})"), "stop",
       true, false},
  };
  for (const EndCase& c : cases) {
    // Byte by byte as well, so the reason is read the same when a chunk arrives in pieces.
    for (const bool byteByByte : {false, true}) {
      // No callbacks at all: how the answer ended is tracked regardless.
      ChatStreamReader reader(XAIClient::StreamCallbacks{});
      if (byteByByte) {
        for (char byte : c.stream) reader.feed(std::string_view(&byte, 1));
      } else {
        reader.feed(c.stream);
      }
      // end() is read only after finish(), once the last unfinished line has been handled too.
      reader.finish();
      const StreamEnd end = reader.end();
      const std::string label = std::string(c.name) + (byteByByte ? " (byte by byte)" : "");
      EXPECT_EQ(end.finishReason, c.finishReason) << label;
      EXPECT_EQ(end.endedProperly, c.endedProperly) << label;
      EXPECT_EQ(end.cut(), c.cut) << label;
    }
  }
}

// The reader does not catch a callback's exception; it leaves feed() and reaches the caller.
TEST(ChatStreamReader, CallbackExceptionsReachTheCaller) {
  XAIClient::StreamCallbacks throwing;
  throwing.onContent = [](const std::string&) { throw std::runtime_error("sink closed"); };
  ChatStreamReader reader(throwing);
  EXPECT_THROW(reader.feed(ChatStreamScript().content("a").text()), std::runtime_error);
}

}  // namespace
}  // namespace deze
