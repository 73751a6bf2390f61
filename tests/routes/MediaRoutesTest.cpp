// POST /api/upload, GET /uploads/(.+) and GET /api/assets, and a media chat end to end
// against the fake xAI image endpoint: through the routes without a socket where the wire
// adds nothing, else on a started server.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>

#include "credentials/AuthManager.h"
#include "routes/Routes.h"
#include "stores/SessionManager.h"
#include "support/ChatStreamClient.h"
#include "support/FakeXaiMedia.h"
#include "support/FakeXaiServer.h"
#include "support/IsolatedHome.h"
#include "support/RawConnection.h"
#include "support/RouteDispatch.h"
#include "support/RunningServer.h"
#include "support/TempDir.h"

namespace deze {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class MediaRoutesTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    fs::create_directories(tmp.file("ws"));
    workspace = fs::canonical(tmp.file("ws")).string();
  }
  using Serving = test::RunningServer::Serving;

  void start(const std::string& ws = "", std::vector<RouteFileInstaller> routes = {addMediaRoutes},
             Serving serving = Serving::Listening) {
    ServeConfig config;
    config.host = "127.0.0.1";
    config.port = 0;
    config.workspace = ws.empty() ? workspace : ws;
    config.apiKey = "k";
    config.chatEndpointUrl = "http://127.0.0.1:1/v1/chat/completions";
    server = std::make_unique<test::RunningServer>(config, nullptr, std::move(routes), serving);
    ASSERT_TRUE(server->ready);
  }
  // The media routes alone, answered without a socket.
  void startWithoutSocket(const std::string& ws = "") { start(ws, {addMediaRoutes}, Serving::RoutesOnly); }

  httplib::Result upload(const std::string& name, const std::string& content,
                         const std::string& field = "file") {
    httplib::MultipartFormDataItems items = {{field, content, name, "application/octet-stream"}};
    return server->client().Post("/api/upload", items);
  }

  // A request answered by the routes of a server that does not listen.
  struct Answer {
    int status = 0;
    std::string body;
    HttpHeaders headers;
    std::string header(const std::string& name) const { return headers.value(name); }
  };
  Answer send(IncomingRequest request) {
    const HttpReply reply = test::dispatch(server->server, std::move(request));
    return {reply.status, test::bodyOf(reply), reply.headers};
  }
  Answer get(const std::string& target, const std::string& range = "") {
    IncomingRequest request = test::localRequest("GET", target);
    if (!range.empty()) request.headers.add("Range", range);
    return send(std::move(request));
  }
  // The upload of one file in a form, as the HTTP library's client sends it.
  Answer uploadWithoutSocket(const std::string& name, const std::string& content,
                             const std::string& field = "file") {
    const std::string boundary = "----form-boundary-7d3a";
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"";
    if (!name.empty()) body += "; filename=\"" + name + "\"";
    body += "\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
    return send(test::localRequest("POST", "/api/upload", std::move(body),
                                   "multipart/form-data; boundary=" + boundary));
  }
  // Every event of a chat answered without a socket, up to the end of its stream.
  std::vector<json> chatEvents(const json& body) {
    const HttpReply reply = test::dispatch(server->server, test::localRequest("POST", "/api/chat", body.dump()));
    EXPECT_EQ(reply.status, 200);
    test::EventStreamReader stream(reply);
    const std::vector<std::string> frames = stream.rest();
    EXPECT_TRUE(stream.ended()) << "the chat's stream did not end";
    return test::frameEvents(frames);
  }
  std::vector<std::string> mediaFiles() const {
    std::vector<std::string> names;
    if (!fs::exists(workspace + "/uploads/reveruroz-media")) return names;
    for (const auto& entry : fs::directory_iterator(workspace + "/uploads/reveruroz-media"))
      names.push_back(entry.path().filename());
    return names;
  }

  test::IsolatedHome env{tmp.path()};
  std::string workspace;
  std::unique_ptr<test::RunningServer> server;
};

