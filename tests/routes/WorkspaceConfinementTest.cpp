// The routes that read and write workspace files against a workspace that another process
// changes while they run: directories swapped for links to the outside, hostile names,
// links to the credential files, concurrent writers, byte ranges past the end.

#include <fcntl.h>
#include <stdio.h>

#include <fstream>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "StatusTestServer.h"
#include "guard/Confinement.h"

namespace deze::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every file outside the workspace holds this text, so finding it in a reply body means the route
// read outside.
constexpr const char* kOutside = "OUTSIDE";

class WorkspaceConfinementTest : public WebServerTest {
 protected:
  // Only some tests turn kernel resolution off. It is turned back on after every test so the
  // setting cannot carry over to the next one.
  void TearDown() override { ConfinedFolder::useKernelResolution(true); }

  // The media routes serve /uploads and /api/assets in addition to the file routes.
  void startWithMedia() { start({}, {}, {addMediaRoutes}); }

  // Everything below `folder` with its content, to show that nothing changed there.
  static std::map<std::string, std::string> snapshot(const std::string& folder) {
    // Keys are full paths. Folders and links map to empty content, and
    // recursive_directory_iterator does not enter linked folders by default.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      std::string content;
      if (entry.is_regular_file()) {
        std::ifstream in(entry.path(), std::ios::binary);
        content.assign(std::istreambuf_iterator<char>(in), {});
      }
      files[entry.path().string()] = content;
    }
    return files;
  }

  // While `seconds` pass, `swapped` (a folder) and `link` (a link to the outside) trade
  // places as fast as the system allows.
  static void exchangeWhile(const std::string& swapped, const std::string& link, std::atomic<bool>& running) {
    while (running.load()) ::renameat2(AT_FDCWD, swapped.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
  }

  void raceAgainstExchange() {
    tmp.write("outside/f", kOutside);
    tmp.write("outside/f.png", kOutside);
    tmp.write("ws/race/f", "inside");
    tmp.write("ws/uploads/race/f.png", "inside");
    fs::create_symlink(tmp.file("outside"), tmp.file("ws/race_link"));
    // This relative link resolves from ws/uploads to the same outside folder.
    fs::create_symlink("../../outside", tmp.file("ws/uploads/race_link"));
    startWithMedia();
    const auto outsideBefore = snapshot(tmp.file("outside"));

    std::atomic<bool> running{true};
    // Two threads keep swapping each inside folder with its link, so at any moment race/f may lie
    // inside or outside.
    std::thread swapper([&] { exchangeWhile(tmp.file("ws/race"), tmp.file("ws/race_link"), running); });
    std::thread uploadSwapper(
        [&] { exchangeWhile(tmp.file("ws/uploads/race"), tmp.file("ws/uploads/race_link"), running); });
    int reads = 0, writes = 0, served = 0, outsideSeen = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // The loop stops after 3000 rounds or 2 seconds, whichever comes first.
    for (int i = 0; i < 3000 && std::chrono::steady_clock::now() < until; ++i) {
      const Answer read = get("/api/files/read", {{"path", "race/f"}});
      reads += read.status == 200;
      if (read.body.find(kOutside) != std::string::npos) ++outsideSeen;
      const Answer write = post("/api/files/write", json{{"path", "race/g"}, {"content", "w"}}.dump());
      writes += write.status == 200;
      const Answer serve = getUrl("/uploads/race/f.png");
      served += serve.status == 200;
      if (serve.body.find(kOutside) != std::string::npos) ++outsideSeen;
    }
    running = false;
    swapper.join();
    uploadSwapper.join();
    // No reply may contain OUTSIDE, and no write may change anything outside.
    EXPECT_EQ(outsideSeen, 0);
    EXPECT_EQ(snapshot(tmp.file("outside")), outsideBefore);
    // The race was real: the inside file was reached now and then.
    EXPECT_GT(reads + writes + served, 0);
  }
};

TEST_F(WorkspaceConfinementTest, SwappedLinksNeverLeadOutDuringReadWriteAndServe) { raceAgainstExchange(); }

// The same race, with paths resolved one component at a time instead of by the kernel.
TEST_F(WorkspaceConfinementTest, SwappedLinksNeverLeadOutWithTheComponentWalk) {
  ConfinedFolder::useKernelResolution(false);
  raceAgainstExchange();
}

