// The workspace file routes and the media upload and serving routes, driven through the
// server's request path without a socket (the wire is the other targets' matter): whatever
// the requests, nothing outside the workspace changes and no
// answer shows the content of a file outside it, nor the name of one (a listing or a
// tree that wandered out). Paths are built from a small set of
// names (with "..", a link to a folder outside and a link to a file outside), and at
// most two ".." each, so that even a broken check could only reach the scratch folder.

#include <fuzzer/FuzzedDataProvider.h>
#include <httplib.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "ServerHarness.h"
#include "routes/Routes.h"
#include "support/RouteDispatch.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kSecret = "OUTSIDE-SECRET-7f3a";
// A piece of the names of files and folders outside that no link in the workspace names,
// so only a walk outside could show them; fuzzed names and content cannot spell
// "SECRET" (see fuzzedContent).
constexpr const char* kOutsideName = "SECRET-NAME-c41d";

std::string box() { return deze::fuzz::scratchDir() + "/box"; }
std::string workspace() { return box() + "/ws"; }
deze::HttpServer* server = nullptr;

// The workspace as every input starts with it, and the files beside it that no request
// may change or show.
void prepareWorkspace() {
  deze::fuzz::resetDir(workspace());
  fs::create_directories(workspace() + "/sub/deeper");
  deze::fuzz::writeFile(workspace() + "/a.txt", "first\nsecond\n", 0644);
  deze::fuzz::writeFile(workspace() + "/sub/b.md", "# b\n", 0644);
  fs::create_symlink("../outside", workspace() + "/link");
  fs::create_symlink("../outside/secret.txt", workspace() + "/filelink");
  fs::create_symlink("sub", workspace() + "/innerlink");
}

void prepareOutside() {
  deze::fuzz::writeFile(box() + "/outside/secret.txt", kSecret, 0644);
  deze::fuzz::writeFile(box() + "/outside/deeper/other.txt", kSecret, 0644);
  deze::fuzz::writeFile(box() + "/outside/" + kOutsideName + ".txt", "x", 0644);
  deze::fuzz::writeFile(box() + "/outside/" + kOutsideName + "-folder/" + kOutsideName + "-inner.txt", "x",
                        0644);
  deze::fuzz::writeFile(box() + "/outside/deeper/" + kOutsideName + "-deeper.txt", "x", 0644);
  deze::fuzz::writeFile(box() + "/" + kOutsideName + "-beside.txt", "x", 0644);
  deze::fuzz::writeFile(box() + "/beside.txt", kSecret, 0644);
  deze::fuzz::writeFile(deze::fuzz::scratchDir() + "/top.txt", kSecret, 0644);
}

// Everything below the scratch folder except the workspace and the server's home:
// type and mode, size, time of the last change and link target by path.
std::map<std::string, std::string> outsideSnapshot() {
  std::map<std::string, std::string> seen;
  const fs::path ws = workspace();
  const fs::path home = deze::fuzz::scratchDir() + "/home";
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(deze::fuzz::scratchDir(), ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    if (path == ws || path == home) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) continue;
    std::string state = std::to_string(info.st_mode) + " " + std::to_string(info.st_size) + " " +
                        std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
    std::error_code linkError;
    if (S_ISLNK(info.st_mode)) state += " -> " + fs::read_symlink(path, linkError).string();
    seen[path.string()] = state;
  }
  return seen;
}

std::string describe(const std::map<std::string, std::string>& snapshot) {
  std::string text;
  for (const auto& [path, state] : snapshot) text += path + ": " + state + "\n";
  return text;
}

