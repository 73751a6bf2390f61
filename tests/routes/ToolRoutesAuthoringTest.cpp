/*
 * Tests the helpers behind the tool-authoring routes without a server. They cover naming a custom
 * tool from a description or a given name, cutting a model reply down to its JSON object, the
 * prompts sent to the model, bounding a test run's output, and naming the test-input file so the
 * custom tool loader passes it by.
 */
#include <gtest/gtest.h>

#include <string>

#include "executor/CustomToolLoader.h"
#include "routes/ToolAuthoring.h"
#include "support/TempDir.h"
#include "text/Utf8.h"

namespace deze {
namespace {

TEST(ToolRoutesNaming, DerivesAndCleansNames) {
  struct Case {
    const char* what;
    std::string description;
    std::string given;
    std::optional<std::string> expected;
  };
  // This is 51 bytes, and only the first 50 count, so the final Z is cut, leaving four abcdefghij
  // words and abcdef joined by underscores.
  const std::string fiftyOne = "Abcdefghij Abcdefghij Abcdefghij Abcdefghij abcdefZ";
  const std::string given57(57, 'a');
  const std::string given58(58, 'a');
  // Derived names are lowercased, spaces become underscores and other characters are dropped, a
  // tab included, so Sum and the join into sumthe. Given names keep their case. The custom_ prefix
  // is 7 bytes: a 57-byte given name makes a 64-byte name and is accepted, while 58 bytes makes 65
  // and is refused.
  const Case cases[] = {
      {"description words", "Fetch Weather Data!", "", "custom_fetch_weather_data"},
      {"tabs and punctuation vanish", "Sum\tthe, numbers.", "", "custom_sumthe_numbers"},
      {"non-ASCII bytes vanish", "Grüße über €uro", "", "custom_gre_ber_uro"},
      {"only the first 50 bytes", fiftyOne, "", "custom_abcdefghij_abcdefghij_abcdefghij_abcdefghij_abcdef"},
      {"derived name always prefixed", "custom tool", "", "custom_custom_tool"},
      {"nothing usable", "!!!", "", "custom_"},
      {"given name gets the prefix", "x", "weather", "custom_weather"},
      {"given prefixed name stays", "x", "custom_weather", "custom_weather"},
      {"given name keeps its case", "x", "MyTool", "custom_MyTool"},
      {"given name drops characters", "x", "my-tool!", "custom_mytool"},
      {"prefix further in does not count", "x", "my_custom_tool", "custom_my_custom_tool"},
      {"given name of 64 bytes with prefix", "x", given57, "custom_" + given57},
      {"given name of 65 bytes with prefix refused", "x", given58, std::nullopt},
      {"65-byte prefixed name refused", "x", "custom_" + given58, std::nullopt},
      {"long description still derives", std::string(300, 'z'), "", "custom_" + std::string(50, 'z')},
  };
  ASSERT_EQ(fiftyOne.size(), 51u);
  for (const auto& c : cases) {
    const auto name = customToolNameFor(c.description, c.given);
    EXPECT_EQ(name, c.expected) << c.what;
    if (name) {
      EXPECT_TRUE(isValidCustomToolName(*name)) << c.what;
    }
  }
  // The longest derived name stays well inside the limit.
  EXPECT_LE(customToolNameFor(std::string(100, 'a'), "")->size(), kMaxCustomToolNameBytes);
}

TEST(ToolRoutesNaming, CutsRepliesToTheirObjectWithoutReasoning) {
  struct Case {
    const char* what;
    std::string reply;
    std::string expected;
  };
  // The object runs from the first opening brace to the last closing brace, searched after any
  // thought block. With no braces in that order the reply is returned whole, and a reply that is
  // only a thought leaves nothing.
  const Case cases[] = {
      {"prose around the object", "Sure! {\"a\": {\"b\": 1}} Hope it helps.", "{\"a\": {\"b\": 1}}"},
      {"no brace", "no JSON at all", "no JSON at all"},
      {"closing before opening", "} nothing {", "} nothing {"},
      {"brace in the thought", "<thought>maybe {x} or }</thought>Here: {\"k\":1} done", "{\"k\":1}"},
      {"thought only", "<thought>{\"k\":1}</thought>", ""},
      {"marker text inside the answer too", "<thought>a</thought>{\"v\":\"<b>\"}", "{\"v\":\"<b>\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(cutToJsonObject(c.reply), c.expected) << c.what;
}

TEST(ToolRoutesNaming, PromptsCarryNameDescriptionAndSchema) {
  const std::string prompt = toolGenerationPrompt("custom_x", "Adds two numbers");
  // rfind at position 0 tests for a prefix.
  EXPECT_EQ(prompt.rfind("Generate a Python tool script. Requirements:\n1. ", 0), 0u);
  EXPECT_NE(prompt.find("packages\n\nTool name: custom_x\nTool description: Adds two numbers\n\n"
                        "Also generate a JSON object with:\n- \"parameters\""),
            std::string::npos);
  EXPECT_NE(prompt.find("ONLY valid JSON to stdout (no other text, logs, etc)"), std::string::npos);
  EXPECT_NE(prompt.find("sys.argv[1]"), std::string::npos);
  EXPECT_TRUE(prompt.ends_with("No markdown fences."));

  EXPECT_EQ(mockInputPrompt("custom_x", "Adds", R"({"type":"object"})"),
            "Generate realistic mock/test input data for this tool.\nTool name: custom_x\nDescription: Adds\n"
            "Parameter schema: {\"type\":\"object\"}\n\nRespond with ONLY a JSON object matching the "
            "parameter schema. No markdown fences.");
}

TEST(ToolRoutesNaming, TestOutputIsBoundedAndValidText) {
  EXPECT_EQ(boundedTestOutput("plain\n", false), "plain\n");
  // An invalid byte becomes the replacement character, encoded as EF BF BD, so the output stays
  // valid UTF-8.
  EXPECT_EQ(boundedTestOutput("\xff"
                              "ok",
                              false),
            "\xEF\xBF\xBD"
            "ok");
  // A true second argument appends the cut marker even to short output.
  EXPECT_EQ(boundedTestOutput("short", true), "short" + std::string(kTestOutputCutMarker));

  // A long output is cut on a whole character and marked.
  std::string longOutput(kMaxTestOutputBytes - 1, 'a');
  longOutput +=
      "\xE2\x82\xAC"
      "tail";
  const std::string bounded = boundedTestOutput(longOutput, false);
  EXPECT_TRUE(bounded.ends_with(kTestOutputCutMarker));
  EXPECT_EQ(bounded.size(), kMaxTestOutputBytes - 1 + kTestOutputCutMarker.size());
  EXPECT_TRUE(isValidUtf8(bounded));
}

TEST(ToolRoutesNaming, TestInputFilesAreNeverToolFilesAndTheLoaderPassesThem) {
  // The input file name is not the plain name_test_input.json form and ends in neither .json nor
  // .py, so the loader never takes it for a tool descriptor or script.
  const std::string file = testInputFileName("custom_x", "0123456789abcdef");
  EXPECT_NE(file, "custom_x_test_input.json");
  EXPECT_FALSE(file.ends_with(".json"));
  EXPECT_FALSE(file.ends_with(".py"));

  // Even an input that looks like a tool file is not registered from it.
  test::TempDir dir;
  // A descriptor planted under that name, next to a script named after the tool, still registers
  // no tool.
  dir.write(file, R"({"name":"custom_x","description":"planted"})");
  dir.write("custom_x.py", "print(1)\n");
  EXPECT_TRUE(loadCustomTools(dir.path()).empty());
}

}  // namespace
}  // namespace deze
