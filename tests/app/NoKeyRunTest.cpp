// A headless run that has no key fails before it makes anything in its workspace.

#include <gtest/gtest.h>

#include <filesystem>

#include "support/IsolatedHome.h"
#include "support/ProgramHarness.h"
#include "support/TempDir.h"

namespace deze {
namespace {

TEST(NoKeyRunTest, MissingWorkspaceIsNotMadeBeforeTheKeyFails) {
  test::TempDir tmp;
  const std::string home = tmp.path() + "/home";
  std::filesystem::create_directories(home);
  const std::string missing = tmp.path() + "/missing/folder";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-t", "hi", "-d", missing},
                                               std::vector<std::string>{"chat", "hi", "--dir", missing}}) {
    const test::ProgramResult result =
        test::runProgram(args, {{"HOME", home}, {"XAI_BASE_URL", test::kUnreachableBaseUrl}}, tmp.path());
    EXPECT_EQ(result.exitCode, 1) << args[0];
    EXPECT_NE(result.err.find("No API key."), std::string::npos) << result.err;
    EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/missing")) << args[0];
  }
  // With a key the same run makes the folder and its files as before (and then fails
  // on the unreachable service).
  const test::ProgramResult keyed = test::runProgram(
      {"-t", "hi", "-d", missing},
      {{"HOME", home}, {"XAI_BASE_URL", test::kUnreachableBaseUrl}, {"XAI_API_KEY", "k"}}, tmp.path());
  EXPECT_EQ(keyed.exitCode, 1);
  EXPECT_TRUE(std::filesystem::exists(missing + "/DEZE_NOTES.md")) << keyed.err;
  EXPECT_TRUE(std::filesystem::exists(missing + "/DEZE_TODOS.json")) << keyed.err;
}

}  // namespace
}  // namespace deze
