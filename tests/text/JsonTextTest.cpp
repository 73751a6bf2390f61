#include "text/JsonText.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <variant>

namespace deze {
namespace {

using nlohmann::json;

std::string nested(std::size_t depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// "ok" for a document, otherwise the refusal's name.
std::string outcome(const std::variant<json, JsonFailure>& parsed) {
  if (std::holds_alternative<json>(parsed)) return "ok";
  switch (std::get<JsonFailure>(parsed).refusal) {
    case JsonRefusal::Invalid: return "invalid";
    case JsonRefusal::TooDeep: return "too deep";
    case JsonRefusal::TooManyValues: return "too many";
  }
  return "?";
}

TEST(JsonTextTest, BoundedParseRefusesPastEachBoundAndKeepsTheLibrarysDocument) {
  const JsonBounds bounds{.maxDepth = 3, .maxValues = 8};
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"[[[]]]", "ok"},
      {"[[[[]]]]", "too deep"},
      {R"({"a":{"b":{"c":1}}})", "ok"},
      {R"({"a":{"b":{"c":{}}}})", "too deep"},
      {"42", "ok"},
      {R"("alone")", "ok"},
      {"[1,2,3,4,5,6,7]", "ok"},  // the array and seven numbers
      {"[1,2,3,4,5,6,7,8]", "too many"},
      {R"({"a":null,"b":null,"c":null,"d":null,"e":null,"f":null,"g":null})", "ok"},
      {R"({"a":null,"b":null,"c":null,"d":null,"e":null,"f":null,"g":null,"h":null})", "too many"},
      {"[1,2,3,4,5,6,7,8,9 garbage", "too many"},  // the bound is met before the fault
      {"[-1, 18446744073709551615, 1.5e3, true, false, null]", "ok"},
      {R"({"a":1,"a":2})", "ok"},  // the last of a repeated name, as the library keeps it
      // Brackets, quotes and escapes inside strings neither nest nor count.
      {R"(["[[[[[[[[", "]]]]]]", "{{{{"])", "ok"},
      {R"({"k":"{\"a\":[[[[[[[1]]]]]]]}"})", "ok"},
      {R"(["\"[\\", "\u005b\u005b\u005b\u005b", "\\\"]"])", "ok"},
      {R"(["a\u0000b"])", "ok"},  // an escaped NUL is a character of the string
      {std::string("[1]\0", 4), "invalid"},
      {std::string("[1]\0garbage", 11), "invalid"},
      {std::string("[\"a\0b\"]", 7), "invalid"},
      {std::string("\0", 1), "invalid"},
      {"", "invalid"},
      {"   ", "invalid"},
      {"[1] x", "invalid"},
      {"{} {}", "invalid"},
      {"[1]]", "invalid"},
      {"[1,", "invalid"},
      {"[01]", "invalid"},
      {"{'a':1}", "invalid"},
      {"/* c */ {}", "invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parseBoundedJson(c.text, bounds);
    ASSERT_EQ(outcome(parsed), c.expected);
    const auto unbounded = parseJson(c.text);
    if (c.expected == "ok") {
      ASSERT_TRUE(unbounded.has_value());
      EXPECT_EQ(std::get<json>(parsed), *unbounded);
    } else {
      EXPECT_FALSE(std::get<JsonFailure>(parsed).reason.empty());
      if (c.expected == "invalid") {
        EXPECT_FALSE(unbounded.has_value());
      }
    }
  }
}

TEST(JsonTextTest, DefaultBoundsTakeRequestBodiesAndRefuseRunawayTexts) {
  const JsonBounds defaults;
  EXPECT_EQ(outcome(parseBoundedJson(nested(defaults.maxDepth))), "ok");
  EXPECT_EQ(outcome(parseBoundedJson(nested(defaults.maxDepth + 1))), "too deep");
  // Far deeper than any stack would hold, were the parse or the refusal to recurse.
  EXPECT_EQ(outcome(parseBoundedJson(nested(30'000, R"("\u0000")"))), "too deep");

  std::string zeros = "[0";
  for (std::size_t i = 2; i < defaults.maxValues; ++i) zeros += ",0";
  EXPECT_EQ(outcome(parseBoundedJson(zeros + "]")), "ok");
  EXPECT_EQ(outcome(parseBoundedJson(zeros + ",0]")), "too many");
  // One 40 MB array of zeros: refused at the bound, long before its end.
  std::string huge = "[0";
  huge.reserve(40'000'002);
  while (huge.size() < 40'000'000) huge += ",0";
  huge += ']';
  const auto refused = parseBoundedJson(huge);
  ASSERT_EQ(outcome(refused), "too many");
  EXPECT_NE(std::get<JsonFailure>(refused).reason.find("100000"), std::string::npos)
      << std::get<JsonFailure>(refused).reason;
}

TEST(JsonTextTest, PlainParseKeepsTheDefaultBoundsAndTellsWhyItRefused) {
  // A text of brackets nested far past the bound, well inside any size bound: refused
  // at the bound instead of built (hundreds of megabytes, tens of seconds).
  const std::string brackets(std::size_t{4} << 20, '[');
  EXPECT_FALSE(parseJson(brackets).has_value());
  std::string why;
  EXPECT_FALSE(boundedJsonOrEmpty(brackets, {}, &why).has_value());
  EXPECT_EQ(why, "nested deeper than 64 levels");
  EXPECT_EQ(boundedJsonOrEmpty(R"({"a":[1,2]})", {}, &why), json({{"a", {1, 2}}}));
}

TEST(JsonTextTest, PlainParseRefusesARawNulAfterTheDocument) {
  EXPECT_FALSE(parseJson(std::string("{\"a\":1}\0{\"b\":2}", 15)).has_value());
  EXPECT_FALSE(parseJson(std::string("[1]\0", 4)).has_value());
  EXPECT_EQ(parseJson(R"(["a\u0000b"])"), json::array({std::string("a\0b", 3)}));
}

}  // namespace
}  // namespace deze
