// The listing and the tree of the files view against a workspace that another process
// changes while they run (a folder swapped for a link to the outside or inside), that
// holds links in loops, that is very deep, that holds more entries than an answer
// shows, or that is the whole file system.

#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "StatusTestServer.h"
#include "guard/Confinement.h"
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
  void TearDown() override {
    ConfinedFolder::useKernelResolution(true);
    // Folders deeper than a path can spell are beyond the temporary folder's own
    // removal; the system's rm walks them by descriptor.
    if (std::system(("rm -rf '" + workspace() + "'").c_str()) != 0) ADD_FAILURE() << "could not remove";
  }
};

// Makes `depth` nested folders named `name` below `top` (which exists), holding one
// descriptor at a time; the deepest one, open.
UniqueFd makeNestedFolders(const std::string& top, int depth, const std::string& name = "d") {
  UniqueFd current(::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < depth && current; ++i) {
    ::mkdirat(current.get(), name.c_str(), 0755);
    current.reset(::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  return current;
}

std::string repeated(const std::string& part, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += part;
  return text;
}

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
  const std::string deep = repeated("d/", kDepth);
  ASSERT_TRUE(makeNestedFolders(workspace(), kDepth));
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

  const std::string tooDeep = repeated("e/", static_cast<int>(kMaxConfinedDepth) + 1);
  const Answer refused = post("/api/files/write", json{{"path", tooDeep + "f.txt"}, {"content", "x"}}.dump());
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.json()["error"], "write failed: " + confinementErrorText(ENAMETOOLONG));
  EXPECT_FALSE(fs::exists(workspace() + "/e"));
}

