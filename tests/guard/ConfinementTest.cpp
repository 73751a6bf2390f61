/*
 * Tests for confinement: whole-component prefix checks, a NUL check on name-like JSON fields,
 * ConfinedFolder opening and locating names without leaving its root, recognising the process's
 * own /proc files, and reading a descriptor to its end. ConfinedFolderTest is parameterised by
 * useKernelResolution, so each of its tests runs both with and without kernel resolution, and
 * TearDown sets it back to true for later tests. Descriptor counts under a lowered RLIMIT_NOFILE
 * show how many descriptors a deep resolution holds at once.
 */
#include "guard/Confinement.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "files/FileIo.h"
#include "support/ParkedThread.h"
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
  // "/a/ws2/src" shares the string prefix "/a/ws" but not the component, so it is outside; a
  // trailing slash on the folder changes nothing, and every path is within "/".
  for (const Case& c : {Case{"/a/ws", "/a/ws", true}, Case{"/a/ws/src", "/a/ws", true},
                        Case{"/a/ws2/src", "/a/ws", false}, Case{"/a", "/a/ws", false},
                        Case{"/a/ws/x", "/a/ws/", true}, Case{"/", "/", true}, Case{"/etc", "/", true}})
    EXPECT_EQ(pathWithin(c.path, c.folder), c.within) << c.path << " in " << c.folder;
}

TEST(ConfinementTest, NulInNamesButNotInFreeText) {
  using nlohmann::json;
  // Giving the length keeps the NUL; built from a C string it would end at "a".
  const std::string nul("a\0b", 3);
  // A NUL counts under "path", in a key, or inside an array under an ordinary key.
  EXPECT_TRUE(jsonNamesHoldNul(json{{"path", nul}}));
  EXPECT_TRUE(jsonNamesHoldNul(json{{nul, "x"}}));
  EXPECT_TRUE(jsonNamesHoldNul(json{{"list", json::array({"ok", nul})}}));
  // A NUL under content, message, query, search or replace is free text and is not flagged.
  EXPECT_FALSE(jsonNamesHoldNul(json{{"path", "a"}, {"content", nul}, {"message", nul}, {"query", nul}}));
  EXPECT_FALSE(jsonNamesHoldNul(json{{"edits", json::array({{{"search", nul}, {"replace", nul}}})}}));
  // Numbers, booleans and null hold no names.
  EXPECT_FALSE(jsonNamesHoldNul(json::parse("[1, true, null]")));
}

TEST(ConfinementTest, NulCheckWalksValuesDeeperThanAnyStack) {
  using nlohmann::json;
  // Deeper than a recursive walk could go on a thread's stack (tens of bytes a level).
  constexpr std::size_t kDepth = 200'000;
  struct Case {
    std::string inner;
    bool holdsNul;
  };
  for (const Case& c : {Case{R"("\u0000")", true}, Case{R"({"path": "a\u0000"})", true},
                        Case{R"({"content": "a\u0000"})", false}, Case{R"("plain")", false}}) {
    SCOPED_TRACE(c.inner);
    // The inner text sits inside 200,000 nested arrays, so both the parse and the check must
    // handle that depth.
    json deep = json::parse(std::string(kDepth, '[') + c.inner + std::string(kDepth, ']'));
    EXPECT_EQ(jsonNamesHoldNul(deep), c.holdsNul);
    // Moved, never copied: the library copies a value recursively.
    json wide = json::array();
    for (int i = 0; i < 1000; ++i) wide.push_back(json{{"name", "x"}});
    wide.push_back(std::move(deep));
    // The deep value ends a 1,001-element array under "list", so the verdict must come from its
    // last, deepest element.
    json holder = json::object();
    holder["list"] = std::move(wide);
    EXPECT_EQ(jsonNamesHoldNul(holder), c.holdsNul);
  }
}

class ConfinedFolderTest : public test::TempDirTest, public ::testing::WithParamInterface<bool> {
 protected:
  // true runs the kernel's resolution, false the walk.
  void SetUp() override { ConfinedFolder::useKernelResolution(GetParam()); }
  void TearDown() override { ConfinedFolder::useKernelResolution(true); }
};

