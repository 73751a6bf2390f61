/*
 * Checks where the serve settings file is found and how it is read. The path comes from HOME, then
 * TMPDIR, then /tmp, always with .reveruroz/settings.json appended, and working it out creates
 * nothing. Loading returns the stored object as it is. Any unreadable, non-object or blocking file
 * gives an empty object instead. When the folder comes from the shared fallback, it is read only
 * if it is private to the current user and is not a symlink.
 */
#include "settings/ServeSettings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/IsolatedHome.h"
#include "support/TempDir.h"

namespace deze {
namespace {

using nlohmann::json;

// SetUp unsets TMPDIR, so at the start the HOME that env points at the temporary folder is the
// only source for the path.
class ServeSettingsTest : public test::TempDirTest {
 protected:
  void SetUp() override { env.unset("TMPDIR"); }
  test::IsolatedHome env{tmp.path()};
};

TEST_F(ServeSettingsTest, PathFollowsHomeThenTmpdirThenTmpAndCreatesNothing) {
  EXPECT_EQ(serveSettingsFilePath(), tmp.file(".reveruroz/settings.json"));
  env.set("HOME", "").set("TMPDIR", tmp.file("t"));
  EXPECT_EQ(serveSettingsFilePath(), tmp.file("t/.reveruroz/settings.json"));
  env.unset("HOME").set("TMPDIR", "");
  EXPECT_EQ(serveSettingsFilePath(), "/tmp/.reveruroz/settings.json");
  // Neither path lookup above may create a folder.
  EXPECT_FALSE(std::filesystem::exists(tmp.file(".reveruroz")));
  EXPECT_FALSE(std::filesystem::exists(tmp.file("t")));
}

// An ordinary open of a FIFO waits for a writer. The load must return an empty object instead of
// hanging.
TEST_F(ServeSettingsTest, FifoAtTheFileReadsAsEmptyWithoutBlocking) {
  std::filesystem::create_directories(tmp.file(".reveruroz"));
  ASSERT_EQ(::mkfifo(tmp.file(".reveruroz/settings.json").c_str(), 0600), 0);
  EXPECT_EQ(loadServeSettingsJson(), json::object());
}

TEST_F(ServeSettingsTest, LoadGivesTheStoredObjectOrAnEmptyOne) {
  EXPECT_EQ(loadServeSettingsJson(), json::object());  // missing
  const json stored = {{"model", 7}, {"workspace", "/w"}, {"chat_billing", "xai_direct"}, {"extra", {1, 2}}};
  struct Case {
    std::string content;
    json expected;
  };
  // Any content that is not a JSON object comes back as an empty object. This includes arrays, a
  // bare string, truncated text, an empty file, and text with a line comment, which shows that
  // comments are not accepted.
  const Case cases[] = {
      {stored.dump(2), stored},  // values of any type come back as stored
      {"{}", json::object()},
      {"[1, 2]", json::object()},
      {R"("a lone string")", json::object()},
      {R"({"model": "m", "workspace": )", json::object()},  // cut short while being rewritten
      {"", json::object()},
      {R"(// note
{"model": "m"})",
       json::object()},
  };
  for (const auto& c : cases) {
    tmp.write(".reveruroz/settings.json", c.content);
    EXPECT_EQ(loadServeSettingsJson(), c.expected) << c.content;
  }
}

TEST_F(ServeSettingsTest, SharedFallbackFolderThatIsNotOursIsIgnored) {
  env.unset("HOME").set("TMPDIR", tmp.path());
  const std::string dir = tmp.file(".reveruroz");
  tmp.write(".reveruroz/settings.json", R"({"xai_api_key": "planted"})");

  // The folder is owned by the test user with mode 0700, so its contents are read.
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  EXPECT_EQ(loadServeSettingsJson(), json({{"xai_api_key", "planted"}}));  // our own private folder

  // Once the folder is writable by all users, the same file is ignored.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  EXPECT_EQ(loadServeSettingsJson(), json::object());

  // Changing the owner to another uid needs root. Ownership is restored afterwards so the
  // temporary folder can be removed.
  if (::geteuid() == 0) {  // only root can hand the folder to somebody else
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    EXPECT_EQ(loadServeSettingsJson(), json::object());
    ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
  }

  // A symlink to a private folder is rejected even though the target would pass the mode check.
  std::filesystem::rename(dir, tmp.file("elsewhere"));
  ASSERT_EQ(::chmod(tmp.file("elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(tmp.file("elsewhere").c_str(), dir.c_str()), 0);
  EXPECT_EQ(loadServeSettingsJson(), json::object());
}

}  // namespace
}  // namespace deze