// Each stored name is upload_vid_ or upload_img_, then 8 hex digits, then an extension, while the
// reply echoes the client's name unchanged; the reply's size is the byte count of the content, and
// the file on disk must hold exactly those bytes.
TEST_F(MediaRoutesTest, UploadsAreNamedByTheirExtensionAndStoredWhole) {
  struct Case {
    std::string client;
    std::string pattern;  // the stored name
    std::string type;
  };
  // The table shows how the stored extension is chosen. "clip.mp4" counts as video, but "clip.MP4"
  // counts as image with its case kept, so video detection is case sensitive. Only the last part
  // of "archive.tar.gz" is kept. Each of these falls back to .bin: no dot, a slash after the dot,
  // an empty extension, a hyphen, the 17-letter extension, and an empty client name.
  const Case cases[] = {
      {"clip.mp4", "upload_vid_[0-9a-f]{8}\\.mp4", "video"},
      {"clip.MP4", "upload_img_[0-9a-f]{8}\\.MP4", "image"},
      {"photo.JPG", "upload_img_[0-9a-f]{8}\\.JPG", "image"},
      {"archive.tar.gz", "upload_img_[0-9a-f]{8}\\.gz", "image"},
      {"README", "upload_img_[0-9a-f]{8}\\.bin", "image"},
      {"odd.a/b", "upload_img_[0-9a-f]{8}\\.bin", "image"},
      {"x.", "upload_img_[0-9a-f]{8}\\.bin", "image"},
      {"x.tar-gz", "upload_img_[0-9a-f]{8}\\.bin", "image"},
      {"x.abcdefghijklmnopq", "upload_img_[0-9a-f]{8}\\.bin", "image"},
      {"", "upload_img_[0-9a-f]{8}\\.bin", "image"},
  };
  startWithoutSocket();
  for (const Case& c : cases) {
    // The content includes the client name, so each case stores different bytes and the read-back
    // below cannot pass by matching an earlier case's file.
    const std::string content = "bytes of " + c.client;
    const Answer res = uploadWithoutSocket(c.client, content);
    ASSERT_EQ(res.status, 200) << c.client << res.body;
    const json reply = json::parse(res.body);
    EXPECT_EQ(reply["filename"], c.client);
    EXPECT_EQ(reply["type"], c.type) << c.client;
    EXPECT_EQ(reply["size"], content.size());
    const std::string url = reply["url"];
    ASSERT_TRUE(url.starts_with("/uploads/reveruroz-media/")) << url;
    // This strips the URL prefix, leaving only the stored file name to match against the pattern.
    const std::string stored = url.substr(std::string("/uploads/reveruroz-media/").size());
    EXPECT_TRUE(std::regex_match(stored, std::regex(c.pattern))) << c.client << " -> " << stored;
    std::ifstream in(workspace + "/uploads/reveruroz-media/" + stored, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
  }
  // A form whose only field is not named "file" carries a file but still counts as no upload.
  for (const auto& [body, field] : std::vector<std::pair<std::string, std::string>>{{"x", "other"}}) {
    const Answer res = uploadWithoutSocket("a.png", body, field);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(json::parse(res.body), (json{{"error", "no file uploaded"}}));
  }
  // A body that is not multipart at all, sent with the request's default type, is refused the same
  // way.
  EXPECT_EQ(send(test::localRequest("POST", "/api/upload", "{}")).status, 400);
}

// 52428800 is 50 × 1024 × 1024, so a body of exactly that size is stored, and one byte more
// (52428801) is refused 413 with nothing new on disk.
TEST_F(MediaRoutesTest, UploadLimitIsFiftyMebibytes) {
  start();
  auto atLimit = upload("big.png", std::string(52428800, 'a'));
  ASSERT_TRUE(atLimit);
  EXPECT_EQ(atLimit->status, 200) << atLimit->body;
  // The file count is taken after the accepted upload, so each later check shows that a refused
  // upload left nothing behind.
  const std::size_t stored = mediaFiles().size();
  auto past = upload("bigger.png", std::string(52428801, 'a'));
  ASSERT_TRUE(past);
  EXPECT_EQ(past->status, 413);
  EXPECT_EQ(mediaFiles().size(), stored);

  // A chunked body gives no length up front; it is refused once it passes the limit.
  test::RawConnection connection(server->server.port());
  ASSERT_TRUE(connection.connected());
  std::string head =
      "POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
      "Content-Type: multipart/form-data; boundary=XyZ\r\n\r\n";
  const std::string partHead =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"c.png\"\r\n\r\n";
  // This frames data as one HTTP chunk: its size in hex, CRLF, the data, then CRLF.
  auto chunk = [](const std::string& data) {
    char size[32];
    std::snprintf(size, sizeof(size), "%zx\r\n", data.size());
    return size + data + "\r\n";
  };
  head += chunk(partHead);
  connection.send(head);
  // 52 chunks of 1 << 20 bytes make 52 MiB after the part head, which passes the 50 MiB limit
  // partway through the stream.
  const std::string mebibyte = chunk(std::string(1 << 20, 'z'));
  for (int i = 0; i < 52; ++i)
    if (!connection.send(mebibyte)) break;
  const std::string answer = connection.receive(std::chrono::seconds(5), 255);
  connection.close();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer;
  EXPECT_EQ(mediaFiles().size(), stored);
}

// The declared lengths (60 << 20 = 62914560 bytes, and 200 MiB) are over the limit. Only 64 KiB of
// body is sent, so the 413 and the close must come from the head alone, without waiting for the
// rest.
TEST_F(MediaRoutesTest, UploadDeclaringALengthPastTheLimitIsRefusedBeforeItsBody) {
  start();
  for (const std::size_t mebibytes : {60u, 200u}) {
    test::RawConnection connection(server->server.port());
    ASSERT_TRUE(connection.connected());
    // With a send timeout, a server that has stopped reading cannot block the write forever.
    connection.setSendTimeout(std::chrono::seconds(2));
    const std::string head =
        "POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
        std::to_string(mebibytes << 20) + "\r\n\r\n";
    ASSERT_TRUE(connection.send(head +
                                "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; "
                                "filename=\"big.png\"\r\n\r\n" +
                                std::string(64 * 1024, 'a')));
    std::string answer;
    EXPECT_TRUE(connection.closedWithin(std::chrono::seconds(5), &answer)) << mebibytes;
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << mebibytes << ": " << answer;
    EXPECT_NE(answer.find(R"j({"error":"file too large (max 50MB)"})j"), std::string::npos) << answer;
  }
  // Neither refused request may leave a partial file in the media folder.
  EXPECT_TRUE(mediaFiles().empty());
}

TEST_F(MediaRoutesTest, RangesApplyToUploadedFilesOnlyMergedAndBounded) {
  start("", {addMediaRoutes, addFileRoutes, addPageRoutes});
  std::string bytes;
  // The 1000 bytes cycle through a to z, so any slice shows which offsets were served.
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>('a' + i % 26);
  fs::create_directories(workspace + "/uploads");
  std::ofstream(workspace + "/uploads/f.bin", std::ios::binary) << bytes;
  std::ofstream(workspace + "/uploads/empty.bin");
  std::ofstream(workspace + "/notes.txt") << "some notes to read";
  // `count` ranges: each "0-" when `whole`, else the single bytes 0, 2, 4 and so on.
  const auto many = [](int count, bool whole) {
    std::string ranges = "bytes=";
    for (int i = 0; i < count; ++i)
      ranges += (i ? "," : "") + (whole ? std::string("0-") : fmt::format("{0}-{0}", 2 * i));
    return ranges;
  };
  struct Case {
    const char* name;
    std::string path;
    std::string range;
    int status;
    std::string contentRange;  // "" when there must be none
    std::string body;          // "*": the whole of what the path serves
  };
  const Case cases[] = {
      {"OneRange", "/uploads/f.bin", "bytes=0-9", 206, "bytes 0-9/1000", bytes.substr(0, 10)},
      {"Suffix", "/uploads/f.bin", "bytes=-3", 206, "bytes 997-999/1000", bytes.substr(997)},
      {"OverlappingMerged", "/uploads/f.bin", "bytes=0-4,3-9", 206, "bytes 0-9/1000", bytes.substr(0, 10)},
      {"TouchingMerged", "/uploads/f.bin", "bytes=10-19,0-9", 206, "bytes 0-19/1000", bytes.substr(0, 20)},
      {"TwoHundredWholeRangesMerged", "/uploads/f.bin", many(200, true), 206, "bytes 0-999/1000", bytes},
      {"TooManyServedWhole", "/uploads/f.bin", many(20, false), 200, "", bytes},
      {"PastTheEnd", "/uploads/f.bin", "bytes=5000-", 416, "bytes */1000", ""},
      {"EmptyFile", "/uploads/empty.bin", "bytes=0-", 416, "bytes */0", ""},
      {"MissingFileWhole", "/uploads/none.bin", "bytes=0-2", 404, "", "Not found"},
      {"ReadRouteIgnoresRange", "/api/files/read?path=notes.txt", "bytes=0-9", 200, "", "*"},
      {"PageIgnoresRange", "/", "bytes=99999999-", 200, "", "*"},
      // A Range the HTTP library cannot parse is ignored wherever it is sent.
      {"BackwardsRangeServedWhole", "/uploads/f.bin", "bytes=5-1", 200, "", bytes},
      {"UnknownUnitServedWhole", "/uploads/f.bin", "items=0-1", 200, "", bytes},
      {"NotARangeServedWhole", "/uploads/f.bin", "bytes=abc", 200, "", bytes},
      {"PercentEncodedRangeServedWhole", "/uploads/f.bin", "bytes=0-%39", 200, "", bytes},
      {"ReadRouteIgnoresBackwardsRange", "/api/files/read?path=notes.txt", "bytes=5-1", 200, "", "*"},
      {"ReadRouteIgnoresUnknownUnit", "/api/files/read?path=notes.txt", "items=0-1", 200, "", "*"},
      {"PageIgnoresUnparseableRange", "/", "bytes=abc", 200, "", "*"},
      {"PageIgnoresUnknownUnit", "/", "items=0-1", 200, "", "*"},
  };
  for (const Case& c : cases) {
    // The unranged fetch is made first, so "*" cases can compare against what the path serves
    // without a Range.
    auto whole = server->client().Get(c.path);
    ASSERT_TRUE(whole) << c.name;
    auto res = server->client().Get(c.path, {{"Range", c.range}});
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    EXPECT_EQ(res->get_header_value("Content-Range"), c.contentRange) << c.name;
    EXPECT_EQ(res->body, c.body == "*" ? whole->body : c.body) << c.name;
    // An encoded answer's Content-Length need not match the body the client ends up holding, so
    // the length check applies only to unencoded answers.
    if (!res->has_header("Content-Encoding")) {
      EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(res->body.size())) << c.name;
    }
  }
}

