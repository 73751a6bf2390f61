/*
 * Tests boundToolResult, which keeps a tool's answer within a byte limit. An answer at or under
 * the limit comes back untouched, whether or not it is JSON. A larger answer comes back as a JSON
 * object within the limit, with a result_cut member giving the original size. Where the answer is
 * an object with a few long texts, it keeps every member and its type and shortens the texts from
 * the middle. Otherwise it is replaced by a result_text excerpt.
 */
#include "executor/ToolResultBound.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace deze {
namespace {

using nlohmann::json;

// This is the figure that each result_cut message is expected to quote.
constexpr std::size_t kLimit = 4096;

TEST(ToolResultBound, AnAnswerWithinTheBoundIsUnchanged) {
  for (const std::string& answer :
       {std::string(R"({"a":1})"), std::string("not json"), json({{"stdout", std::string(kLimit - 20, 'x')}}).dump()}) {
    EXPECT_EQ(boundToolResult(answer, kLimit), answer);
  }
}

// Every large answer comes back as one JSON object within the bound that says so.
TEST(ToolResultBound, ALargerAnswerFitsAndSaysWhatWasLeftOut) {
  const std::string big(100000, 'x');
  const std::string controls(100000, '\x01');  // each byte is written as six
  struct Case {
    const char* name;
    std::string answer;
    bool keepsMembers;  // an object keeps its other members and its shape
  };
  // Objects of one or a few long texts keep their members. Many short strings leave nothing single
  // to shorten. Arrays, plain text and bytes that are not UTF-8 cannot be reshaped, so all of
  // these fall back to result_text.
  const Case cases[] = {
      {"long text member", json({{"exit_code", 0}, {"stdout", "start" + big + "end"}}).dump(), true},
      {"two long members", json({{"error", "E"}, {"a", big}, {"b", big}}).dump(), true},
      {"escapes", json({{"stdout", controls}}).dump(), true},
      {"nested", json({{"outer", {{"list", {big, "short"}}}}}).dump(), true},
      {"many small parts", json({{"matches", json(std::vector<std::string>(20000, "a/b.txt"))}}).dump(), false},
      {"not json", "plain " + big + " text", false},
      {"an array", json(std::vector<std::string>(3, big)).dump(), false},
      {"not UTF-8", "\xff" + big, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bounded = boundToolResult(c.answer, kLimit);
    EXPECT_LE(bounded.size(), kLimit);
    const json parsed = json::parse(bounded);
    ASSERT_TRUE(parsed.is_object());
    EXPECT_NE(parsed.value("result_cut", "").find("the tool's answer was " + std::to_string(c.answer.size()) +
                                                  " bytes, more than the 4096"),
              std::string::npos)
        << parsed;
    if (!c.keepsMembers) {
      EXPECT_NE(parsed.value("result_text", "").find(" bytes left out ...]"), std::string::npos);
      continue;
    }
    const json original = json::parse(c.answer);
    for (const auto& [key, value] : original.items()) {
      ASSERT_TRUE(parsed.contains(key)) << key;
      EXPECT_EQ(parsed[key].type(), value.type()) << key;
      // Scalars and strings under 100 bytes must come back unchanged. Longer strings and
      // structured values only have to keep their JSON type.
      const bool longText = value.is_string() && value.get<std::string>().size() >= 100;
      if (!value.is_structured() && !longText) {
        EXPECT_EQ(parsed[key], value) << key;
      }
    }
  }
}

TEST(ToolResultBound, AShortenedTextKeepsItsStartAndItsEnd) {
  // The middle of the text is dropped: both ends survive, with a marker between them saying how
  // many bytes were left out.
  const std::string answer = json({{"stdout", "START" + std::string(100000, '.') + "END"}}).dump();
  const std::string text = json::parse(boundToolResult(answer, kLimit))["stdout"];
  EXPECT_EQ(text.rfind("START", 0), 0u);
  EXPECT_EQ(text.substr(text.size() - 3), "END");
  EXPECT_NE(text.find(" bytes left out ...]\n"), std::string::npos);
}

}  // namespace
}  // namespace deze