// Paths longer than the system spells at once: each is written, read back and listed
// with its whole path (never a shorter one that names another file, such as the
// top-level f.txt beside them), or refused alike by all three routes with the depth
// error. The too-deep path is short to send: links lead it through 4,200 folders.
TEST_P(WorkspaceWalkTest, PathsBeyondTheSystemsLengthAreServedWholeOrRefusedAlike) {
  tmp.write("ws/f.txt", "top level");
  const std::string longName(250, 'n');
  ASSERT_TRUE(makeNestedFolders(workspace(), 2100));
  ASSERT_TRUE(makeNestedFolders(workspace(), 17, longName));
  // e/ 4,200 deep with f.txt at the bottom, and links at levels 0, 2,000 and 4,000
  // leading 2,000, 2,000 and 200 levels down.
  {
    const UniqueFd deepest = makeNestedFolders(workspace(), 4200, "e");
    ASSERT_TRUE(deepest);
    ASSERT_TRUE(UniqueFd(::openat(deepest.get(), "f.txt", O_CREAT | O_WRONLY | O_CLOEXEC, 0644)));
    UniqueFd level(::open(workspace().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (const auto& [name, down] :
         std::vector<std::pair<std::string, int>>{{"a", 2000}, {"b", 2000}, {"c", 200}}) {
      std::string target = repeated("e/", down);
      target.pop_back();
      ASSERT_EQ(::symlinkat(target.c_str(), level.get(), name.c_str()), 0) << name;
      level.reset(::openat(level.get(), target.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(level) << name;
    }
  }
  start();
  struct Case {
    std::string label;
    std::string folder;  // as written, read and listed
    std::string canonical;
    std::string refusal;  // "": served
  };
  const std::string tooDeep = confinementErrorText(ENAMETOOLONG);
  const std::vector<Case> cases{
      {"2,100 folders", repeated("d/", 2100), repeated("d/", 2100), ""},
      {"17 names of 250 bytes", repeated(longName + "/", 17), repeated(longName + "/", 17), ""},
      {"4,200 folders through links", "a/b/c/", "", tooDeep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string file = c.folder + "f.txt";
    const Answer written = post("/api/files/write", json{{"path", file}, {"content", c.label}}.dump());
    // Sent as it is: every character of these paths may stand in a query.
    const Answer read = get("/api/files/read?path=" + file);
    const Answer listed = get("/api/files/list?dir=" + c.folder);
    if (!c.refusal.empty()) {
      EXPECT_EQ(written.status, 500);
      EXPECT_EQ(written.json()["error"], "write failed: " + c.refusal);
      EXPECT_EQ(read.status, 500);
      EXPECT_EQ(read.json()["error"], "read failed: " + c.refusal);
      EXPECT_EQ(listed.status, 500);
      EXPECT_EQ(listed.json()["error"], "list failed: " + c.refusal);
      continue;
    }
    EXPECT_EQ(written.status, 200) << written.body;
    EXPECT_EQ(written.json()["path"], file);
    ASSERT_EQ(read.status, 200) << read.body.substr(0, 200);
    EXPECT_EQ(read.json()["content"], c.label);
    EXPECT_EQ(read.json()["path"], c.canonical + "f.txt");
    ASSERT_EQ(listed.status, 200) << listed.body.substr(0, 200);
    const json entries = listed.json()["entries"];
    ASSERT_EQ(entries.size(), 1u) << listed.body.substr(0, 200);
    EXPECT_EQ(entries[0]["path"], c.canonical + "f.txt");
    // The listed path leads back to the same file.
    EXPECT_EQ(get("/api/files/read?path=" + entries[0]["path"].get<std::string>()).json()["content"],
              c.label);
  }
  EXPECT_EQ(tmp.read("ws/f.txt"), "top level");
}

// A folder and a link to a folder inside trade places all the time: reading and listing
// through the name answers the one or the other, or "not found", never a server error.
TEST_P(WorkspaceWalkTest, ANameThatChangesKindWhileWalkedIsNeverAServerError) {
  tmp.write("ws/race/inside.txt", "folder");
  tmp.write("ws/real/inside.txt", "link");
  // Absolute, so the kernel's confinement hands the name to the component walk.
  fs::create_symlink(workspace() + "/real", tmp.file("ws/race_link"));
  start();
  std::atomic<bool> running{true};
  std::thread swapper([&] {
    const std::string a = tmp.file("ws/race"), b = tmp.file("ws/race_link");
    while (running) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  std::map<int, int> statuses;
  std::string serverError;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (int i = 0; i < 600 && std::chrono::steady_clock::now() < until; ++i) {
    for (const std::string name : {"race", "race_link"}) {
      for (const Answer& answer :
           {get("/api/files/read?path=" + name + "/inside.txt"), get("/api/files/list?dir=" + name)}) {
        ++statuses[answer.status];
        if (answer.status != 200 && answer.status != 404) serverError = answer.body;
      }
    }
  }
  running = false;
  swapper.join();
  EXPECT_EQ(serverError, "");
  EXPECT_GT(statuses[200], 0);
  for (const auto& [status, count] : statuses)
    EXPECT_TRUE(status == 200 || status == 404) << status << ": " << count;
}

INSTANTIATE_TEST_SUITE_P(KernelAndWalk, WorkspaceWalkTest, ::testing::Bool());

// A tree larger than its bound is cut and says so, holding as much as fits; the answer
// stays whole JSON.
TEST(WorkspaceAnswerBoundTest, ACutTreeIsFilledToItsBoundAndMarked) {
  TempDir tmp;
  for (int i = 0; i < 20; ++i) tmp.write("ws/sub/file" + std::to_string(i) + ".txt", "x");
  const ConfinedFolder workspace(tmp.file("ws"));
  ASSERT_TRUE(workspace.valid());
  struct Case {
    AnswerLimits limits;
    bool cut;
    std::size_t minNodes;  // a cut tree is filled up to its bound
    std::size_t maxNodes;
  };
  const Case cases[] = {
      {AnswerLimits{}, false, 21, 21},
      {AnswerLimits{5, 1u << 20}, true, 5, 5},
      {AnswerLimits{1000, 300}, true, 2, 21},
  };
  for (const Case& c : cases) {
    const json answer = json::parse(workspaceTreeJson(workspace, c.limits), nullptr, false);
    ASSERT_TRUE(answer.is_object()) << c.limits.maxEntries;
    EXPECT_EQ(answer.value("truncated", false), c.cut) << c.limits.maxEntries;
    EXPECT_GE(nodeCount(answer["tree"]), c.minNodes) << c.limits.maxEntries;
    EXPECT_LE(nodeCount(answer["tree"]), c.maxNodes) << c.limits.maxEntries;
    EXPECT_EQ(answer["workspace"], workspace.path().string());
  }
}

// A listing larger than its bound is cut and says so, and holds the first entries of
// the whole listing's order (folders first, then names), whatever order the folder
// gives them in.
TEST(WorkspaceAnswerBoundTest, ACutListingHoldsTheFirstEntriesAndIsMarked) {
  TempDir tmp;
  for (int i = 29; i >= 0; --i) tmp.write("ws/big/file" + std::to_string(100 + i) + ".txt", "x");
  for (const char* folder : {"zeta", "alpha", "Mid"}) fs::create_directories(tmp.file("ws/big/") + folder);
  const ConfinedFolder workspace(tmp.file("ws"));
  ASSERT_TRUE(workspace.valid());
  const auto listing = [&](const AnswerLimits& limits) {
    OpenedBeneath folder = workspace.openWithPath("big", O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(folder.path, "big");
    return json::parse(folderListingJson("big", workspace, std::move(folder), limits), nullptr, false);
  };
  const json whole = listing(AnswerLimits{});
  ASSERT_EQ(whole["entries"].size(), 33u);
  EXPECT_FALSE(whole.contains("truncated"));
  EXPECT_EQ(whole["entries"][0]["path"], "big/Mid");
  EXPECT_EQ(whole["entries"][3]["name"], "file100.txt");
  struct Case {
    AnswerLimits limits;
    std::size_t minEntries, maxEntries;
  };
  const Case cases[] = {
      {AnswerLimits{2, 1u << 20}, 2, 2},     // within the folders
      {AnswerLimits{5, 1u << 20}, 5, 5},     // folders and the first files
      {AnswerLimits{33, 1u << 20}, 33, 33},  // exactly all: not cut
      {AnswerLimits{1000, 400}, 1, 10},      // by bytes
      {AnswerLimits{0, 1u << 20}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.limits.maxEntries << " entries, " << c.limits.maxBytes << " bytes");
    const json cut = listing(c.limits);
    ASSERT_TRUE(cut.is_object());
    const json& entries = cut["entries"];
    EXPECT_GE(entries.size(), c.minEntries);
    EXPECT_LE(entries.size(), c.maxEntries);
    EXPECT_EQ(cut.value("truncated", false), entries.size() < 33u);
    for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i], whole["entries"][i]) << i;
    EXPECT_EQ(cut["workspace"], workspace.path().string());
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
