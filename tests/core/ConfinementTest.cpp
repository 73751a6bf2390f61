/*
 * Tests the confinement helpers. pathWithin compares paths by whole components, and
 * jsonNamesHoldNul looks for NUL bytes in JSON keys and in name values but not in free text.
 * ConfinedFolder opens and locates names only when they resolve inside its folder; its tests run
 * once with kernel path resolution and once with its own walk. A last test checks that readFdToEnd
 * reads a /proc file to its end and stops at a byte limit.
 */
#include "core/Confinement.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/FileIo.h"
#include "support/TempDir.h"

namespace deze {
namespace {

namespace fs = std::filesystem;

TEST(ConfinementTest, PathWithinComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* folder;
    bool within;
  };
  // /a/ws2 shares the text prefix /a/ws but not the component, so it is outside. A trailing slash
  // on the folder changes nothing, and the root holds every path.
  for (const Case& c : {Case{"/a/ws", "/a/ws", true}, Case{"/a/ws/src", "/a/ws", true},
                        Case{"/a/ws2/src", "/a/ws", false}, Case{"/a", "/a/ws", false},
                        Case{"/a/ws/x", "/a/ws/", true}, Case{"/", "/", true}, Case{"/etc", "/", true}})
    EXPECT_EQ(pathWithin(c.path, c.folder), c.within) << c.path << " in " << c.folder;
}

TEST(ConfinementTest, NulInNamesButNotInFreeText) {
  using nlohmann::json;
  const std::string nul("a\0b", 3);
  EXPECT_TRUE(jsonNamesHoldNul(json{{"path", nul}}));
  EXPECT_TRUE(jsonNamesHoldNul(json{{nul, "x"}}));
  EXPECT_TRUE(jsonNamesHoldNul(json{{"list", json::array({"ok", nul})}}));
  // NUL inside content and message values is allowed; it counts in keys and in values such as path
  // or list entries.
  EXPECT_FALSE(jsonNamesHoldNul(json{{"path", "a"}, {"content", nul}, {"message", nul}}));
  EXPECT_FALSE(jsonNamesHoldNul(json::parse("[1, true, null]")));
}

class ConfinedFolderTest : public test::TempDirTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { ConfinedFolder::useKernelResolution(GetParam()); }
  // The mode is set through a static call, so it is put back to kernel resolution for the tests
  // that follow.
  void TearDown() override { ConfinedFolder::useKernelResolution(true); }
};

TEST_P(ConfinedFolderTest, LinksInsideAreFollowedAndNothingLeadsOut) {
  tmp.write("ws/sub/file.txt", "inside");
  tmp.write("outside/secret.txt", "secret");
  fs::create_symlink("sub/file.txt", tmp.file("ws/rel_link"));
  fs::create_symlink(tmp.file("ws/sub"), tmp.file("ws/abs_link_in"));
  fs::create_symlink(tmp.file("outside"), tmp.file("ws/abs_link_out"));
  fs::create_symlink("../outside", tmp.file("ws/rel_link_out"));
  // A link through /proc/self/root names the outside folder by a different absolute path; it must
  // still be refused.
  fs::create_symlink("/proc/self/root" + tmp.file("outside"), tmp.file("ws/proc_link"));
  const ConfinedFolder ws(tmp.file("ws"));
  ASSERT_TRUE(ws.valid());
  struct Case {
    std::string name;
    int error;  // 0: opens
  };
  // Each way out of the folder fails with EXDEV and a missing file with ENOENT. An absolute path
  // that lies inside is accepted like a relative one.
  const std::vector<Case> cases{
      {"sub/file.txt", 0},       {"rel_link", 0},          {"abs_link_in/file.txt", 0},
      {"sub/../sub/file.txt", 0}, {tmp.file("ws/sub/file.txt"), 0},
      {"../outside/secret.txt", EXDEV}, {"abs_link_out/secret.txt", EXDEV},
      {"rel_link_out/secret.txt", EXDEV}, {"proc_link/secret.txt", EXDEV},
      {tmp.file("outside/secret.txt"), EXDEV}, {"sub/nothing", ENOENT},
  };
  for (const Case& c : cases) {
    // errno is cleared so the check below sees the value set by this open.
    errno = 0;
    const UniqueFd fd = ws.open(c.name, O_RDONLY);
    EXPECT_EQ(static_cast<bool>(fd), c.error == 0) << c.name;
    if (c.error != 0) {
      EXPECT_EQ(errno, c.error) << c.name;
    } else if (fd) {
      EXPECT_EQ(readFdToEnd(fd.get()).value_or(""), "inside") << c.name;
    }
  }
}

TEST_P(ConfinedFolderTest, LocateMakesFoldersOnlyForNamesThatStayInside) {
  fs::create_directories(tmp.file("ws"));
  const ConfinedFolder ws(tmp.file("ws"));
  // A name that climbs out is refused with EXDEV before any folder is made, so new does not exist
  // afterwards.
  EXPECT_FALSE(ws.locate("new/../../escape/x", FinalLink::Follow, MissingFolders::Create));
  EXPECT_EQ(errno, EXDEV);
  EXPECT_FALSE(fs::exists(tmp.file("ws/new")));
  // For a name that stays inside, the missing folders are made and the last component comes back
  // as the entry's name.
  const auto entry = ws.locate("made/deeper/x", FinalLink::Follow, MissingFolders::Create);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "x");
  EXPECT_TRUE(fs::is_directory(tmp.file("ws/made/deeper")));
}

INSTANTIATE_TEST_SUITE_P(KernelAndWalk, ConfinedFolderTest, ::testing::Bool());

TEST(FileIoReadTest, ReadsToTheEndNotToTheStatusSize) {
  const UniqueFd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  // The file is read until end of file, whatever size it reports, with a cap of one mebibyte.
  const auto content = readFdToEnd(fd.get(), 1 << 20);
  ASSERT_TRUE(content);
  EXPECT_NE(content->find("Pid:"), std::string::npos);
  const UniqueFd again(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  // A cap of 4 returns exactly four bytes.
  EXPECT_EQ(readFdToEnd(again.get(), 4).value_or("").size(), 4u);
}

}  // namespace
}  // namespace deze
