// The kept listing of the program's own folders: taken once while nothing changes, and
// taken anew as soon as a file or folder comes into them, however it comes.

#include "guard/StateFolderFiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/TempDir.h"

namespace deze {
namespace {

namespace fs = std::filesystem;

class StateFolderFilesTest : public test::TempDirTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    setStateFolderWatches(GetParam());
    tmp.write("state/sessions/one/session.json", "{}");
    tmp.write("state/config.json", "{}");
    tmp.write("outside/loose.txt", "x");
    folders = {fs::path(tmp.file("state")), fs::path(tmp.file("missing"))};
    settle();
  }

  // Puts every folder's times a minute back, as if nothing had changed there lately.
  void settle() {
    const timespec times[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
    for (const auto& entry : fs::recursive_directory_iterator(tmp.path()))
      if (entry.is_directory()) ::utimensat(AT_FDCWD, entry.path().c_str(), times, 0);
    ::utimensat(AT_FDCWD, tmp.path().c_str(), times, 0);
  }

  static std::pair<dev_t, ino_t> keyOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return {info.st_dev, info.st_ino};
  }

  bool listed(const std::string& path) { return stateFolderFiles(folders)->count(keyOf(path)) == 1; }

  void TearDown() override { setStateFolderWatches(true); }

  std::vector<fs::path> folders;
};

// Watched, and looked at by the folders' stamps alone.
INSTANTIATE_TEST_SUITE_P(Checks, StateFolderFilesTest, ::testing::Bool());

TEST_P(StateFolderFilesTest, TheListingIsKeptWhileNothingChanges) {
  EXPECT_TRUE(listed(tmp.file("state/sessions/one/session.json")));
  const std::size_t taken = stateFolderListingsTaken();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(listed(tmp.file("state/config.json")));
  EXPECT_FALSE(listed(tmp.file("outside/loose.txt")));
  EXPECT_EQ(stateFolderListingsTaken(), taken);
}

TEST_P(StateFolderFilesTest, EveryWayIntoTheFoldersIsSeenAtTheNextLook) {
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* nowListed;
  };
  const Case cases[] = {
      {"a new file deep down", [&] { tmp.write("state/sessions/one/memory.jsonl", "m"); },
       "state/sessions/one/memory.jsonl"},
      {"a second name of an outside file",
       [&] { ASSERT_EQ(::link(tmp.file("outside/loose.txt").c_str(), tmp.file("state/linked").c_str()), 0); },
       "outside/loose.txt"},
      {"a folder moved in whole",
       [&] {
         tmp.write("outside/moved/inner.txt", "i");
         fs::rename(tmp.file("outside/moved"), tmp.file("state/sessions/moved"));
       },
       "state/sessions/moved/inner.txt"},
      {"a folder that was missing", [&] { tmp.write("missing/new.txt", "n"); }, "missing/new.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(listed(tmp.file("state/config.json")));
    c.change();
    // Even within the same tick of the file system's clock.
    EXPECT_TRUE(listed(tmp.file(c.nowListed)));
    settle();
  }
}

TEST_P(StateFolderFilesTest, AChangeTakesTheListingOnceMore) {
  ASSERT_TRUE(listed(tmp.file("state/config.json")));
  tmp.write("state/sessions/two/session.json", "{}");
  const std::size_t taken = stateFolderListingsTaken();
  EXPECT_TRUE(listed(tmp.file("state/sessions/two/session.json")));
  EXPECT_TRUE(listed(tmp.file("state/sessions/two/session.json")));
  // Watched, the change is known to be over; by stamps, a folder changed within the
  // last second may not show its next change yet, so it is listed again.
  EXPECT_EQ(stateFolderListingsTaken(), taken + (GetParam() ? 1 : 2));
}

}  // namespace
}  // namespace deze