TEST_P(ConfinedFolderTest, LinksInsideAreFollowedAndNothingLeadsOut) {
  tmp.write("ws/sub/file.txt", "inside");
  tmp.write("outside/secret.txt", "secret");
  // rel_link and abs_link_in stay inside; abs_link_out and rel_link_out lead out; proc_link leads
  // out through /proc/self/root, which names the root folder again.
  fs::create_symlink("sub/file.txt", tmp.file("ws/rel_link"));
  fs::create_symlink(tmp.file("ws/sub"), tmp.file("ws/abs_link_in"));
  fs::create_symlink(tmp.file("outside"), tmp.file("ws/abs_link_out"));
  fs::create_symlink("../outside", tmp.file("ws/rel_link_out"));
  fs::create_symlink("/proc/self/root" + tmp.file("outside"), tmp.file("ws/proc_link"));
  const ConfinedFolder ws(tmp.file("ws"));
  ASSERT_TRUE(ws.valid());
  struct Case {
    std::string name;
    int error;  // 0: opens
  };
  // Every escape fails with EXDEV and a missing file with ENOENT; an absolute name inside the
  // folder is accepted.
  const std::vector<Case> cases{
      {"sub/file.txt", 0},
      {"rel_link", 0},
      {"abs_link_in/file.txt", 0},
      {"sub/../sub/file.txt", 0},
      {tmp.file("ws/sub/file.txt"), 0},
      {"../outside/secret.txt", EXDEV},
      {"abs_link_out/secret.txt", EXDEV},
      {"rel_link_out/secret.txt", EXDEV},
      {"proc_link/secret.txt", EXDEV},
      {tmp.file("outside/secret.txt"), EXDEV},
      {"sub/nothing", ENOENT},
  };
  for (const Case& c : cases) {
    // Clearing errno keeps a stale value from matching the expected error.
    errno = 0;
    const UniqueFd fd = ws.open(c.name, O_RDONLY);
    EXPECT_EQ(static_cast<bool>(fd), c.error == 0) << c.name;
    if (c.error != 0) {
      EXPECT_EQ(errno, c.error) << c.name;
    } else if (fd) {
      EXPECT_EQ(readFdToEnd(fd.get()).value_or(""), "inside") << c.name;
      // Its path is that of what it leads to, however it was named.
      const OpenedBeneath opened = ws.openWithPath(c.name, O_RDONLY);
      EXPECT_TRUE(opened.fd) << c.name;
      EXPECT_EQ(opened.path, "sub/file.txt") << c.name;
    }
  }
  // The empty name is the folder itself, "."; a link to sub followed by a slash reports "sub".
  EXPECT_EQ(ws.openWithPath("", O_RDONLY | O_DIRECTORY).path, ".");
  EXPECT_EQ(ws.openWithPath("abs_link_in/", O_RDONLY | O_DIRECTORY).path, "sub");
}

TEST_P(ConfinedFolderTest, LocateMakesFoldersOnlyForNamesThatStayInside) {
  fs::create_directories(tmp.file("ws"));
  const ConfinedFolder ws(tmp.file("ws"));
  // The escaping name fails as a whole, so the "new" folder on its way is never made.
  EXPECT_FALSE(ws.locate("new/../../escape/x", FinalLink::Follow, MissingFolders::Create));
  EXPECT_EQ(errno, EXDEV);
  EXPECT_FALSE(fs::exists(tmp.file("ws/new")));
  const auto entry = ws.locate("made/deeper/x", FinalLink::Follow, MissingFolders::Create);
  ASSERT_TRUE(entry);
  // locate gives the final name, separate from the descriptor of its parent folder.
  EXPECT_EQ(entry->name, "x");
  EXPECT_TRUE(fs::is_directory(tmp.file("ws/made/deeper")));
}