// Range header lines as they come over the wire, each request followed on its
// connection by one with a valid range: every request is judged by its own head.
TEST_F(MediaRoutesTest, RangeLinesAreJudgedPerRequestOnOneConnection) {
  // The file holds 20 bytes, so the trailing "bytes=-2" request on every connection must get
  // 18-19/20 with body "ij". A wrong answer there shows that state from the first request leaked
  // into the second.
  start("", {addMediaRoutes, addFileRoutes});
  fs::create_directories(workspace + "/uploads");
  std::ofstream(workspace + "/uploads/f.bin", std::ios::binary) << "0123456789abcdefghij";
  std::ofstream(workspace + "/notes.txt") << "some notes to read";
  struct Case {
    const char* name;
    std::string head;          // request line and header lines, without the empty line
    std::string contentRange;  // "" when the answer must be whole
  };
  // Each of these works as a Range: a lower-case header name, a value padded with spaces, a
  // percent-encoded path (%75 is "u"), and HEAD. Two Range lines, an empty value, and any Range on
  // the read route all give a whole 200 answer.
  const Case cases[] = {
      {"LowerCaseName", "GET /uploads/f.bin HTTP/1.1\r\nrange: bytes=0-3", "bytes 0-3/20"},
      {"BetweenOtherLines", "GET /uploads/f.bin HTTP/1.1\r\nRange:  bytes=2-5 \r\nAccept: */*",
       "bytes 2-5/20"},
      {"EncodedPath", "GET /%75ploads/f.bin HTTP/1.1\r\nRange: bytes=1-1", "bytes 1-1/20"},
      {"Head", "HEAD /uploads/f.bin HTTP/1.1\r\nRange: bytes=0-3", "bytes 0-3/20"},
      {"TwoRangeLines", "GET /uploads/f.bin HTTP/1.1\r\nRange: bytes=0-3\r\nRange: bytes=4-5", ""},
      {"EmptyValue", "GET /uploads/f.bin HTTP/1.1\r\nRange:", ""},
      {"UnparseableOnRead", "GET /api/files/read?path=notes.txt HTTP/1.1\r\nRange: bytes=5-1", ""},
      {"ValidOnRead", "GET /api/files/read?path=notes.txt HTTP/1.1\r\nRange: bytes=0-3", ""},
  };
  for (const Case& c : cases) {
    test::RawConnection connection(server->server.port());
    ASSERT_TRUE(connection.connected()) << c.name;
    ASSERT_TRUE(connection.send(c.head + "\r\nHost: 127.0.0.1\r\n\r\n" +
                                "GET /uploads/f.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=-2\r\n"
                                "Connection: close\r\n\r\n"))
        << c.name;
    std::string received;
    ASSERT_TRUE(connection.closedWithin(std::chrono::seconds(5), &received)) << c.name;
    // The bodies hold no status line.
    const std::size_t second = received.find("HTTP/1.1 ", 1);
    ASSERT_NE(second, std::string::npos) << c.name << ": " << received;
    const std::string first = received.substr(0, second);
    EXPECT_TRUE(first.starts_with(c.contentRange.empty() ? "HTTP/1.1 200" : "HTTP/1.1 206"))
        << c.name << first;
    if (c.contentRange.empty()) {
      EXPECT_EQ(first.find("\r\nContent-Range: "), std::string::npos) << c.name << ": " << first;
    } else {
      EXPECT_NE(first.find("\r\nContent-Range: " + c.contentRange + "\r\n"), std::string::npos)
          << c.name << ": " << first;
    }
    const std::string after = received.substr(second);
    EXPECT_TRUE(after.starts_with("HTTP/1.1 206")) << c.name << ": " << after;
    EXPECT_NE(after.find("\r\nContent-Range: bytes 18-19/20\r\n"), std::string::npos) << c.name << after;
    // The second answer closes the connection and its two-byte body follows the blank line
    // directly, so the received text must end with it.
    EXPECT_TRUE(after.ends_with("\r\n\r\nij")) << c.name << ": " << after;
  }
}

