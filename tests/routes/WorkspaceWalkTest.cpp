// The listing and the tree of the files view against a workspace that another process
// changes while they run (a folder swapped for a link to the outside), that holds
// links in loops, that is very deep, or that is the whole file system.

#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "StatusTestServer.h"
#include "core/Confinement.h"
#include "routes/WorkspaceWalk.h"
#include "support/ParkedThread.h"

namespace deze::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A piece of every name outside the workspace: no answer may hold it.
constexpr const char* kOutsideName = "OUTSIDE-NAME";

class WorkspaceWalkTest : public WebServerTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { ConfinedFolder::useKernelResolution(GetParam()); }
  void TearDown() override { ConfinedFolder::useKernelResolution(true); }
};

// Every node of a tree answer, depth first.
void eachNode(const json& nodes, const std::function<void(const json&)>& visit) {
  for (const json& node : nodes) {
    visit(node);
    if (node.contains("children")) eachNode(node["children"], visit);
  }
}

std::size_t nodeCount(const json& tree) {
  std::size_t count = 0;
  eachNode(tree, [&](const json&) { ++count; });
  return count;
}

TEST_P(WorkspaceWalkTest, ASwappedFolderNeverShowsTheOutsideInListOrTree) {
  tmp.write(std::string("outside/") + kOutsideName + ".txt", "outside");
  tmp.write(std::string("outside/") + kOutsideName + "-folder/" + kOutsideName + "-inner.txt", "outside");
  tmp.write("ws/race/inside.txt", "inside");
  tmp.write("ws/race/nested/inside.txt", "inside");
  fs::create_symlink(tmp.file("outside"), tmp.file("ws/race_link"));
  start();

  // `race` and `race_link` trade places as fast as the system allows.
  std::atomic<bool> running{true};
  std::thread swapper([&] {
    const std::string a = tmp.file("ws/race"), b = tmp.file("ws/race_link");
    while (running) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  int listed = 0, walked = 0, outsideSeen = 0;
  std::string leak;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (int i = 0; i < 3000 && std::chrono::steady_clock::now() < until; ++i) {
    for (const char* dir : {"race", "race_link", "race/nested"}) {
      const Answer list = get("/api/files/list?dir=" + std::string(dir));
      listed += list.status == 200 && list.body.find("inside.txt") != std::string::npos;
      if (list.body.find(kOutsideName) != std::string::npos) ++outsideSeen, leak = list.body;
    }
    const Answer tree = get("/api/files/tree");
    walked += tree.status == 200 && tree.body.find("inside.txt") != std::string::npos;
    if (tree.body.find(kOutsideName) != std::string::npos) ++outsideSeen, leak = tree.body;
  }
  running = false;
  swapper.join();
  EXPECT_EQ(outsideSeen, 0) << leak;
  // The race was real: the inside folder was listed and walked now and then.
  EXPECT_GT(listed, 0);
  EXPECT_GT(walked, 0);
}

// Folders that all link to each other: each folder is walked once, whatever links
// lead to it, and a link into a folder the tree does not show otherwise (a hidden
// one) is still followed, once.
TEST_P(WorkspaceWalkTest, LinkedFoldersAreWalkedOnceEach) {
  constexpr int kFolders = 11;
  for (const std::string top : {"ring", ".hidden"}) {
    for (int i = 0; i < kFolders; ++i) {
      const std::string folder = "ws/" + top + "/f" + std::to_string(i);
      tmp.write(folder + "/file.txt", "x");
      for (int j = 0; j < kFolders; ++j)
        fs::create_symlink("../f" + std::to_string(j), tmp.file(folder + "/l" + std::to_string(j)));
    }
  }
  fs::create_symlink(".hidden/f0", tmp.file("ws/into_hidden"));
  const Answer answer = get("/api/files/tree");
  ASSERT_EQ(answer.status, 200);
  EXPECT_LT(answer.body.size(), 200'000u);
  const json tree = answer.json();
  EXPECT_FALSE(tree.contains("truncated"));

  // Every folder of the hidden ring shows its entries exactly once, the ring's own
  // folders not through links at all.
  std::map<std::string, int> walkedAs;
  eachNode(tree["tree"], [&](const json& node) {
    if (node["type"] == "dir" && !node["children"].empty()) ++walkedAs[node["path"].get<std::string>()];
  });
  for (int i = 0; i < kFolders; ++i) {
    EXPECT_EQ(walkedAs["ring/f" + std::to_string(i)], 1) << i;
    EXPECT_EQ(walkedAs[".hidden/f" + std::to_string(i)], 1) << i;
  }
  const json* intoHidden = nullptr;
  for (const json& node : tree["tree"])
    if (node["name"] == "into_hidden") intoHidden = &node;
  ASSERT_NE(intoHidden, nullptr);
  EXPECT_EQ((*intoHidden)["path"], ".hidden/f0");
  EXPECT_FALSE((*intoHidden)["children"].empty());
}

// A write through 1,500 existing folders works with a descriptor limit far below that
// depth, and so do reading it back and listing the deepest folder; one deeper than the
// bound fails with a depth error and makes nothing.
TEST_P(WorkspaceWalkTest, DeepPathsWorkWithFewDescriptorsAndTooDeepOnesFailClearly) {
  constexpr int kDepth = 1500;
  std::string deep;
  for (int i = 0; i < kDepth; ++i) deep += "d/";
  {
    UniqueFd current(::open(workspace().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < kDepth && current; ++i) {
      ::mkdirat(current.get(), "d", 0755);
      current.reset(::openat(current.get(), "d", O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    ASSERT_TRUE(current);
  }
  start();
  std::size_t open = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++open;
  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &previous), 0);
  rlimit lowered = previous;
  lowered.rlim_cur = open + 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const Answer written = post("/api/files/write", json{{"path", deep + "f.txt"}, {"content", "deep"}}.dump());
  const Answer read = get("/api/files/read", {{"path", deep + "f.txt"}});
  const Answer listed = get("/api/files/list", {{"dir", deep}});
  ::setrlimit(RLIMIT_NOFILE, &previous);
  EXPECT_EQ(written.status, 200) << written.body;
  EXPECT_EQ(read.json()["content"], "deep") << read.body;
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.json()["entries"][0]["path"], deep + "f.txt");

  std::string tooDeep;
  for (std::size_t i = 0; i <= kMaxConfinedDepth; ++i) tooDeep += "e/";
  const Answer refused = post("/api/files/write", json{{"path", tooDeep + "f.txt"}, {"content", "x"}}.dump());
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.json()["error"], "write failed: " + confinementErrorText(ENAMETOOLONG));
  EXPECT_FALSE(fs::exists(workspace() + "/e"));
}

INSTANTIATE_TEST_SUITE_P(KernelAndWalk, WorkspaceWalkTest, ::testing::Bool());

// A tree larger than its bound is cut and says so; the answer stays whole JSON.
TEST(WorkspaceTreeBoundTest, ACutTreeIsMarked) {
  TempDir tmp;
  for (int i = 0; i < 20; ++i) tmp.write("ws/sub/file" + std::to_string(i) + ".txt", "x");
  const ConfinedFolder workspace(tmp.file("ws"));
  ASSERT_TRUE(workspace.valid());
  struct Case {
    TreeLimits limits;
    bool cut;
    std::size_t maxNodes;
  };
  const Case cases[] = {
      {TreeLimits{}, false, 21},
      {TreeLimits{5, 1u << 20}, true, 5},
      {TreeLimits{1000, 300}, true, 21},
  };
  for (const Case& c : cases) {
    const json answer = json::parse(workspaceTreeJson(workspace, c.limits), nullptr, false);
    ASSERT_TRUE(answer.is_object()) << c.limits.maxEntries;
    EXPECT_EQ(answer.value("truncated", false), c.cut) << c.limits.maxEntries;
    EXPECT_LE(nodeCount(answer["tree"]), c.maxNodes) << c.limits.maxEntries;
    EXPECT_EQ(answer["workspace"], workspace.path().string());
  }
}

// With the workspace at the root of the file system, the server's own process files
// (which hold its environment and with it the keys) are refused however they are
// named; the system's files are served.
TEST_F(WebServerTest, OwnProcessFilesAreRefusedWithTheWorkspaceAtTheRoot) {
  start([](ServeConfig& config) { config.workspace = "/"; });
  const ParkedThread parked;
  const std::string pid = std::to_string(::getpid());
  const std::string tid = parked.id();
  const std::vector<std::string> paths{"proc/self/environ",        "/proc/self/environ",
                                       "proc/" + pid + "/environ", "proc/thread-self/environ",
                                       "proc/" + tid + "/environ", "proc/self/task/" + tid + "/environ",
                                       "proc/self/cmdline"};
  for (const std::string& path : paths) {
    const Answer answer = get("/api/files/read", {{"path", path}});
    EXPECT_EQ(answer.status, 403) << path << ": " << answer.body;
    EXPECT_EQ(answer.json(), json({{"error", "path outside workspace"}})) << path;
  }
  EXPECT_EQ(post("/api/files/write", R"({"path":"proc/self/comm","content":"x"})").status, 403);
  EXPECT_EQ(get("/api/files/read", {{"path", "proc/meminfo"}}).status, 200);
}

}  // namespace
}  // namespace deze::test