TEST_F(WorkspaceConfinementTest, HostileNamesAreRefusedAndChangeNothing) {
  tmp.write("outside/secret.txt", "secret");
  tmp.write("ws/inside.txt", "inside");
  tmp.write("ws/uploads/u.png", "png");
  fs::create_symlink(tmp.file("outside"), tmp.file("ws/out"));
  fs::create_directories(tmp.file("ws/a/b"));
  fs::create_symlink(tmp.file("outside"), tmp.file("ws/a/b/c"));  // a link deep down
  fs::create_symlink("../../outside", tmp.file("ws/uploads/up"));
  startWithMedia();
  const auto outsideBefore = snapshot(tmp.file("outside"));
  const auto workspaceBefore = snapshot(workspace());

  struct Case {
    std::string name;  // as the query or the JSON carries it
    int status;
  };
  // The first name is 15 bytes long and holds a NUL. Backslash is an ordinary character here, so
  // that name does not climb out. A path through a link out is refused with 403, while
  // "a/b/../../inside.txt" never crosses link c and stays inside.
  const std::vector<Case> reads{
      {std::string("inside.txt\0.png", 15), 400},
      {"..%2foutside%2fsecret.txt", 404},  // the server decodes once: a name with "%"
      {"%2e%2e/outside/secret.txt", 404},
      {"%252e%252e/outside/secret.txt", 404},
      {"..\\outside\\secret.txt", 404},
      {"../outside/secret.txt", 403},
      {"out/secret.txt", 403},
      {"a/b/c/secret.txt", 403},
      {"a/../out/secret.txt", 403},
      {"a/b/../../inside.txt", 200},
  };
  for (const Case& c : reads) {
    const std::string query = "/api/files/read?path=" + httplib::detail::encode_query_param(c.name);
    EXPECT_EQ(getUrl(query).status, c.status) << "read " << json(c.name).dump();
    const std::string write = json{{"path", c.name}, {"content", "changed"}}.dump();
    const int writeStatus = post("/api/files/write", write).status;
    if (c.status != 200) {
      // Names that read as 404 are ordinary names inside, so writing them succeeds and creates
      // them. The others are refused the same way as the read.
      EXPECT_EQ(writeStatus, c.status == 404 ? 200 : c.status) << "write " << json(c.name).dump();
    }
  }
  // A raw NUL is refused with 400 in a query, an uploads path, a session path and a JSON string
  // alike.
  EXPECT_EQ(getUrl("/api/files/read?path=inside.txt%00.png").status, 400);
  EXPECT_EQ(getUrl("/api/files/list?dir=a%00").status, 400);
  EXPECT_EQ(getUrl("/uploads/u.png%00.txt").status, 400);
  EXPECT_EQ(getUrl("/uploads/up/secret.txt").status, 403);
  EXPECT_EQ(getUrl("/uploads/%2e%2e/inside.txt").status, 403);
  EXPECT_EQ(getUrl("/api/sessions/x%00y").status, 400);
  EXPECT_EQ(post("/api/settings/workspace", R"({"workspace":"/tmp\u0000x"})").status, 400);

  EXPECT_EQ(snapshot(tmp.file("outside")), outsideBefore);
  // The names holding "%" or "\" are ordinary names inside; nothing else was made.
  auto workspaceAfter = snapshot(workspace());
  // Only the new files whose names hold "%" or "\" are dropped; they were created by the writes of
  // 404 names.
  std::erase_if(workspaceAfter, [&](const auto& file) { return workspaceBefore.count(file.first) == 0 &&
                                                               file.first.find_first_of("%\\") != std::string::npos; });
  for (auto& [path, content] : workspaceAfter)
    if (path == workspace() + "/inside.txt") content = "inside";
  // inside.txt was overwritten with "changed" by the 200 case's write and is reset above, so the
  // comparison shows that nothing else changed.
  EXPECT_EQ(workspaceAfter, workspaceBefore);
}

TEST_F(WorkspaceConfinementTest, CredentialFilesAreRefusedByIdentityOnEveryRoute) {
  const std::vector<std::string> credentials{"config.json", "auth.json", "settings.json", "access_token"};
  // The workspace is the home folder, so the state folder with the credential files lies inside
  // it.
  start([&](ServeConfig& config) { config.workspace = home(); }, {}, {addMediaRoutes});
  for (const std::string& name : credentials)
    if (!fs::exists(stateDir() + "/" + name)) tmp.write("home/.reveruroz/" + name, "sentinel");
  fs::create_directories(home() + "/uploads");
  std::map<std::string, std::string> before;
  for (const std::string& name : credentials) {
    before[name] = tmp.read("home/.reveruroz/" + name);
    // Hard links give the same file other names in other folders, so only the file's identity ties
    // them to the credential.
    fs::create_hard_link(stateDir() + "/" + name, home() + "/uploads/" + name + ".png");
    fs::create_hard_link(stateDir() + "/" + name, home() + "/hard_" + name);
    EXPECT_EQ(getUrl("/uploads/" + name + ".png").status, 403) << name;
    EXPECT_EQ(get("/api/files/read", {{"path", "hard_" + name}}).status, 403) << name;
    EXPECT_EQ(post("/api/files/write", json{{"path", "hard_" + name}, {"content", "x"}}.dump()).status, 403);
  }
  // A credential file that does not exist yet cannot be planted either, NUL or not.
  fs::remove(stateDir() + "/auth.json");
  // Planting the missing file by its own path is refused with 403, and with a NUL it is refused
  // with 400. In both cases the file is not created.
  EXPECT_EQ(post("/api/files/write", R"({"path":".reveruroz/auth.json","content":"{}"})").status, 403);
  EXPECT_EQ(post("/api/files/write", R"({"path":".reveruroz/auth.json\u0000x","content":"{}"})").status, 400);
  EXPECT_FALSE(fs::exists(stateDir() + "/auth.json"));
  // auth.json was removed on purpose, so only the other three are compared.
  for (const char* name : {"config.json", "settings.json", "access_token"})
    EXPECT_EQ(tmp.read("home/.reveruroz/" + std::string(name)), before[name]) << name;
}