// Counts the entries in /proc/self/fd, the descriptors this process has open.
std::size_t openDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Makes `depth` nested folders named "d" below `top`, holding one descriptor at a time.
void makeNestedFolders(const std::string& top, int depth) {
  fs::create_directories(top);
  // Each O_PATH descriptor replaces the last, so building 1,500 levels never holds more than one.
  UniqueFd current(::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < depth && current; ++i) {
    ::mkdirat(current.get(), "d", 0755);
    current.reset(::openat(current.get(), "d", O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  // A failed mkdirat or openat at any level leaves current empty and stops the loop.
  ASSERT_TRUE(current);
}

// For example, nestedName(3, "x") gives "d/d/d/x".
std::string nestedName(int depth, const std::string& last) {
  std::string name;
  for (int i = 0; i < depth; ++i) name += "d/";
  return name + last;
}

// A name through 1,500 folders is resolved with a few descriptors, "..", links and
// missing folders included, under a limit far below its depth; one deeper than the
// bound fails as too deep before anything is made.
TEST_P(ConfinedFolderTest, DeepNamesHoldAFewDescriptorsAndTheDepthIsBounded) {
  constexpr int kDepth = 1500;
  makeNestedFolders(tmp.file("ws"), kDepth);
  // kDepth - 1 "d/" segments plus "d" make the link point at the deepest folder.
  fs::create_symlink(nestedName(kDepth - 1, "") + "d", tmp.file("ws/deep_link"));
  const ConfinedFolder ws(tmp.file("ws"));
  ASSERT_TRUE(ws.valid());

  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &previous), 0);
  rlimit lowered = previous;
  // Only 16 descriptors are free, so a resolution holding one per level (1,500) would run out.
  lowered.rlim_cur = openDescriptors() + 16;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const auto made =
      ws.locate(nestedName(kDepth, "new/made/f.txt"), FinalLink::Follow, MissingFolders::Create);
  // errno is saved now because the later calls may overwrite it.
  const int madeError = errno;
  // Two ".." after kDepth folders end at depth kDepth - 2, checked by inode below.
  const auto up = ws.locate(nestedName(kDepth, "../../g.txt"), FinalLink::Follow, MissingFolders::Fail);
  // ".." applies after the link is resolved, so from depth kDepth it also reaches depth kDepth -
  // 2.
  const auto linked = ws.locate("deep_link/../../h.txt", FinalLink::Follow, MissingFolders::Fail);
  ::setrlimit(RLIMIT_NOFILE, &previous);

  ASSERT_TRUE(made) << std::strerror(madeError);
  EXPECT_EQ(made->name, "f.txt");
  EXPECT_TRUE(fs::is_directory(tmp.file("ws/" + nestedName(kDepth, "new/made"))));
  ASSERT_TRUE(up);
  EXPECT_EQ(up->name, "g.txt");
  struct stat expected {
  }, found{};
  ASSERT_EQ(::stat(tmp.file("ws/" + nestedName(kDepth - 2, "")).c_str(), &expected), 0);
  ASSERT_EQ(::fstat(up->dir.get(), &found), 0);
  EXPECT_EQ(found.st_ino, expected.st_ino);
  ASSERT_TRUE(linked);
  ASSERT_EQ(::fstat(linked->dir.get(), &found), 0);
  EXPECT_EQ(found.st_ino, expected.st_ino);

  std::string tooDeep;
  // The loop runs kMaxConfinedDepth + 1 times, one folder past the bound, and nothing named "e"
  // may be made.
  for (std::size_t i = 0; i <= kMaxConfinedDepth; ++i) tooDeep += "e/";
  EXPECT_FALSE(ws.locate(tooDeep + "f.txt", FinalLink::Follow, MissingFolders::Create));
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_FALSE(fs::exists(tmp.file("ws/e")));
  EXPECT_NE(confinementErrorText(ENAMETOOLONG).find("too deep"), std::string::npos);
}

// Bool() runs each ConfinedFolderTest once with false and once with true.
INSTANTIATE_TEST_SUITE_P(KernelAndWalk, ConfinedFolderTest, ::testing::Bool());

// The process's own folder is refused however it is named (its number, "self",
// "thread-self", a thread's number); another process's and the system's files are not.
TEST(ConfinementTest, OwnProcessFilesAreKnownByTheirProcess) {
  // A second, parked thread gives a thread id that is not the process id.
  const test::ParkedThread parked;
  const std::string pid = std::to_string(::getpid());
  const std::string tid = parked.id();
  struct Case {
    std::string path;
    bool own;
  };
  // The process's own folder counts whether named by its number, self, thread-self, a thread's
  // number or a task path; the parent's files and system files do not.
  const std::vector<Case> cases{
      {"/proc/self/environ", true},
      {"/proc/" + pid + "/environ", true},
      {"/proc/thread-self/environ", true},
      {"/proc/" + tid + "/status", true},
      {"/proc/" + pid + "/task/" + tid + "/environ", true},
      {"/proc/self", true},
      {"/proc/" + std::to_string(::getppid()) + "/status", false},
      {"/proc/meminfo", false},
      {"/proc", false},
      {"/", false},
  };
  for (const Case& c : cases) {
    const UniqueFd fd(::open(c.path.c_str(), O_RDONLY | O_CLOEXEC));
    // A path that cannot be opened is reported and skipped rather than checked.
    if (!fd) {
      ADD_FAILURE() << "cannot open " << c.path;
      continue;
    }
    EXPECT_EQ(isOwnProcessFile(fd.get()), c.own) << c.path;
  }
}

// /proc files commonly report a size of zero, so reading only the stated size would return
// nothing.
TEST(FileIoReadTest, ReadsToTheEndNotToTheStatusSize) {
  const UniqueFd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  const auto content = readFdToEnd(fd.get(), 1 << 20);
  ASSERT_TRUE(content);
  EXPECT_NE(content->find("Pid:"), std::string::npos);
  const UniqueFd again(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  // A limit of 4 cuts the read to exactly four bytes.
  EXPECT_EQ(readFdToEnd(again.get(), 4).value_or("").size(), 4u);
}

}  // namespace
}  // namespace deze
