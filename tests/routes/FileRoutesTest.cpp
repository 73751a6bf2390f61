/*
 * Exercises the file routes (read, list, write and tree) of the test server against fixtures built
 * in a temporary folder. Each test lays out files, folders, symlinks, hard links or FIFOs under
 * tmp, calls the routes through get and post, and checks status codes, JSON bodies and what is
 * left on disk. Containment cases cover dot-segment escapes, absolute paths, links pointing out,
 * dangling links and a sibling folder whose name extends the workspace's. Other cases pin tree
 * depth and ordering, the read size limit, line counting, write failures and a missing workspace.
 * Some tests call start with a config hook before making requests.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "StatusTestServer.h"

namespace deze::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class FileRoutesTest : public WebServerTest {
 protected:
  // ws/ the workspace, with links to the inside and the outside; ws2/ a sibling whose
  // name continues the workspace's; outside/ a folder beside both.
  void buildContainmentFixture() {
    tmp.write("ws/inside.txt", "inside\n");
    fs::create_directories(tmp.file("ws/sub"));
    tmp.write("ws2/x", "sibling\n");
    tmp.write("outside/secret.txt", "secret\n");
    // Absolute link to a file outside; reading through it must be refused even though the link
    // itself sits inside ws.
    fs::create_symlink(tmp.file("outside/secret.txt"), tmp.file("ws/link_out"));
    // Relative target, so it resolves to ws/inside.txt and stays inside.
    fs::create_symlink("inside.txt", tmp.file("ws/link_in"));
    fs::create_symlink(tmp.file("outside"), tmp.file("ws/dir_link_out"));
    // The target does not exist, so reads see a missing file (404) while writes, which would
    // create it outside, are refused (403).
    fs::create_symlink(tmp.file("outside/none.txt"), tmp.file("ws/dangling_out"));
  }

  // Everything below `folder`, so a test can show that nothing was created there.
  static std::vector<std::string> contents(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) names.push_back(entry.path().string());
    // recursive_directory_iterator gives no fixed order, so sorting makes two snapshots comparable
    // with ==.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Keeps the server's order, so callers can compare it against an expected sequence.
  static std::vector<std::string> names(const json& nodes) {
    std::vector<std::string> listed;
    for (const json& node : nodes) listed.push_back(node["name"].get<std::string>());
    return listed;
  }

  // Returns a pointer into nodes, valid only while that json lives, or nullptr when no node has
  // the name.
  static const json* findNode(const json& nodes, const std::string& name) {
    for (const json& node : nodes)
      if (node["name"] == name) return &node;
    return nullptr;
  }
};

TEST_F(FileRoutesTest, ReadListAndWriteStayInsideTheWorkspace) {
  buildContainmentFixture();
  struct Case {
    std::string path;
    int status;
  };
  // "../ws2/x" shows that a shared name prefix with the workspace does not count as inside.
  // Missing paths give 404 even when absolute and outside ("/nosuch/file"), and existing outside
  // targets give 403.
  const std::vector<Case> reads{
      {"inside.txt", 200},
      {"link_in", 200},
      {"sub/../inside.txt", 200},
      {workspace() + "/inside.txt", 200},
      {"../ws2/x", 403},
      {"link_out", 403},
      {"dir_link_out/secret.txt", 403},
      {"../outside/secret.txt", 403},
      {tmp.file("outside/secret.txt"), 403},
      {"nosuchfile", 404},
      {"/nosuch/file", 404},
      {"dangling_out", 404},
  };
  for (const Case& c : reads) {
    const Answer answer = get("/api/files/read", {{"path", c.path}});
    EXPECT_EQ(answer.status, c.status) << "read " << c.path << ": " << answer.body;
    if (c.status == 403) {
      EXPECT_EQ(answer.json(), json({{"error", "path outside workspace"}}));
    }
    if (c.status == 200) {
      EXPECT_EQ(answer.json()["content"], "inside\n") << c.path;
    }
  }
  // The reported path is the resolved target relative to the workspace, not the link name.
  EXPECT_EQ(get("/api/files/read", {{"path", "link_in"}}).json()["path"], "inside.txt");

  // An empty dir means the workspace root; a regular file given as dir gives 404.
  const std::vector<Case> lists{
      {"", 200},       {"sub", 200},          {workspace() + "/sub", 200}, {"../ws2", 403},
      {"../", 403},    {"dir_link_out", 403}, {tmp.file("outside"), 403},  {"inside.txt", 404},
      {"nosuch", 404},
  };
  for (const Case& c : lists) {
    const Answer answer = get("/api/files/list", {{"dir", c.path}});
    EXPECT_EQ(answer.status, c.status) << "list " << c.path << ": " << answer.body;
  }

  // Snapshot taken so the writes below, including "dir_link_out/newdir/x.txt", can be shown to
  // create nothing under outside.
  const auto outsideBefore = contents(tmp.file("outside"));
  // The last two writes succeed: link_in is followed to inside.txt, and sub/new/deep.txt gets its
  // missing parents created.
  const std::vector<Case> writes{
      {"../ws2/new.txt", 403},
      {"../newdir/deeper/x.txt", 403},
      {"dir_link_out/x.txt", 403},
      {"dir_link_out/newdir/x.txt", 403},
      {"link_out", 403},
      {"dangling_out", 403},
      {tmp.file("outside/secret.txt"), 403},
      {"sub/../../outside/secret.txt", 403},
      {"link_in", 200},
      {"sub/new/deep.txt", 200},
  };
  for (const Case& c : writes) {
    const Answer answer = post("/api/files/write", json{{"path", c.path}, {"content", "written"}}.dump());
    EXPECT_EQ(answer.status, c.status) << "write " << c.path << ": " << answer.body;
  }
  EXPECT_EQ(contents(tmp.file("outside")), outsideBefore);
  EXPECT_EQ(tmp.read("outside/secret.txt"), "secret\n");
  // "../newdir/deeper/x.txt" would leave this folder behind if parent folders were made before the
  // refusal.
  EXPECT_FALSE(fs::exists(tmp.file("newdir")));
  EXPECT_FALSE(fs::exists(tmp.file("ws2/new.txt")));
  // Writing through the link replaced its target's contents, not the link itself.
  EXPECT_TRUE(fs::is_symlink(tmp.file("ws/link_in")));
  EXPECT_EQ(tmp.read("ws/inside.txt"), "written");
  EXPECT_EQ(tmp.read("ws/sub/new/deep.txt"), "written");
}

TEST_F(FileRoutesTest, CredentialFilesAreRefusedWhenTheWorkspaceIsTheHome) {
  const std::vector<std::string> credentials{"config.json", "auth.json", "settings.json", "access_token"};
  // With the workspace at home, the state folder and its credential files fall inside it.
  start([&](ServeConfig& config) { config.workspace = home(); });
  for (const std::string& name : credentials)
    if (!fs::exists(stateDir() + "/" + name)) tmp.write("home/.reveruroz/" + name, "{\"k\":\"sentinel\"}");
  fs::create_symlink(stateDir() + "/auth.json", home() + "/auth_link");
  // A hard link is a second name for the same file with no link to resolve, so a check on names
  // alone would let it through.
  fs::create_hard_link(stateDir() + "/config.json", home() + "/config_copy");

  std::vector<std::string> paths{"auth_link", "config_copy", stateDir() + "/auth.json"};
  for (const std::string& name : credentials) paths.push_back(".reveruroz/" + name);
  std::map<std::string, std::string> before;
  // Contents are captured so the refused writes can be shown to have changed nothing.
  for (const std::string& name : credentials) before[name] = tmp.read("home/.reveruroz/" + name);

  for (const std::string& path : paths) {
    EXPECT_EQ(get("/api/files/read", {{"path", path}}).status, 403) << path;
    EXPECT_EQ(post("/api/files/write", json{{"path", path}, {"content", "x"}}.dump()).status, 403) << path;
  }
  for (const std::string& name : credentials)
    EXPECT_EQ(tmp.read("home/.reveruroz/" + name), before[name]) << name;
  // Other files of the state folder are ordinary files of such a workspace.
  tmp.write("home/.reveruroz/notes.txt", "n");
  // Only the listed credential names are refused; other files in the state folder read normally.
  EXPECT_EQ(get("/api/files/read", {{"path", ".reveruroz/notes.txt"}}).status, 200);
}

TEST_F(FileRoutesTest, TreeAndListingShapeAndOrder) {
  // The chain reaches below the six listed levels, so the depth cut is visible.
  tmp.write("ws/a/b/c/d/e/f/g/deep.txt", "x");
  tmp.write("ws/.env", "E=1");
  tmp.write("ws/.github/workflow.yml", "w");
  tmp.write("ws/.reveruroz/memory.txt", "m");
  tmp.write("ws/build", "file named build");
  tmp.write("ws/vendor", "file named vendor");
  tmp.write("ws/dist/out.js", "d");
  tmp.write("ws/node_modules/m.js", "m");
  tmp.write("ws/.DS_Store", "s");
  fs::create_directories(tmp.file("ws/Zeta"));
  fs::create_directories(tmp.file("ws/alpha"));
  fs::create_directories(tmp.file("ws/_x"));
  tmp.write("ws/Makefile", "mk");
  tmp.write("ws/README", "readme");
  tmp.write("ws/B", "b");
  tmp.write("ws/a.txt", "12345");
  tmp.write("ws/\xc3\xa9t\xc3\xa9.txt", "e");  // a name whose first byte is above 0x7f
  fs::create_directories(tmp.file("ws/loop"));
  fs::create_symlink("..", tmp.file("ws/loop/up"));
  fs::create_symlink(".", tmp.file("ws/loop/self"));
  fs::create_symlink("../alpha", tmp.file("ws/loop/to_alpha"));
  ::mkfifo(tmp.file("ws/pipe").c_str(), 0600);

  const Answer tree = get("/api/files/tree");
  ASSERT_EQ(tree.status, 200) << tree.body;
  const json root = tree.json();
  EXPECT_EQ(root["workspace"], workspace());
  // Folders come first, then files, each in byte order: 'Z' (0x5A) before '_' (0x5F) before 'a',
  // and the name starting with 0xC3 last. The tree leaves out .env, .github, .DS_Store,
  // node_modules, the pipe and the files named build and vendor, yet keeps dist and .reveruroz.
  EXPECT_EQ(names(root["tree"]),
            (std::vector<std::string>{".reveruroz", "Zeta", "_x", "a", "alpha", "dist", "loop", "B",
                                      "Makefile", "README", "a.txt", "\xc3\xa9t\xc3\xa9.txt"}));
  const json* file = findNode(root["tree"], "a.txt");
  ASSERT_NE(file, nullptr);
  // A file node has exactly name, path, type and size, with no children key.
  EXPECT_EQ(*file, json({{"name", "a.txt"}, {"path", "a.txt"}, {"type", "file"}, {"size", 5}}));

  // Six levels below the root are listed; the sixth shows no children.
  const json* level = findNode(root["tree"], "a");
  std::string path = "a";
  // Each step checks the path accumulated so far, then descends; after the loop level is the f
  // node.
  for (const char* name : {"b", "c", "d", "e", "f"}) {
    ASSERT_NE(level, nullptr);
    EXPECT_EQ((*level)["path"], path);
    level = findNode((*level)["children"], name);
    path += std::string("/") + name;
  }
  ASSERT_NE(level, nullptr);
  EXPECT_EQ((*level)["path"], "a/b/c/d/e/f");
  EXPECT_EQ((*level)["children"], json::array());

  // Links back up the walk are listed but not followed; a link elsewhere inside is.
  const json* loop = findNode(root["tree"], "loop");
  ASSERT_NE(loop, nullptr);
  const json* up = findNode((*loop)["children"], "up");
  const json* self = findNode((*loop)["children"], "self");
  const json* toAlpha = findNode((*loop)["children"], "to_alpha");
  ASSERT_TRUE(up && self && toAlpha);
  EXPECT_EQ((*up)["children"], json::array());
  EXPECT_EQ((*self)["children"], json::array());
  // The self link is reported under its resolved path, the folder loop itself.
  EXPECT_EQ((*self)["path"], "loop");
  // A link to a folder elsewhere inside is reported with its target's path and as a dir.
  EXPECT_EQ((*toAlpha)["path"], "alpha");
  EXPECT_EQ((*toAlpha)["type"], "dir");

  const Answer listing = get("/api/files/list");
  ASSERT_EQ(listing.status, 200) << listing.body;
  const json list = listing.json();
  EXPECT_EQ(list["dir"], "");
  EXPECT_EQ(list["workspace"], workspace());
  // The listing differs from the tree: it shows .github and .env but omits dist, while still
  // leaving out node_modules, .DS_Store, build, vendor and the pipe, in the same folders-first
  // byte order.
  EXPECT_EQ(names(list["entries"]),
            (std::vector<std::string>{".github", ".reveruroz", "Zeta", "_x", "a", "alpha", "loop", ".env",
                                      "B", "Makefile", "README", "a.txt", "\xc3\xa9t\xc3\xa9.txt"}));
  const json* dir = findNode(list["entries"], "alpha");
  ASSERT_NE(dir, nullptr);
  // Folder entries in a listing carry no size and no children.
  EXPECT_EQ(*dir, json({{"name", "alpha"}, {"path", "alpha"}, {"type", "dir"}}));
  // An empty dir parameter gives the same answer as omitting it.
  EXPECT_EQ(get("/api/files/list", {{"dir", ""}}).json(), list);

  // Paths stay relative to the workspace root, not to the listed folder.
  const json inner = get("/api/files/list", {{"dir", "a/b"}}).json();
  EXPECT_EQ(inner["dir"], "a/b");
  EXPECT_EQ(inner["entries"], json::parse(R"([{"name":"c","path":"a/b/c","type":"dir"}])"));
  const json loopList = get("/api/files/list", {{"dir", "loop"}}).json();
  const json* upEntry = findNode(loopList["entries"], "up");
  ASSERT_NE(upEntry, nullptr);
  // The up link resolves to the workspace root, reported as ".".
  EXPECT_EQ((*upEntry)["path"], ".");
}

TEST_F(FileRoutesTest, ReadBoundariesLinesAndRefusals) {
  // 1048576 bytes is exactly at the limit and is read in full; one byte more gives 413.
  tmp.write("ws/exact.bin", std::string(1048576, 'a'));
  tmp.write("ws/over.bin", std::string(1048577, 'a'));
  const Answer exact = get("/api/files/read", {{"path", "exact.bin"}});
  EXPECT_EQ(exact.status, 200);
  EXPECT_EQ(exact.json()["size"], 1048576);
  EXPECT_EQ(exact.json()["content"].get<std::string>().size(), 1048576u);
  const Answer over = get("/api/files/read", {{"path", "over.bin"}});
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.json(), json({{"error", "file exceeds 1MB limit"}}));

  struct LinesCase {
    std::string content;
    int lines;
  };
  // A trailing unterminated line counts and a final newline adds none: "a" and "a\n" are 1, "\n\n"
  // is 2, "" is 0. "\r\n" counts as a single break.
  for (const LinesCase& c : std::vector<LinesCase>{
           {"", 0}, {"a", 1}, {"a\n", 1}, {"\n", 1}, {"a\nb", 2}, {"\n\n", 2}, {"a\r\nb\r\n", 2}}) {
    tmp.write("ws/lines.txt", c.content);
    const json body = get("/api/files/read", {{"path", "lines.txt"}}).json();
    EXPECT_EQ(body["lines"], c.lines) << json(c.content).dump();
    EXPECT_EQ(body["content"], c.content);
    // Size is in bytes of the raw content.
    EXPECT_EQ(body["size"], c.content.size());
  }

  EXPECT_EQ(get("/api/files/read").json(), json({{"error", "path parameter required"}}));
  // An empty path is treated like a missing one.
  EXPECT_EQ(get("/api/files/read", {{"path", ""}}).status, 400);

  fs::create_directories(tmp.file("ws/folder"));
  // Bytes 0xFF 0xFE cannot start valid UTF-8, and this read fails with 500 like the folder and the
  // FIFO.
  tmp.write("ws/binary.dat", std::string("\xff\xfe\x00\x01", 4));
  ASSERT_EQ(::mkfifo(tmp.file("ws/fifo").c_str(), 0600), 0);
  for (const char* path : {"folder", "binary.dat", "fifo"}) {
    const auto started = std::chrono::steady_clock::now();
    const Answer answer = get("/api/files/read", {{"path", path}});
    EXPECT_EQ(answer.status, 500) << path;
    EXPECT_TRUE(answer.json()["error"].get<std::string>().starts_with("read failed: ")) << answer.body;
    // The time bound shows that reading a FIFO with no writer answers instead of blocking.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << path;
  }
}

TEST_F(FileRoutesTest, WriteCases) {
  const Answer created = post("/api/files/write", R"({"path":"new/dir/file.txt","content":"hi"})");
  EXPECT_EQ(created.status, 200);
  // The success body reports the given path, the byte count and success.
  EXPECT_EQ(created.json(), json({{"path", "new/dir/file.txt"}, {"size", 2}, {"success", true}}));
  EXPECT_EQ(tmp.read("ws/new/dir/file.txt"), "hi");

  // A missing content field writes an empty file.
  const Answer empty = post("/api/files/write", R"({"path":"empty.txt"})");
  EXPECT_EQ(empty.json()["size"], 0);
  EXPECT_TRUE(fs::exists(tmp.file("ws/empty.txt")));

  tmp.write("ws/old.txt", "a much longer old content");
  // Shorter content replaces the old file entirely, leaving no tail of the longer text.
  EXPECT_EQ(post("/api/files/write", R"({"path":"old.txt","content":"new"})").status, 200);
  EXPECT_EQ(tmp.read("ws/old.txt"), "new");
  const std::string binaryish = "caf\xc3\xa9\r\n\ttab";
  EXPECT_EQ(post("/api/files/write", json{{"path", "exact.txt"}, {"content", binaryish}}.dump()).status, 200);
  // CR, LF, tab and multibyte bytes come back unchanged.
  EXPECT_EQ(tmp.read("ws/exact.txt"), binaryish);

  fs::create_directories(tmp.file("ws/adir"));
  ASSERT_EQ(::mkfifo(tmp.file("ws/fifo").c_str(), 0600), 0);
  // A folder and a FIFO with no reader both fail to open, with the same message and without
  // blocking.
  for (const char* path : {"adir", "fifo"}) {
    const auto started = std::chrono::steady_clock::now();
    const Answer refused = post("/api/files/write", json{{"path", path}, {"content", "x"}}.dump());
    EXPECT_EQ(refused.status, 500) << path;
    EXPECT_EQ(refused.json(), json({{"error", "failed to open file for writing"}})) << path;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << path;
  }

  EXPECT_EQ(post("/api/files/write", "not json").json(), json({{"error", "invalid JSON"}}));
  EXPECT_EQ(post("/api/files/write", R"({"content":"x"})").json(), json({{"error", "path required"}}));
  // An array body and a non-string path both end in 500; for the array the body is empty.
  const Answer array = post("/api/files/write", "[1,2]");
  EXPECT_EQ(array.status, 500);
  EXPECT_EQ(array.body, "");
  EXPECT_EQ(post("/api/files/write", R"({"path":7})").status, 500);
}

TEST_F(FileRoutesTest, FailedWriteIsReportedNotAnsweredAsSuccess) {
  start();
  // Writes past the file size limit fail with EFBIG instead of raising SIGXFSZ.
  struct sigaction ignore {};
  struct sigaction previousAction {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &previousAction);
  rlimit previous{};
  ::getrlimit(RLIMIT_FSIZE, &previous);
  rlimit limited = previous;
  // The soft limit of 1024 bytes is below the 8192 bytes sent, so the write stops partway and must
  // be reported.
  limited.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  const Answer answer =
      post("/api/files/write", json{{"path", "big.txt"}, {"content", std::string(8192, 'x')}}.dump());
  ::setrlimit(RLIMIT_FSIZE, &previous);
  ::sigaction(SIGXFSZ, &previousAction, nullptr);
  // The limit and the signal action are restored right after the one request, before checking, so
  // later tests run without them.
  EXPECT_EQ(answer.status, 500);
  EXPECT_TRUE(answer.json()["error"].get<std::string>().starts_with("write failed: ")) << answer.body;
}

TEST_F(FileRoutesTest, MissingWorkspaceFailsTheTree) {
  // The workspace path is never created, so listing it for the tree fails.
  start([&](ServeConfig& config) { config.workspace = tmp.file("gone"); });
  const Answer answer = get("/api/files/tree");
  EXPECT_EQ(answer.status, 500);
  EXPECT_TRUE(answer.json()["error"].get<std::string>().starts_with("failed to read workspace: "))
      << answer.body;
}

}  // namespace
}  // namespace deze::test