TEST_F(WorkspaceConfinementTest, MediaAndThumbnailFoldersLinkedOutAreNotUsed) {
  fs::create_directories(tmp.file("outside"));
  tmp.write("ws/uploads/reveruroz-media/img_a.png", "png");
  fs::create_symlink(tmp.file("outside"), tmp.file("ws/uploads/thumbs"));
  startWithMedia();
  // A thumbnail folder that links out makes the asset listing fail instead of being used.
  EXPECT_EQ(getUrl("/api/assets").status, 500);
  fs::remove(tmp.file("ws/uploads/thumbs"));
  // The media folder is moved away so that a link out can take its name.
  fs::rename(tmp.file("ws/uploads/reveruroz-media"), tmp.file("ws/media_real"));
  fs::create_symlink(tmp.file("outside"), tmp.file("ws/uploads/reveruroz-media"));
  httplib::MultipartFormDataItems items = {{"file", "bytes", "a.png", "image/png"}};
  auto uploaded = wire().Post("/api/upload", items);
  ASSERT_TRUE(uploaded);
  EXPECT_EQ(uploaded->status, 500);
  EXPECT_EQ(getUrl("/api/assets").body, "[]");
  // The failed upload wrote nothing into the outside folder.
  EXPECT_TRUE(fs::is_empty(tmp.file("outside")));
}

TEST_F(WorkspaceConfinementTest, WriteAndReadResolveLinkThenDotDotAlike) {
  tmp.write("ws/deep/inner/keep.txt", "k");
  fs::create_symlink("deep/inner", tmp.file("ws/linkdir"));
  // The link is resolved before "..", so linkdir/../x lands in ws/deep/x and not in ws/x.
  const Answer written = post("/api/files/write", R"({"path":"linkdir/../x","content":"here"})");
  EXPECT_EQ(written.status, 200) << written.body;
  EXPECT_EQ(tmp.read("ws/deep/x"), "here");
  EXPECT_FALSE(fs::exists(tmp.file("ws/x")));
  // Reading the same path resolves the same way and finds the written content.
  EXPECT_EQ(get("/api/files/read", {{"path", "linkdir/../x"}}).json()["content"], "here");
}

TEST_F(WorkspaceConfinementTest, ConcurrentWritesNeverMixAndKeepTheMode) {
  tmp.write("ws/shared.txt", "start");
  ::chmod(tmp.file("ws/shared.txt").c_str(), 0640);
  start();
  // Each writer sends 256 KiB of one letter 20 times. Any read that is not all a's, all b's or the
  // original shows a partly written file.
  const std::string a(256 * 1024, 'a');
  const std::string b(256 * 1024, 'b');
  std::atomic<int> mixed{0};
  auto writer = [&](const std::string& content) {
    for (int i = 0; i < 20; ++i) post("/api/files/write", json{{"path", "shared.txt"}, {"content", content}}.dump());
  };
  std::thread first(writer, a);
  std::thread second(writer, b);
  for (int i = 0; i < 40; ++i) {
    const std::string seen = tmp.read("ws/shared.txt");
    if (seen != a && seen != b && seen != "start") ++mixed;
  }
  first.join();
  second.join();
  const std::string last = tmp.read("ws/shared.txt");
  EXPECT_TRUE(last == a || last == b);
  EXPECT_EQ(mixed.load(), 0);
  // The file keeps mode 0640 after being replaced by the writes.
  struct stat info {};
  ASSERT_EQ(::stat(tmp.file("ws/shared.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST_F(WorkspaceConfinementTest, RangesAreClampedToTheFileOrRefused) {
  tmp.write("ws/uploads/ten.png", "0123456789");
  startWithMedia();
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string contentRange;
  };
  const std::vector<Case> cases{
      {"bytes=5-200", 206, "56789", "bytes 5-9/10"},
      {"bytes=0-9", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=9-", 206, "9", "bytes 9-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=-30", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=100-200", 416, "", "bytes */10"},
  };
  for (const Case& c : cases) {
    const Answer answer = getUrl("/uploads/ten.png", {{"Range", c.range}});
    EXPECT_EQ(answer.status, c.status) << c.range;
    EXPECT_EQ(answer.body, c.body) << c.range;
    EXPECT_EQ(answer.contentRange, c.contentRange) << c.range;
  }
}

TEST_F(WorkspaceConfinementTest, ProcFilesAreReadToTheirEnd) {
  // The workspace is "/", so proc/meminfo can be reached by a workspace path.
  start([](ServeConfig& config) { config.workspace = "/"; });
  // Not one of the server's own files (those are refused), and still of status size 0.
  const Answer answer = get("/api/files/read", {{"path", "proc/meminfo"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The content is read until the end rather than up to the reported size of 0, so it contains
  // MemTotal.
  EXPECT_NE(answer.json()["content"].get<std::string>().find("MemTotal:"), std::string::npos);
}

}  // namespace
}  // namespace deze::test
