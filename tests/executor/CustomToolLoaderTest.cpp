/*
 * Tests loadCustomTools, which reads tool descriptions from .json files in a folder, registers
 * them with ToolRegistry and returns the names registered. A file counts only with a name that
 * passes isValidCustomToolName, fields of the right types and a .py script of the same base name
 * beside it. Description and parameters default to an empty string and an empty object. The helper
 * tool writes the JSON and, when asked, the script; registered reads a schema back from the
 * registry.
 */
#include "executor/CustomToolLoader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "support/IsolatedHome.h"
#include "support/TempDir.h"
#include "tools/ToolRegistry.h"

namespace deze {
namespace {

using test::TempDirTest;

class CustomToolLoaderTest : public TempDirTest {
 protected:
  std::string dir() const { return tmp.file("custom_tools"); }
  // Writes file into custom_tools. With withScript set it also writes script.py or, by default, a
  // script named after the file minus its last five characters, so custom_a.json gets custom_a.py.
  void tool(const std::string& file, const std::string& json, bool withScript,
            const std::string& script = "") {
    tmp.write("custom_tools/" + file, json);
    if (withScript)
      tmp.write("custom_tools/" + (script.empty() ? file.substr(0, file.size() - 5) : script) + ".py",
                "print(1)\n");
  }
  // Finds a schema by function name among all registered tools; nullopt when none matches.
  static std::optional<ToolSchema> registered(const std::string& name) {
    for (const auto& schema : ToolRegistry::getAllTools())
      if (schema["function"]["name"] == name) return schema;
    return std::nullopt;
  }
};

TEST_F(CustomToolLoaderTest, RegistersValidToolWithDefaults) {
  tool("custom_full.json",
       R"({"name":"custom_full","description":"does it","parameters":{"type":"object","properties":{}}})",
       true);
  tool("custom_bare.json", R"({"name":"custom_bare"})", true);

  auto loaded = loadCustomTools(dir());
  // Sorted because the order in which the folder's entries are read is not fixed.
  std::sort(loaded.begin(), loaded.end());
  EXPECT_EQ(loaded, (std::vector<std::string>{"custom_bare", "custom_full"}));

  const auto full = registered("custom_full");
  ASSERT_TRUE(full);
  EXPECT_EQ((*full)["type"], "function");
  EXPECT_EQ((*full)["function"]["description"], "does it");
  EXPECT_EQ((*full)["function"]["parameters"]["type"], "object");
  const auto bare = registered("custom_bare");
  ASSERT_TRUE(bare);
  // A bare file gets the defaults: an empty description and empty parameters.
  EXPECT_EQ((*bare)["function"]["description"], "");
  EXPECT_EQ((*bare)["function"]["parameters"], nlohmann::json::object());
  EXPECT_TRUE(ToolRegistry::isCustomTool("custom_full"));
}

TEST_F(CustomToolLoaderTest, SkipsFilesThatDoNotFit) {
  struct Skipped {
    const char* file;
    const char* json;
    bool script;
  };
  const Skipped cases[] = {
      {"custom_noscript.json", R"({"name":"custom_noscript"})", false},
      {"plain.json", R"({"name":"plain"})", true},
      {"custom_bad-char.json", R"({"name":"custom_bad-char"})", true},
      {"custom_noname.json", R"({"description":"x"})", true},
      {"custom_numname.json", R"({"name":5})", true},
      {"custom_baddesc.json", R"({"name":"custom_baddesc","description":3})", true},
      {"custom_arrayparams.json", R"({"name":"custom_arrayparams","parameters":[1]})", true},
      {"custom_textparams.json", R"({"name":"custom_textparams","parameters":"x"})", true},
      {"custom_notjson.json", "{not json", true},
      {"custom_array.json", "[1,2]", true},
  };
  for (const auto& c : cases) tool(c.file, c.json, c.script);
  // A .txt description is skipped even with a script beside it: only .json files are read.
  tmp.write("custom_tools/custom_wrongext.txt", R"({"name":"custom_wrongext"})");
  tmp.write("custom_tools/custom_wrongext.py", "");
  // An invalid file does not stop a valid one.
  tool("custom_good.json", R"({"name":"custom_good"})", true);

  // Only custom_good loads. Every other file breaks one rule: no script, no custom_ prefix, a
  // hyphen, a missing or non-string name, a non-string description, parameters that are not an
  // object, or text that is not a JSON object.
  EXPECT_EQ(loadCustomTools(dir()), std::vector<std::string>{"custom_good"});
  for (const char* name : {"custom_noscript", "plain", "custom_bad-char", "custom_baddesc",
                           "custom_arrayparams", "custom_textparams", "custom_wrongext"})
    EXPECT_FALSE(ToolRegistry::isCustomTool(name)) << name;
}

// A folder that does not exist gives an empty list, not an error.
TEST_F(CustomToolLoaderTest, MissingDirectoryLoadsNothing) { EXPECT_TRUE(loadCustomTools(dir()).empty()); }

TEST_F(CustomToolLoaderTest, DirectoryIsBelowTheStateFolder) {
  test::IsolatedHome env{tmp.path()};
  EXPECT_EQ(customToolsDirectory(), tmp.file(".reveruroz/custom_tools"));
}

TEST(CustomToolNameTest, FollowsTheNamingRule) {
  EXPECT_TRUE(isValidCustomToolName("custom_a1_B"));
  // The prefix alone is accepted; upper case, dots, slashes and non-ASCII bytes after or in it are
  // rejected.
  EXPECT_TRUE(isValidCustomToolName("custom_"));
  EXPECT_FALSE(isValidCustomToolName(""));
  EXPECT_FALSE(isValidCustomToolName("custom"));
  EXPECT_FALSE(isValidCustomToolName("Custom_x"));
  EXPECT_FALSE(isValidCustomToolName("custom_../x"));
  EXPECT_FALSE(isValidCustomToolName("custom_\xc3\xa9"));
}

}  // namespace
}  // namespace deze