// An empty file is answered with Content-Length 0 and no body. The pipelined request after it must
// still be read and answered on the same connection.
TEST_F(MediaRoutesTest, EmptyUploadedFileKeepsTheConnectionForTheNextRequest) {
  start();
  fs::create_directories(workspace + "/uploads");
  std::ofstream(workspace + "/uploads/empty.png");
  std::ofstream(workspace + "/uploads/after.png") << "after";
  test::RawConnection connection(server->server.port());
  ASSERT_TRUE(connection.connected());
  ASSERT_TRUE(
      connection.send("GET /uploads/empty.png HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                      "GET /uploads/after.png HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Reading stops when the second body appears, when the server closes, or after 5 seconds, so a
  // dropped request fails the test rather than hanging it.
  while (received.find("\r\n\r\nafter") == std::string::npos && !connection.peerClosed() &&
         std::chrono::steady_clock::now() < deadline)
    received += connection.receive(std::chrono::milliseconds(200));
  EXPECT_TRUE(received.starts_with("HTTP/1.1 200")) << received;
  EXPECT_NE(received.find("Content-Length: 0\r\n"), std::string::npos) << received;
  EXPECT_NE(received.find("\r\n\r\nafter"), std::string::npos)
      << "the pipelined request was dropped: " << received;
}

TEST_F(MediaRoutesTest, ServesFilesBelowUploadsWithRangesAndRefusesEscapes) {
  startWithoutSocket();
  std::string bytes;
  // 300000 bytes cycle through the values 0 to 250, NUL included, so any change to binary data in
  // transfer shows up.
  for (int i = 0; i < 300000; ++i) bytes += static_cast<char>(i % 251);
  const Answer res = uploadWithoutSocket("pic.png", bytes);
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string url = json::parse(res.body)["url"];

  const Answer got = get(url);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, bytes);
  EXPECT_EQ(got.header("Content-Type"), "image/png");
  EXPECT_EQ(got.header("Cache-Control"), "public, max-age=3600");
  EXPECT_EQ(got.header("X-Content-Type-Options"), "nosniff");

  const Answer range = get(url, "bytes=100000-100009");
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, bytes.substr(100000, 10));
  // The total after the slash is the full file size, 300000, and not the size of the slice.
  EXPECT_EQ(range.header("Content-Range"), "bytes 100000-100009/300000");
  EXPECT_EQ(get(url, "bytes=-5").body, bytes.substr(bytes.size() - 5));

  fs::create_directories(workspace + "/uploads2");
  std::ofstream(workspace + "/secret.txt") << "secret";
  std::ofstream(workspace + "/uploads2/a.txt") << "sibling";
  std::ofstream(workspace + "/uploads/UPPER.PNG") << "upper";
  ::mkfifo((workspace + "/uploads/pipe.png").c_str(), 0600);
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // A path that leaves uploads and exists is 403, while one that does not exist is 404. The
  // sibling "uploads2" shares the prefix text and is still refused, so containment is not a plain
  // string-prefix check. A directory and a FIFO are 404.
  const Case cases[] = {
      {"/uploads/../secret.txt", 403, "Forbidden"},
      {"/uploads/../missing.txt", 404, "Not found"},
      {"/uploads/../uploads2/a.txt", 403, "Forbidden"},
      {"/uploads/nothing.png", 404, "Not found"},
      {"/uploads/reveruroz-media", 404, "Not found"},
      {"/uploads/pipe.png", 404, "Not found"},
      {"/uploads/UPPER.PNG", 200, "upper"},
  };
  for (const Case& c : cases) {
    const Answer answer = get(c.path);
    EXPECT_EQ(answer.status, c.status) << c.path;
    EXPECT_EQ(answer.body, c.body) << c.path;
  }
  // The upper-case extension is served, but its type falls back to octet-stream, so the type
  // lookup is case sensitive.
  EXPECT_EQ(get("/uploads/UPPER.PNG").header("Content-Type"), "application/octet-stream");
}

