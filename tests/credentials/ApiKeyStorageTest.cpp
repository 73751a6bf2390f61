#include "credentials/ApiKeyStorage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/IsolatedHome.h"
#include "support/TempDir.h"
#include "support/TestScopes.h"

namespace deze {
namespace {

using test::CwdGuard;
using test::fileMode;
using test::LogCapture;

class ApiKeyStorageTest : public test::TempDirTest {
 protected:
  void SetUp() override { env.unset("TMPDIR"); }
  std::string configFile() const { return tmp.file(".reveruroz/config.json"); }
  test::IsolatedHome env{tmp.path()};
};

TEST_F(ApiKeyStorageTest, SaveWritesTheExactTextOwnerOnlyAndLoadReadsItBack) {
  EXPECT_EQ(ApiKeyStorage::configPath(), configFile());
  ASSERT_TRUE(ApiKeyStorage::save("xai-secret-1"));
  EXPECT_EQ(tmp.read(".reveruroz/config.json"), "{\n  \"api_key\": \"xai-secret-1\"\n}");
  EXPECT_EQ(fileMode(configFile()), 0600u);
  EXPECT_EQ(fileMode(tmp.file(".reveruroz")), 0700u);
  EXPECT_EQ(ApiKeyStorage::load(), "xai-secret-1");

  // An empty key is stored as the empty string and reads back as "no key".
  ASSERT_TRUE(ApiKeyStorage::save(""));
  EXPECT_EQ(tmp.read(".reveruroz/config.json"), "{\n  \"api_key\": \"\"\n}");
  EXPECT_EQ(ApiKeyStorage::load(), "");
}

TEST_F(ApiKeyStorageTest, ReplacingAReadableFileNeverPutsTheKeyIntoIt) {
  tmp.write(".reveruroz/config.json", R"({"api_key": "old", "note": "added by hand"})");
  ASSERT_EQ(::chmod(configFile().c_str(), 0644), 0);
  // Another name for the old, world-readable file: the new key must never appear there.
  ASSERT_EQ(::link(configFile().c_str(), tmp.file("old-inode").c_str()), 0);
  const mode_t previousMask = ::umask(0);
  const bool saved = ApiKeyStorage::save("new-key");
  ::umask(previousMask);
  ASSERT_TRUE(saved);
  EXPECT_EQ(fileMode(configFile()), 0600u);
  EXPECT_EQ(tmp.read(".reveruroz/config.json"), "{\n  \"api_key\": \"new-key\"\n}");  // hand-added key gone
  EXPECT_EQ(tmp.read("old-inode"), R"({"api_key": "old", "note": "added by hand"})");
}

TEST_F(ApiKeyStorageTest, KeyThatIsNotUtf8LeavesTheStoredFileAlone) {
  ASSERT_TRUE(ApiKeyStorage::save("good"));
  EXPECT_FALSE(ApiKeyStorage::save("bad\xff"));
  EXPECT_EQ(ApiKeyStorage::load(), "good");
}

TEST_F(ApiKeyStorageTest, LoadGivesEmptyForEveryUnusableFile) {
  EXPECT_EQ(ApiKeyStorage::load(), "");  // no folder, no file
  struct Case {
    std::string content;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"api_key": "k1"})", "k1"},
      {"{\"api_key\": \"k2\", \"other\": 1}\n  \n", "k2"},
      {R"({"api_key": 5})", ""},
      {R"([{"api_key": "k"}])", ""},
      {R"("k")", ""},
      {R"({"other": "k"})", ""},
      {R"({"api_key": null})", ""},
      {"", ""},
      {R"({"api_key": "k")", ""},
      {R"({"api_key": "k"} trailing)", ""},
      {R"(/* note */ {"api_key": "k"})", ""},
  };
  for (const auto& c : cases) {
    tmp.write(".reveruroz/config.json", c.content);
    EXPECT_EQ(ApiKeyStorage::load(), c.expected) << c.content;
  }
  std::filesystem::remove(configFile());
  std::filesystem::create_directory(configFile());  // a folder where the file should be
  EXPECT_EQ(ApiKeyStorage::load(), "");
}

TEST_F(ApiKeyStorageTest, ReadProblemNamesTheFileAndWhatIsWrong) {
  EXPECT_EQ(ApiKeyStorage::readProblem(), "");  // no file is no problem
  struct Case {
    std::string content;
    std::string problem;
  };
  const Case cases[] = {{R"({"api_key": "k1"})", ""},
                        {R"({"api_key": "k")", " is damaged: it is not valid JSON"},
                        {R"({"other": "k"})", " holds no \"api_key\" text"}};
  for (const auto& c : cases) {
    tmp.write(".reveruroz/config.json", c.content);
    EXPECT_EQ(ApiKeyStorage::readProblem(), c.problem.empty() ? "" : configFile() + c.problem) << c.content;
  }
  std::filesystem::remove(configFile());
  ASSERT_EQ(::mkfifo(configFile().c_str(), 0600), 0);
  // Never opened for reading: a FIFO without a writer would block for ever.
  EXPECT_EQ(ApiKeyStorage::load(), "");
  EXPECT_EQ(ApiKeyStorage::readProblem(), configFile() + " is not a regular file");
}

// Never the current folder, where the project's `git add .` would take the key in.
TEST_F(ApiKeyStorageTest, WithoutHomeTheFileLivesInThePasswordDatabasesHome) {
  for (const bool unset : {true, false}) {
    SCOPED_TRACE(unset ? "HOME unset" : "HOME empty");
    test::TempDir own, project;
    unset ? env.unset("HOME") : env.set("HOME", "");
    setPasswordDatabaseHomeForTesting(own.path());
    CwdGuard cwd(project.path());
    EXPECT_EQ(ApiKeyStorage::configPath(), own.file(".reveruroz/config.json"));
    ASSERT_TRUE(ApiKeyStorage::save("own-key"));
    EXPECT_EQ(own.read(".reveruroz/config.json"), "{\n  \"api_key\": \"own-key\"\n}");
    EXPECT_EQ(ApiKeyStorage::load(), "own-key");
    EXPECT_TRUE(std::filesystem::is_empty(project.path()));
  }
}

TEST_F(ApiKeyStorageTest, WithoutHomeAFolderOthersCanWriteIsRefused) {
  // No home of the user's own: the shared fallback folder would hold the key.
  env.set("HOME", "").set("TMPDIR", tmp.path());
  CwdGuard cwd(tmp.path());
  tmp.write(".reveruroz/config.json", R"({"api_key": "planted"})");
  ASSERT_EQ(::chmod(tmp.file(".reveruroz").c_str(), 0777), 0);
  EXPECT_EQ(ApiKeyStorage::load(), "");
  EXPECT_FALSE(ApiKeyStorage::save("mine"));
  EXPECT_EQ(tmp.read(".reveruroz/config.json"), R"({"api_key": "planted"})");
}

}  // namespace
}  // namespace deze
