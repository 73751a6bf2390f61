/*
 * Tests the login store of AuthManager. save writes the tokens as JSON to .reveruroz/auth.json
 * under the home, load reads them back strictly, and clear removes the file. TempDirTest gives
 * each test a fresh folder, and env is built from that folder's path, so the manager's home, and
 * with it authFile, lies inside it. The tests check the exact text and mode written, how malformed
 * content and odd file kinds load, and that a folder others may write to, or a symbolic link in
 * its place, is refused rather than read or written.
 */
#include "credentials/AuthManager.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/IsolatedHome.h"
#include "support/TempDir.h"
#include "support/TestScopes.h"

namespace deze {
namespace {

using test::CwdGuard;
using test::fileMode;
using test::LogCapture;

class AuthManagerTest : public test::TempDirTest {
 protected:
  // The stored login's path below the temporary home. Tests compare it with
  // AuthManager::authFilePath and hand it to chmod, link and mkfifo.
  std::string authFile() const { return tmp.file(".reveruroz/auth.json"); }
  // Built from tmp, which the base class constructs first, so the isolated home points into the
  // fresh folder for the whole test.
  test::IsolatedHome env{tmp.path()};
};

TEST_F(AuthManagerTest, SaveWritesEightSortedKeysOwnerOnlyAndLoadGivesTheSameRecord) {
  AuthTokens tokens;
  tokens.agentKey = "ak-1";
  tokens.nodeId = "node-7";
  tokens.platformUrl = "https://platform.example";
  tokens.email = "user@example.com";
  // A negative id shows that user_id is written and read as a signed number.
  tokens.userId = -42;
  tokens.accessToken = "access";
  tokens.refreshToken = "refresh";
  tokens.expiresAt = 9007199254740993;  // beyond a double's exact range
  ASSERT_TRUE(AuthManager::save(tokens));
  // The expected text shows sorted keys, two-space indentation, no final newline, and expires_at
  // as an exact integer. 9007199254740993 is 2^53 + 1, which a double would round to
  // 9007199254740992.
  EXPECT_EQ(tmp.read(".reveruroz/auth.json"),
            "{\n"
            "  \"access_token\": \"access\",\n"
            "  \"agent_key\": \"ak-1\",\n"
            "  \"email\": \"user@example.com\",\n"
            "  \"expires_at\": 9007199254740993,\n"
            "  \"node_id\": \"node-7\",\n"
            "  \"platform_url\": \"https://platform.example\",\n"
            "  \"refresh_token\": \"refresh\",\n"
            "  \"user_id\": -42\n"
            "}");
  // Owner read and write only, since the file holds the access and refresh tokens.
  EXPECT_EQ(fileMode(authFile()), 0600u);
  EXPECT_EQ(AuthManager::load(), tokens);

  // The disconnected state: stored, but not linked.
  tokens.agentKey.clear();
  tokens.nodeId.clear();
  // Empty agent key and node id must still round-trip, not be dropped or rejected on load.
  ASSERT_TRUE(AuthManager::save(tokens));
  EXPECT_EQ(AuthManager::load(), tokens);
}

TEST_F(AuthManagerTest, ReplacingAReadableFileNeverPutsTheLoginIntoIt) {
  tmp.write(".reveruroz/auth.json", R"({"agent_key": "old"})");
  ASSERT_EQ(::chmod(authFile().c_str(), 0644), 0);
  // The old file is made world-readable and given a second name. If save wrote into that same
  // inode, old-inode would show the new secret under mode 0644.
  ASSERT_EQ(::link(authFile().c_str(), tmp.file("old-inode").c_str()), 0);
  AuthTokens tokens;
  tokens.agentKey = "new-secret";
  ASSERT_TRUE(AuthManager::save(tokens));
  EXPECT_EQ(fileMode(authFile()), 0600u);
  // old-inode keeps the old text, so save put a new file in place instead of rewriting the
  // readable one.
  EXPECT_EQ(tmp.read("old-inode"), R"({"agent_key": "old"})");
}

TEST_F(AuthManagerTest, TextThatIsNotUtf8LeavesTheStoredLoginAlone) {
  AuthTokens good;
  good.agentKey = "good";
  ASSERT_TRUE(AuthManager::save(good));
  LogCapture logs;
  AuthTokens bad;
  // \xc3 opens a two-byte UTF-8 sequence that '(' does not continue, so writing the JSON fails.
  bad.email = "\xc3(";
  EXPECT_FALSE(AuthManager::save(bad));
  EXPECT_TRUE(logs.contains("error AuthManager: save failed: "));
  // The failed save left the earlier file untouched.
  EXPECT_EQ(AuthManager::load(), good);
}

TEST_F(AuthManagerTest, LoadReadsPresentKeysStrictlyAndMissingOnesAsDefaults) {
  struct Case {
    std::string content;
    std::optional<AuthTokens> expected;
  };
  AuthTokens onlyKey;
  onlyKey.agentKey = "k";
  AuthTokens cut = onlyKey;
  cut.userId = 42;
  AuthTokens flags = onlyKey;
  flags.userId = 1;
  flags.expiresAt = 0;
  AuthTokens negative = onlyKey;
  negative.userId = -3;
  negative.expiresAt = -5;
  // Numbers are cut toward zero (42.9 gives 42, -3.7 gives -3) and booleans read as 1 and 0.
  // Unknown keys and trailing blank lines are ignored. A wrong type, null, a value beyond the
  // field's range, a non-object, empty text or trailing text fails the whole load.
  const Case cases[] = {
      {R"({"agent_key": "k"})", onlyKey},
      {R"({"agent_key": "k", "user_id": 42.9})", cut},
      {R"({"agent_key": "k", "user_id": true, "expires_at": false})", flags},
      {R"({"agent_key": "k", "user_id": -3.7, "expires_at": -5})", negative},
      {R"({"agent_key": "k", "unknown": [1]})", onlyKey},
      {"{\"agent_key\": \"k\"}\n\n", onlyKey},
      {R"({"agent_key": "k", "user_id": "42"})", std::nullopt},
      {R"({"agent_key": "k", "email": null})", std::nullopt},
      {R"({"agent_key": 5})", std::nullopt},
      {R"({"agent_key": "k", "expires_at": "soon"})", std::nullopt},
      {R"({"agent_key": "k", "user_id": 4294967296})", std::nullopt},  // beyond 32 bits
      {R"({"agent_key": "k", "user_id": 1e20})", std::nullopt},
      {R"({"agent_key": "k", "expires_at": 18446744073709551615})", std::nullopt},
      {"[]", std::nullopt},
      {"", std::nullopt},
      {R"({"agent_key": "k"} x)", std::nullopt},
  };
  for (const auto& c : cases) {
    tmp.write(".reveruroz/auth.json", c.content);
    LogCapture logs;
    EXPECT_EQ(AuthManager::load(), c.expected) << c.content;
    // A failed load returns nullopt and logs with this prefix; a successful one logs nothing with
    // it.
    EXPECT_EQ(logs.contains("error AuthManager: load failed: "), !c.expected.has_value()) << c.content;
  }
}

TEST_F(AuthManagerTest, MissingFileIsAbsentWithoutALogAndTheFolderIsCreated) {
  LogCapture logs;
  EXPECT_EQ(AuthManager::load(), std::nullopt);
  EXPECT_FALSE(logs.contains("error"));
  // A missing file is simply no login, without an error, and load still creates the folder with
  // mode 0700.
  EXPECT_EQ(fileMode(tmp.file(".reveruroz")), 0700u);
  EXPECT_EQ(AuthManager::authFilePath(), authFile());
}

TEST_F(AuthManagerTest, FifoOrFolderAtTheFileReadsAsNoLoginWithoutBlocking) {
  std::filesystem::create_directories(tmp.file(".reveruroz"));
  // Opening a FIFO for reading would wait for a writer, so the test would hang if load opened it
  // plainly.
  ASSERT_EQ(::mkfifo(authFile().c_str(), 0600), 0);
  EXPECT_EQ(AuthManager::load(), std::nullopt);
  std::filesystem::remove(authFile());
  std::filesystem::create_directory(authFile());
  EXPECT_EQ(AuthManager::load(), std::nullopt);
}

TEST_F(AuthManagerTest, ClearRemovesTheFileAndAcceptsAMissingOne) {
  // Clearing when no file exists still reports success.
  EXPECT_TRUE(AuthManager::clear());
  ASSERT_TRUE(AuthManager::save(AuthTokens{}));
  ASSERT_TRUE(std::filesystem::exists(authFile()));
  EXPECT_TRUE(AuthManager::clear());
  EXPECT_FALSE(std::filesystem::exists(authFile()));
  EXPECT_EQ(AuthManager::load(), std::nullopt);
}

// Never the current folder, where the project's `git add .` would take the login in.
TEST_F(AuthManagerTest, EmptyHomeMeansThePasswordDatabasesHome) {
  env.set("HOME", "");
  std::filesystem::create_directories(tmp.file("own"));
  std::filesystem::create_directories(tmp.file("project"));
  // HOME is empty, the password database's home is own and the working folder is project; the path
  // must come from own.
  setPasswordDatabaseHomeForTesting(tmp.file("own"));
  CwdGuard cwd(tmp.file("project"));
  EXPECT_EQ(AuthManager::authFilePath(), tmp.file("own/.reveruroz/auth.json"));
  AuthTokens tokens;
  tokens.agentKey = "here";
  ASSERT_TRUE(AuthManager::save(tokens));
  EXPECT_TRUE(std::filesystem::exists(tmp.file("own/.reveruroz/auth.json")));
  // Nothing was written into the working folder.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.file("project")));
  EXPECT_EQ(AuthManager::load(), tokens);
}

TEST_F(AuthManagerTest, LoginPlantedInASharedFolderIsNotUsed) {
  // No home of the user's own: the shared fallback folder holds the login.
  env.set("HOME", "").set("TMPDIR", tmp.path());
  CwdGuard cwd(tmp.path());
  tmp.write(".reveruroz/auth.json", R"({"agent_key": "planted", "node_id": "n"})");
  // A folder anyone may write to could hold a file planted by another user. So load refuses it and
  // logs Refusing, save refuses too, and the planted file stays as it was.
  ASSERT_EQ(::chmod(tmp.file(".reveruroz").c_str(), 0777), 0);
  LogCapture logs;
  EXPECT_EQ(AuthManager::load(), std::nullopt);
  EXPECT_TRUE(logs.contains("Refusing"));
  EXPECT_FALSE(AuthManager::save(AuthTokens{}));
  EXPECT_EQ(tmp.read(".reveruroz/auth.json"), R"({"agent_key": "planted", "node_id": "n"})");

  // A symbolic link in the folder's place is refused as well.
  std::filesystem::rename(tmp.file(".reveruroz"), tmp.file("elsewhere"));
  // The moved folder is private again, so what gets refused is only the symbolic link standing in
  // its place.
  ASSERT_EQ(::chmod(tmp.file("elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(tmp.file("elsewhere").c_str(), tmp.file(".reveruroz").c_str()), 0);
  EXPECT_EQ(AuthManager::load(), std::nullopt);
  EXPECT_FALSE(AuthManager::clear());
  // clear failed and removed nothing through the link.
  EXPECT_TRUE(std::filesystem::exists(tmp.file("elsewhere/auth.json")));
}

}  // namespace
}  // namespace deze