TEST_F(MediaRoutesTest, UploadsFolderLinkedOutOfTheWorkspaceIsNotServed) {
  const std::string linked = tmp.file("linked");
  fs::create_directories(linked);
  // The workspace's uploads folder is a link to /etc, so every path below it resolves outside the
  // workspace.
  fs::create_directory_symlink("/etc", linked + "/uploads");
  startWithoutSocket(linked);
  EXPECT_EQ(get("/uploads/hostname").status, 403);
}

TEST_F(MediaRoutesTest, GalleryListsMediaNewestFirstWithSourcesAndThumbnails) {
  const std::string media = workspace + "/uploads/reveruroz-media";
  fs::create_directories(media);
  // The name prefix chooses the source: img_, vid_ and ext_ give generated; edit_ and edited_ give
  // edited; upload_ gives uploaded; anything else gives unknown.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"img_a.png", "generated"},  {"edit_b.jpg", "edited"},   {"edited_c.mp4", "edited"},
      {"vid_d.webm", "generated"}, {"ext_e.mov", "generated"}, {"upload_f.gif", "uploaded"},
      {"other.webp", "unknown"},
  };
  // Modification times start at 1600000000 and step 1000 seconds in table order. The last file is
  // the newest and must come first, and created_at must equal its time.
  std::int64_t time = 1600000000;
  for (const auto& [name, source] : files) {
    // Each file holds its own name, so its listed size equals the name's length.
    std::ofstream(media + "/" + name) << name;
    utimbuf stamp{static_cast<time_t>(time), static_cast<time_t>(time)};
    ::utime((media + "/" + name).c_str(), &stamp);
    time += 1000;
  }
  // A .txt file, a link to a file outside, and a directory named like an image must all be left
  // out, which is why the count equals the table.
  std::ofstream(media + "/notes.txt") << "not media";
  std::ofstream(tmp.file("outside.png")) << "outside";
  fs::create_symlink(tmp.file("outside.png"), media + "/linked.png");
  fs::create_directories(media + "/folder.png");
  startWithoutSocket();

  const json assets = json::parse(get("/api/assets").body);
  ASSERT_EQ(assets.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const json& entry = assets[files.size() - 1 - i];  // newest first
    const std::string& name = files[i].first;
    EXPECT_EQ(entry["id"], name);
    EXPECT_EQ(entry["filename"], name);
    EXPECT_EQ(entry["source"], files[i].second) << name;
    EXPECT_EQ(entry["created_at"], 1600000000 + 1000 * static_cast<std::int64_t>(i)) << name;
    EXPECT_EQ(entry["size"], name.size());
    EXPECT_EQ(entry["node_id"], "");
    EXPECT_EQ(entry["url"], "/uploads/reveruroz-media/" + name);
    const bool video = entry["type"] == "video";
    // Videos (mp4, webm, mov) use their own URL as the thumbnail, while every other media file
    // points to th_<name> under uploads/thumbs.
    EXPECT_EQ(entry["thumb_url"], video ? entry["url"].get<std::string>() : "/uploads/thumbs/th_" + name);
  }
  std::vector<std::string> thumbs;
  for (const auto& entry : fs::directory_iterator(workspace + "/uploads/thumbs"))
    thumbs.push_back(entry.path().filename());
  std::sort(thumbs.begin(), thumbs.end());
  // Exactly the four image files got a thumbnail written when the gallery was listed.
  EXPECT_EQ(thumbs,
            (std::vector<std::string>{"th_edit_b.jpg", "th_img_a.png", "th_other.webp", "th_upload_f.gif"}));

  EXPECT_EQ(json::parse(get("/api/assets?type=video").body).size(), 3u);
  EXPECT_EQ(get("/api/assets?type=audio").body, "[]");

  // The login is saved after the server started, and later listings show its node id, so the link
  // is read when each request is answered.
  AuthTokens login;
  login.agentKey = "a";
  login.nodeId = "node_0123456789ab";
  ASSERT_TRUE(AuthManager::save(login));
  const json linked = json::parse(get("/api/assets?type=image").body);
  ASSERT_FALSE(linked.empty());
  for (const auto& entry : linked) EXPECT_EQ(entry["node_id"], "node_0123456789ab");
}

