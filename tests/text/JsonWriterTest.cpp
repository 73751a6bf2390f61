#include "text/JsonWriter.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace deze {
namespace {

TEST(JsonWriterTest, StringsAreWrittenAsTheLibraryDumpsThem) {
  std::string everyAscii;
  for (int c = 0; c < 0x80; ++c) everyAscii += static_cast<char>(c);
  const std::string cases[] = {
      "",
      everyAscii,
      "plain text with no escape at all",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",  // two, three and four bytes, U+10FFFF
      "\"\\\"\\",
      std::string(3, '\0') + "after NUL",
  };
  for (const std::string& text : cases) {
    std::string out = "prefix:";
    appendJsonString(out, text);
    EXPECT_EQ(out, "prefix:" + nlohmann::json(text).dump());
  }
}

TEST(JsonWriterTest, InvalidUtf8IsRefusedWithTheLibrarysErrorAndWritesNothing) {
  const std::string cases[] = {
      "bad \xC3\x28",      // a lead byte without its continuation
      "\xC0\xAF",          // an overlong form
      "\xED\xA0\x80",      // a surrogate
      "\xF4\x90\x80\x80",  // past U+10FFFF
      "cut \xE2\x82",      // cut short at the end
      "\xFF",
  };
  for (const std::string& text : cases) {
    std::string out = "kept";
    EXPECT_THROW(appendJsonString(out, text), nlohmann::json::type_error) << text;
    EXPECT_EQ(out, "kept");
    EXPECT_THROW((void)nlohmann::json(text).dump(), nlohmann::json::type_error) << "the library agrees: " << text;
  }
}

}  // namespace
}  // namespace deze
