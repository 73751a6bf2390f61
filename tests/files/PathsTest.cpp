/*
 * Tests for path helpers: lexical joining of a workspace and a path, the chain of home-folder
 * lookups, the absolute-path check, and the private state folder. The home cases use EnvGuard to
 * set or unset HOME and TMPDIR for one case only, and setPasswordDatabaseHomeForTesting to choose
 * the home the password database reports, so every lookup sees the same inputs.
 */
#include "files/Paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/EnvGuard.h"
#include "support/TempDir.h"

namespace deze {
namespace {

struct ResolveCase {
  std::string workspace;
  std::string path;
  std::string expected;
};

TEST(ResolveWorkspacePathTest, GivesTheLexicalNormalForm) {
  // Resolution is lexical: "." and empty segments drop and ".." pops one component, stopping at
  // the root ("/w" + "../.." gives "/") but kept when the workspace is relative ("w" + "../.."
  // gives ".."); an absolute path replaces the workspace, "~" is ordinary, and a trailing slash
  // survives.
  const ResolveCase cases[] = {ResolveCase{"/w", "", "/w"},
                               ResolveCase{"/w/", "", "/w/"},
                               ResolveCase{"/w", "src/a.txt", "/w/src/a.txt"},
                               ResolveCase{"/w/", "src/a.txt", "/w/src/a.txt"},
                               ResolveCase{"/w", "./src//a.txt", "/w/src/a.txt"},
                               ResolveCase{"/w", "a/..", "/w/"},
                               ResolveCase{"/w", "../x", "/x"},
                               ResolveCase{"/w", "/etc/../tmp/f", "/tmp/f"},
                               ResolveCase{"/w", "/../x", "/x"},
                               ResolveCase{"/w", "~/f", "/w/~/f"},
                               ResolveCase{"", "a/b", "a/b"},
                               ResolveCase{".", "src/a.txt", "src/a.txt"},
                               ResolveCase{"w", "../..", ".."},
                               ResolveCase{"/w", "dir/", "/w/dir/"},
                               ResolveCase{"/w", ".", "/w/"},
                               ResolveCase{"/w", "../..", "/"},
                               ResolveCase{"", "./", "."},
                               ResolveCase{"/w", "a/b/./../c", "/w/a/c"},
                               ResolveCase{"w", "../../x/", "../x/"}};
  for (const auto& c : cases) {
    EXPECT_EQ(resolveWorkspacePath(c.workspace, c.path), c.expected) << c.workspace << " + " << c.path;
  }
}

// Every store takes one home, whichever rule it asks by; without HOME it is the home
// the password database names, never the current folder.
TEST(HomeRulesTest, EveryRuleNamesOneHomeAndNeverTheCurrentFolder) {
  test::TempDir passwdHome;
  const std::string missing = passwdHome.file("missing");
  struct Case {
    const char* home;    // nullptr: unset
    const char* tmpdir;  // nullptr: unset
    std::string passwd;  // the password database's home
    std::string expected;
  };
  // A non-empty HOME wins; an empty or unset HOME falls to the password database's home; when that
  // is empty or names a missing folder, TMPDIR is used; with neither, "/tmp".
  const Case cases[] = {
      {"/home/u", "/var/t", passwdHome.path(), "/home/u"},
      {"", nullptr, passwdHome.path(), passwdHome.path()},
      {nullptr, nullptr, passwdHome.path(), passwdHome.path()},
      {"", "/var/t", passwdHome.path(), passwdHome.path()},
      {nullptr, "/var/t", "", "/var/t"},
      {nullptr, "/var/t", missing, "/var/t"},
      {"", "", "", "/tmp"},
      {nullptr, nullptr, "", "/tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.home ? c.home : "(unset)") + ", " + (c.tmpdir ? c.tmpdir : "(unset)") + ", " +
                 c.passwd);
    test::EnvGuard env;
    c.home ? env.set("HOME", c.home) : env.unset("HOME");
    c.tmpdir ? env.set("TMPDIR", c.tmpdir) : env.unset("TMPDIR");
    setPasswordDatabaseHomeForTesting(c.passwd);
    // All four lookups must agree, including the one named for the current folder, which never
    // returns it.
    for (const std::string& home : {userHomeDirectory(), userHomeDirectoryOrFallback(), userHomeDirectoryOrTmp(),
                                    userHomeDirectoryOrCurrent()})
      EXPECT_EQ(home, c.expected);
    // The user's own home is no shared folder: nothing there is refused for its checks.
    if (c.expected == passwdHome.path()) {
      EXPECT_TRUE(ensureStateDirectory(c.expected));
    }
  }
}

TEST(PathIsAbsoluteTest, NeedsALeadingSlash) {
  EXPECT_TRUE(pathIsAbsolute("/x"));
  EXPECT_FALSE(pathIsAbsolute("x/y"));
  EXPECT_FALSE(pathIsAbsolute(""));
}

class StateDirectoryTest : public test::TempDirTest {};

TEST_F(StateDirectoryTest, IsCreatedPrivateUnderHome) {
  test::EnvGuard env;
  env.set("HOME", tmp.path());
  // With HOME set, the state folder is made under it with mode 0700.
  ASSERT_TRUE(ensureStateDirectory(tmp.path()));
  struct stat info {};
  ASSERT_EQ(::stat(stateDirectoryPath(tmp.path()).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(StateDirectoryTest, SharedFallbackRefusesForeignOrOpenFolders) {
  test::EnvGuard env;
  // Without HOME the state folder lands under TMPDIR, a shared place, so its ownership and mode
  // checks apply.
  env.unset("HOME").set("TMPDIR", tmp.path());
  const std::string dir = stateDirectoryPath(tmp.path());

  // Writable by others: refused for reading and writing.
  ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  EXPECT_FALSE(ensureStateDirectory(tmp.path()));
  EXPECT_FALSE(stateDirectoryTrusted(tmp.path()));

  // A symbolic link planted in its place: refused.
  ASSERT_EQ(::rmdir(dir.c_str()), 0);
  // The link's target is a real folder, so the link is refused for being a link, not for leading
  // nowhere.
  std::filesystem::create_directory(tmp.file("elsewhere"));
  ASSERT_EQ(::symlink(tmp.file("elsewhere").c_str(), dir.c_str()), 0);
  EXPECT_FALSE(ensureStateDirectory(tmp.path()));
  EXPECT_FALSE(stateDirectoryTrusted(tmp.path()));

  // Our own private folder: accepted.
  ASSERT_EQ(::unlink(dir.c_str()), 0);
  EXPECT_TRUE(stateDirectoryTrusted(tmp.path()));  // missing is fine
  // Once created by the process itself, the folder passes the same check that refused the others.
  EXPECT_TRUE(ensureStateDirectory(tmp.path()));
  EXPECT_TRUE(stateDirectoryTrusted(tmp.path()));
}

}  // namespace
}  // namespace deze
