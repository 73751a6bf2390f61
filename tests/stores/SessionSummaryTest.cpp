/*
 * Checks that countSessionMessages returns the length of the top-level "messages" array only when
 * the whole text is valid JSON with an object at the top, and 0 otherwise, and that it agrees with
 * test::referenceSessionMessageCount on fixed cases, on randomly damaged copies of a session file,
 * and with the session loader on a file that has a NUL byte after the document.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "stores/SessionManager.h"
#include "stores/SessionSummary.h"
#include "support/SessionMessageOracle.h"
#include "support/TempDir.h"

namespace deze {
namespace {

// The cases show the rules: a "messages" nested in another object is ignored, the last duplicate
// key wins even when its value is not an array, a leading BOM is accepted, and a key spelled with
// an escape still matches.
TEST(SessionMessageCount, CountsTheTopLevelMessagesArray) {
  struct Case {
    std::string json;
    std::int64_t count;
  };
  const std::vector<Case> cases{
      {R"({"messages":[]})", 0},
      {R"({"messages":[1,"two",{"a":[1,2]},[3],null,true,false,-0.5e3]})", 8},
      {" \r\n\t{ \"x\" : {\"messages\":[1,2,3]}, \"messages\" : [ {} , [] ] } \n", 2},
      {R"({"messages":[1],"messages":[1,2,3]})", 3},
      {R"({"messages":[1,2],"messages":7})", 0},
      {R"({"messages":{"a":1}})", 0},
      {R"([{"messages":[1]}])", 0},
      {"\xEF\xBB\xBF{\"messages\":[1]}", 1},
      {R"({"\u006dessages":[1,2]})", 2},
      {R"({"messages":["caf\u00e9 \ud83d\ude00 \"q\" \\ \/ \b\f\n\r\t"]})", 1},
      {"{\"messages\":[\"caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x82\xAC\"]}", 1},
      {R"({"messages":[1,2)", 0},
      {R"({"messages":[1,2]} x)", 0},
      {R"({"messages":[01]})", 0},
      {R"({"messages":[1e400]})", 0},
      {R"({"messages":["\ud800"]})", 0},
      {R"({"messages":["\udc00"]})", 0},
      {"{\"messages\":[\"\xC0\xAF\"]}", 0},
      {"{\"messages\":[\"\xED\xA0\x80\"]}", 0},
      {"{\"messages\":[\"\xF4\x90\x80\x80\"]}", 0},
      {"{\"messages\":[\"tab\there\"]}", 0},
      {"", 0},
      {"null", 0},
      // The full parser reads a NUL as the end of its input; the loader refuses such a file.
      {std::string(R"({"messages":[1]})") + '\0' + "junk", 0},
      {std::string(R"({"\u006dessages":[1]})") + '\0' + "junk", 0},
  };
  // Both counters are held to the expected count, so a wrong oracle cannot hide a wrong scan.
  for (const Case& c : cases) {
    EXPECT_EQ(countSessionMessages(c.json), c.count) << c.json;
    EXPECT_EQ(test::referenceSessionMessageCount(c.json), c.count) << c.json;
  }
}

// The fast scan must agree with the full parser on every input, valid or not: damaged
// copies of a realistic session file are compared one by one.
TEST(SessionMessageCount, AgreesWithTheFullParserOnDamagedFiles) {
  // The base holds three messages plus escapes, nested string arguments, a large integer and
  // literals, so random edits hit every kind of token.
  const std::string base =
      "{\"messages\": [{\"role\": \"user\", \"content\": \"caf\xC3\xA9 \\u00e9 \\ud83d\\ude00 \\\"x\\\"\"},"
      " {\"role\": \"assistant\", \"content\": \"ok\", \"tool_calls\": [{\"id\": \"c1\", \"arguments\": "
      "\"{\\\"n\\\": -1.5e-3}\"}]}, {\"role\": \"tool\", \"content\": \"\\t\\n\"}],"
      " \"mode\": 2, \"total_prompt_tokens\": 12345678901234, \"flags\": [true, false, null]}";
  // Proves the undamaged base is valid, so each round starts from a known count.
  ASSERT_EQ(test::referenceSessionMessageCount(base), 3);
  // A fixed seed makes a failing round reproducible.
  std::mt19937 random(12345);
  // Structural characters, escape and number characters, whitespace, and lone non-ASCII and
  // control bytes: edits made from these break JSON in many different ways.
  const std::string alphabet = "{}[],:\"\\u0123456789abcdefABCDEF.eE+- \t\n\xC3\xA9\xED\xF0\x80\xBF\x01";
  for (int round = 0; round < 20000; ++round) {
    std::string text = base;
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = random() % text.size();
      // Replace one byte, erase one to three bytes (clamped at the end), or insert one byte.
      switch (random() % 3) {
        case 0: text[at] = alphabet[random() % alphabet.size()]; break;
        case 1: text.erase(at, 1 + random() % 3); break;
        default: text.insert(at, 1, alphabet[random() % alphabet.size()]); break;
      }
      // Erasing can empty the text, and the next `random() % text.size()` would then divide by
      // zero.
      if (text.empty()) text = "{";
    }
    // Stops at the first disagreement and prints the text that caused it.
    ASSERT_EQ(countSessionMessages(text), test::referenceSessionMessageCount(text)) << text;
  }
}

// The sessions list and the session loader judge one file alike: a document with a NUL
// byte and junk after it is neither loaded nor counted.
TEST(SessionMessageCount, ListAndLoaderAgreeOnANulByteAfterTheDocument) {
  test::TempDir tmp;
  const std::string good = R"({"messages":[{"role":"user","content":"hi"}]})";
  tmp.write("sessions/good/session.json", good);
  tmp.write("sessions/nul/session.json", good + '\0' + "junk");
  SessionManager store(tmp.file("sessions"));
  const std::vector<SessionSummary> summaries = listSessionSummaries(tmp.file("sessions"));
  // The file with the NUL byte is still listed; only its count is 0.
  ASSERT_EQ(summaries.size(), 2u);
  for (const SessionSummary& summary : summaries) {
    SCOPED_TRACE(summary.name);
    SessionData record;
    const bool loaded = store.load(summary.name, record);
    EXPECT_EQ(loaded, summary.name == "good");
    // A listed count must equal the loaded message count, or 0 when the loader refuses the file.
    EXPECT_EQ(summary.messageCount, loaded ? static_cast<std::int64_t>(record.messages.size()) : 0);
  }
}

}  // namespace
}  // namespace deze