TEST_F(MediaRoutesTest, GalleryWithoutMediaFolderIsEmptyAndMakesTheThumbnailFolder) {
  startWithoutSocket();
  // With no media folder the list is empty, yet the thumbnail folder is still created.
  EXPECT_EQ(get("/api/assets").body, "[]");
  EXPECT_TRUE(fs::is_directory(workspace + "/uploads/thumbs"));
}

TEST_F(MediaRoutesTest, ImageChatGeneratesServesAndSavesTheImage) {
  test::FakeXaiServer xai;
  test::FakeXaiMedia fakeMedia(xai);
  const std::string png = "\x89PNG fake image bytes";
  fakeMedia.answerImages(test::kImageGenerationsPath, {fakeMedia.serveFile("/files/cat.png", png)});
  // The key and base URL are set before the server starts, so the image request goes to the fake
  // endpoint.
  env.set("XAI_API_KEY", "media-key").set("XAI_BASE_URL", xai.baseUrl());
  startWithoutSocket();

  const auto events = chatEvents({{"message", "a cat"}, {"model", "deze-imagine-image"}, {"session", "pics"}});
  // An image chat streams exactly four events: start, progress, done with the saved URLs, and the
  // chat's own done with zero tokens.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], (json{{"type", "media_start"}, {"media_type", "image"}, {"prompt", "a cat"}}));
  EXPECT_EQ(events[1], (json{{"type", "media_progress"},
                             {"status", "generating"},
                             {"media_type", "image"},
                             {"tool", "generate_image"}}));
  EXPECT_EQ(events[2]["type"], "media_done");
  EXPECT_EQ(events[2]["success"], true);
  ASSERT_EQ(events[2]["urls"].size(), 1u);
  const std::string url = events[2]["urls"][0]["url"];
  EXPECT_TRUE(url.starts_with("/uploads/reveruroz-media/img_")) << url;
  EXPECT_EQ(events[3], (json{{"type", "done"},
                             {"success", true},
                             {"cancelled", false},
                             {"session", "pics"},
                             {"prompt_tokens", 0},
                             {"completion_tokens", 0}}));

  // The served file holds exactly the bytes the fake endpoint returned.
  EXPECT_EQ(get(url).body, png);
  SessionData saved;
  ASSERT_TRUE(SessionManager(SessionManager::defaultSessionsDir()).load("pics", saved));
  // The session keeps the user's message and an assistant reply that embeds the saved image as a
  // markdown image.
  ASSERT_EQ(saved.messages.size(), 2u);
  EXPECT_EQ(saved.messages[1].content, "![image](" + url + ")\n");

  // A refused attachment is a failed generation, reported in both last events.
  const auto failed = chatEvents({{"message", "edit"},
                                  {"model", "deze-imagine-image"},
                                  {"session", "pics"},
                                  {"context_media", {{{"type", "image"}, {"url", "/uploads/../../etc/passwd"}}}}});
  ASSERT_EQ(failed.size(), 4u);
  EXPECT_EQ(failed[2]["success"], false);
  EXPECT_EQ(failed[3]["success"], false);
  ASSERT_TRUE(SessionManager(SessionManager::defaultSessionsDir()).load("pics", saved));
  EXPECT_TRUE(saved.messages.back().content.starts_with("Media generation failed: "))
      << saved.messages.back().content;
}

}  // namespace
}  // namespace deze
