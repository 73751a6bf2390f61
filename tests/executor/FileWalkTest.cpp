// The directory walk of glob_files and the in-process search: however deep the tree,
// it holds one directory open at a time, and folders that change under it end only
// their own branch.

#include "executor/FileWalk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "executor/ToolExecutor.h"
#include "files/UniqueFd.h"
#include "guard/StateFolderGuard.h"
#include "support/IsolatedHome.h"
#include "support/TempDir.h"

namespace deze {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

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

// A workspace process changes folders while glob_files walks: `top/a` and `top/a2` each
// hold a link to one folder outside, so stepping back out of that folder goes along the
// names from the root, and the swap makes a folder of that way another one. The seam of
// the folder guard (called around every link the walk follows) makes the change at a
// chosen moment. The walk never crashes, never steps above its root (`secret.txt` lies
// beside it; a link made by the swap may still lead there, as links do), and answers what
// it found: the root's own file always, the untouched branch whenever `top` itself stayed.
class WalkSwapTest : public test::TempDirTest {
 protected:
  void SetUp() override { build(); }
  void TearDown() override { StateFolderGuard::setResolveHook(nullptr); }

  // The tree as it was before any swap.
  void rebuild() {
    for (const char* name : {"ws", "outside", "other", "moved", "secret.txt"}) fs::remove_all(tmp.file(name));
    build();
  }
  void build() {
    tmp.write("outside/x.txt", "x");
    tmp.write("other/o.txt", "o");
    tmp.write("secret.txt", "beside the root");
    tmp.write("ws/w.txt", "w");
    tmp.write("ws/top/a/a.txt", "a");
    tmp.write("ws/top/a2/a2.txt", "a2");
    tmp.write("ws/top/keep/k.txt", "k");
    fs::create_directories(tmp.file("moved"));
    fs::create_directory_symlink(tmp.file("outside"), tmp.file("ws/top/a/ln"));
    fs::create_directory_symlink(tmp.file("outside"), tmp.file("ws/top/a2/ln"));
  }

  static void exchange(const std::string& one, const std::string& other) {
    ASSERT_EQ(::renameat2(AT_FDCWD, one.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE), 0)
        << std::strerror(errno);
  }

  test::IsolatedHome env{tmp.file("home")};
};

TEST_F(WalkSwapTest, FoldersChangedUnderTheWalkEndOnlyTheirBranch) {
  const std::string ws = tmp.file("ws");
  struct Swap {
    const char* label;
    std::function<void()> make;
    bool topStays;
  };
  const std::vector<Swap> swaps = {
      {"a and a2 exchanged", [&] { exchange(ws + "/top/a", ws + "/top/a2"); }, true},
      {"a moved out of the walk", [&] { fs::rename(ws + "/top/a", tmp.file("moved/a")); }, true},
      {"a replaced by a link above the root",
       [&] {
         fs::rename(ws + "/top/a", tmp.file("moved/a"));
         fs::create_directory_symlink(tmp.path(), ws + "/top/a");
       },
       true},
      {"a removed", [&] { fs::remove_all(ws + "/top/a"); }, true},
      {"top exchanged with a folder outside", [&] { exchange(ws + "/top", tmp.file("other")); }, false},
  };
  for (const auto seam : {StateFolderGuard::Seam::BeforeWalk, StateFolderGuard::Seam::AfterWalk}) {
    for (int nth = 1; nth <= 3; ++nth) {
      for (const Swap& swap : swaps) {
        SCOPED_TRACE(std::string(swap.label) +
                     (seam == StateFolderGuard::Seam::BeforeWalk ? ", before" : ", after") + " walk " +
                     std::to_string(nth) + " of a link");
        rebuild();
        int seen = 0;
        bool swapped = false;
        StateFolderGuard::setResolveHook([&](StateFolderGuard::Seam at, const std::string&) {
          if (at != seam || swapped || ++seen < nth) return;
          swapped = true;
          swap.make();
        });
        ToolExecutor executor(ws, Mode::Question, nullptr);
        const json answer = json::parse(executor.execute("glob_files", R"({"pattern":"*.txt"})"));
        StateFolderGuard::setResolveHook(nullptr);
        ASSERT_TRUE(answer.contains("matches")) << answer;
        std::vector<std::string> found;
        for (const auto& match : answer["matches"]) found.push_back(match.get<std::string>());
        // A walk standing above its root (or above `top`) while it takes that for the
        // folder it left would show the file beside the root under the root's name.
        for (const std::string& match : found) {
          EXPECT_TRUE(match.starts_with(ws + "/")) << match;
          EXPECT_NE(match, ws + "/secret.txt") << "stepped above the root";
          EXPECT_NE(match, ws + "/top/secret.txt") << "stepped above top";
        }
        const auto has = [&](const std::string& path) {
          return std::find(found.begin(), found.end(), path) != found.end();
        };
        EXPECT_TRUE(has(ws + "/w.txt")) << answer;
        if (swap.topStays || !swapped) {
          EXPECT_TRUE(has(ws + "/top/keep/k.txt")) << answer;
        }
        if (nth == 1) {
          EXPECT_TRUE(swapped) << "the seam was never reached";
        }
      }
    }
  }
}

// The process file system changes all the time: the folder of a process that ends
// vanishes while it is walked. Here one child ends just as the walk reached its threads
// (links are left out, so the walk stays on /proc); the walk goes on with the rest of
// /proc, the other child's folder included, and ends.
TEST(FileWalkTest, AProcessEndingWhileItsFolderIsWalkedEndsOnlyThatBranch) {
  const auto startChild = [] {
    const pid_t child = ::fork();
    if (child == 0) {
      ::pause();
      ::_exit(0);
    }
    return child;
  };
  const pid_t ending = startChild();
  const pid_t staying = startChild();
  ASSERT_GT(ending, 0);
  ASSERT_GT(staying, 0);
  const std::string endingFolder = "/proc/" + std::to_string(ending) + "/";
  const std::string stayingFolder = "/proc/" + std::to_string(staying) + "/";
  WalkOptions options;
  options.followLink = [](int, const std::string&) -> std::optional<LinkTarget> { return std::nullopt; };
  bool ended = false;
  std::size_t inStaying = 0;
  walkFiles("/proc", options, [&](const WalkedFile& file) {
    const std::string path = file.path.string();
    if (path.starts_with(stayingFolder)) ++inStaying;
    if (!ended && path.starts_with(endingFolder) && path.find("/task/") != std::string::npos) {
      ended = true;
      ::kill(ending, SIGKILL);
      ::waitpid(ending, nullptr, 0);
    }
    return WalkStep::Continue;
  });
  for (const pid_t child : {ended ? pid_t{0} : ending, staying}) {
    if (child <= 0) continue;  // reaped already: its number may be another's by now
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  EXPECT_TRUE(ended) << "the walk never reached the threads of " << endingFolder;
  EXPECT_GT(inStaying, 0u) << "the walk ended with the folder that vanished";
}

}  // namespace
}  // namespace deze
