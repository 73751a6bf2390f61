// The directory walk of glob_files and the in-process search: however deep the tree,
// it holds one directory open at a time.

#include "executor/FileWalk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/UniqueFd.h"
#include "support/TempDir.h"

namespace deze {
namespace {

namespace fs = std::filesystem;

TEST(FileWalkTest, ADeepTreeIsWalkedWithAFewDescriptors) {
  test::TempDir tmp;
  constexpr int kDepth = 200;
  fs::create_directories(tmp.file("root"));
  {
    UniqueFd current(::open(tmp.file("root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < kDepth && current; ++i) {
      ::mkdirat(current.get(), "d", 0755);
      current.reset(::openat(current.get(), "d", O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    ASSERT_TRUE(current);
    UniqueFd file(::openat(current.get(), "deep.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(file);
  }
  std::size_t open = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++open;
  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &previous), 0);
  rlimit lowered = previous;
  lowered.rlim_cur = open + 16;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<std::string> found;
  walkFiles(tmp.file("root"), WalkOptions{}, [&](const WalkedFile& file) {
    found.push_back(file.name);
    return WalkStep::Continue;
  });
  ::setrlimit(RLIMIT_NOFILE, &previous);
  EXPECT_EQ(found, std::vector<std::string>{"deep.txt"});
}

}  // namespace
}  // namespace deze