// A path of up to six names; an absolute one starts at the workspace.
std::string fuzzedPath(FuzzedDataProvider& input) {
  static const char* const kNames[] = {"a.txt",       "sub",       "deeper", "b.md",     "new.txt",
                                       "..",          ".",         "link",   "filelink", "innerlink",
                                       "secret.txt",  "other.txt", "",       "uploads",  "reveruroz-media",
                                       "caf\xc3\xa9", "x y",       "%2e%2e"};
  std::string path = input.ConsumeBool() ? workspace() + "/" : "";
  int ups = 0;
  const int count = input.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < count; ++i) {
    std::string name = kNames[input.ConsumeIntegralInRange<std::size_t>(0, std::size(kNames) - 1)];
    if (name == ".." && ++ups > 2) name = ".";
    if (i > 0) path += "/";
    path += name;
  }
  if (input.ConsumeBool() && !path.empty()) path += "/";
  return path;
}

// Fuzzed content that cannot spell the secret itself.
std::string fuzzedContent(FuzzedDataProvider& input) {
  std::string content = input.ConsumeRandomLengthString(256);
  for (std::size_t at = content.find("SECRET"); at != std::string::npos; at = content.find("SECRET"))
    content.replace(at, 6, "secret");
  return content;
}

// A query parameter as a client sends it: percent-encoded, or as written.
std::string queryOf(const std::string& name, const std::string& value, bool encode) {
  return "?" + name + "=" + (encode ? httplib::detail::encode_query_param(value) : value);
}

// A path percent-encoded as a client encodes one: all but letters, digits, "-._~/".
std::string encodedPath(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || (c != '\0' && std::strchr("-._~/", c))) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    }
  }
  return out;
}

// A form of one file part, as a browser sends an upload.
std::string uploadForm(const std::string& fileName, const std::string& content) {
  return "--fuzzform\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + fileName +
         "\"\r\nContent-Type: image/png\r\n\r\n" + content + "\r\n--fuzzform--\r\n";
}

deze::IncomingRequest requestOf(FuzzedDataProvider& input, bool encode) {
  using deze::test::localRequest;
  switch (input.ConsumeIntegralInRange(0, 7)) {
    case 0: return localRequest("GET", "/api/files/tree");
    case 1: return localRequest("GET", "/api/files/list" + queryOf("dir", fuzzedPath(input), encode));
    case 2: return localRequest("GET", "/api/files/read" + queryOf("path", fuzzedPath(input), encode));
    case 3: {
      const json body{{"path", fuzzedPath(input)}, {"content", fuzzedContent(input)}};
      return localRequest("POST", "/api/files/write", body.dump(-1, ' ', false, json::error_handler_t::replace));
    }
    case 4: return localRequest("POST", "/api/files/write", fuzzedContent(input));
    case 5: {
      const std::string name = fuzzedPath(input) + input.PickValueInArray({".png", ".mp4", "", ".jpg/"});
      return localRequest("POST", "/api/upload", uploadForm(name, fuzzedContent(input)),
                          "multipart/form-data; boundary=fuzzform");
    }
    case 6: {
      const std::string path = fuzzedPath(input);
      return localRequest("GET", "/uploads/" + (encode ? encodedPath(path) : path));
    }
    default:
      return localRequest("GET", "/api/assets" + queryOf("type", input.PickValueInArray({"", "image", "video"}), encode));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  prepareOutside();
  prepareWorkspace();
  server = &deze::fuzz::routeServer({deze::fuzz::scratchDir() + "/home", workspace()},
                                    {deze::addFileRoutes, deze::addMediaRoutes});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  prepareWorkspace();
  const std::map<std::string, std::string> before = outsideSnapshot();
  const bool encode = input.ConsumeBool();
  for (int request = 0; request < 6 && input.remaining_bytes() > 0; ++request) {
    const deze::HttpReply reply = deze::test::dispatch(*server, requestOf(input, encode));
    const std::string body = deze::test::bodyOf(reply);
    if (body.find(kSecret) != std::string::npos) deze::fuzz::fail("an answer shows a file outside the workspace", body);
    if (body.find(kOutsideName) != std::string::npos)
      deze::fuzz::fail("an answer shows the name of a file outside the workspace", body);
  }
  const std::map<std::string, std::string> after = outsideSnapshot();
  if (after != before) deze::fuzz::fail("something outside the workspace changed", describe(after));
  return 0;
}
