// The media files of the workspace: POST /api/upload stores a file attached in the chat,
// GET /uploads/(.+) serves the files below "uploads" from disk, GET /api/assets lists the
// media folder as the gallery and makes its thumbnail copies.

#include <fcntl.h>
#include <httplib.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "core/FileIo.h"
#include "core/UniqueFd.h"
#include "core/Utf8.h"
#include "credentials/AuthManager.h"
#include "http/Reply.h"
#include "routes/Routes.h"

namespace deze {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::size_t kMaxUploadBytes = 52428800;  // 50 MiB
constexpr std::size_t kServePieceBytes = 64 * 1024;
constexpr int kNameDraws = 16;
constexpr const char* kMediaFolder = "uploads/reveruroz-media";
constexpr const char* kThumbFolder = "uploads/thumbs";
constexpr const char* kMediaUrl = "/uploads/reveruroz-media/";
constexpr const char* kThumbUrl = "/uploads/thumbs/";

bool isVideoUploadExtension(const std::string& ext) {
  return ext == ".mp4" || ext == ".webm" || ext == ".mov";
}
bool isImageExtension(const std::string& ext) {
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".gif" || ext == ".webp";
}

std::string contentTypeFor(const std::string& ext) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".png", "image/png"},   {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
      {".webp", "image/webp"}, {".mp4", "video/mp4"},  {".webm", "video/webm"}, {".mov", "video/quicktime"}};
  for (const auto& [extension, type] : kTypes)
    if (ext == extension) return type;
  return "application/octet-stream";
}

// The text from a name's last "."; none when the name begins with its only dot.
std::string extensionOf(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return name.substr(dot);
}

std::string sourceOf(const std::string& name) {
  if (name.starts_with("img_")) return "generated";
  if (name.starts_with("edit_") || name.starts_with("edited_")) return "edited";
  if (name.starts_with("vid_") || name.starts_with("ext_")) return "generated";
  if (name.starts_with("upload_")) return "uploaded";
  return "unknown";
}

void answerText(httplib::Response& res, int status, const char* text) {
  res.status = status;
  res.set_content(text, "text/plain");
}

bool pathInsideFolder(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// ---- Upload ----------------------------------------------------------------------

// The stored extension: the client's from its last "." when that is a dot and 1 to 16
// letters or digits, else ".bin".
std::string uploadExtension(const std::string& clientName) {
  const auto dot = clientName.rfind('.');
  if (dot == std::string::npos) return ".bin";
  const std::string ext = clientName.substr(dot);
  if (ext.size() < 2 || ext.size() > 17) return ".bin";
  for (std::size_t i = 1; i < ext.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(ext[i]))) return ".bin";
  return ext;
}

std::string drawUploadName(std::mt19937& generator, const std::string& ext) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::uniform_int_distribution<int> digit(0, 15);
  std::string name = isVideoUploadExtension(ext) ? "upload_vid_" : "upload_img_";
  for (int i = 0; i < 8; ++i) name += kHex[digit(generator)];
  return name + ext;
}

void handleUpload(ServerContext& context, const httplib::Request& req, httplib::Response& res) {
  if (!req.has_file("file")) return replyJson(res, 400, {{"error", "no file uploaded"}});
  const httplib::MultipartFormData file = req.get_file_value("file");
  if (file.content.size() > kMaxUploadBytes)
    return replyJson(res, 413, {{"error", "file too large (max 50MB)"}});

  const fs::path folder = fs::path(context.configCopy().workspace) / kMediaFolder;
  fs::create_directories(folder);
  const std::string ext = uploadExtension(file.filename);
  std::mt19937 generator(std::random_device{}());
  // A name that exists already is drawn again: an upload never replaces a file.
  std::string name;
  UniqueFd out;
  for (int draw = 0; draw < kNameDraws && !out; ++draw) {
    name = drawUploadName(generator, ext);
    out.reset(::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!out && errno != EEXIST) break;
  }
  if (!out) return replyJson(res, 500, {{"error", "failed to save file"}});
  const bool saved = writeAllToFd(out.get(), file.content);
  const bool closed = ::close(out.release()) == 0;
  if (!saved || !closed) {
    std::error_code ignored;
    fs::remove(folder / name, ignored);
    spdlog::warn("[Upload] Could not write {}", (folder / name).string());
    return replyJson(res, 500, {{"error", "failed to save file"}});
  }
  replyJson(res, 200,
            {{"url", kMediaUrl + name},
             {"type", name.starts_with("upload_vid_") ? "video" : "image"},
             {"filename", file.filename},
             {"size", file.content.size()}});
}

// ---- Serving ---------------------------------------------------------------------

void handleServe(ServerContext& context, const httplib::Request& req, httplib::Response& res) {
  const fs::path workspace = context.configCopy().workspace;
  const fs::path uploads = workspace / "uploads";
  std::error_code error;
  const fs::path target = fs::canonical(uploads / fs::path(req.matches[1].str()), error);
  if (error || !fs::exists(target, error)) return answerText(res, 404, "Not found");
  const fs::path root = fs::canonical(uploads, error);
  const fs::path home = fs::canonical(workspace, error);
  // The uploads folder itself must be the workspace's, not a link to elsewhere.
  if (error || !pathInsideFolder(root, home) || !pathInsideFolder(target, root))
    return answerText(res, 403, "Forbidden");

  auto fd = std::make_shared<UniqueFd>(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!*fd) {
    res.status = 500;
    return;
  }
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0 || !S_ISREG(info.st_mode)) return answerText(res, 404, "Not found");
  ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) & ~O_NONBLOCK);

  res.set_header("Cache-Control", "public, max-age=3600");
  res.set_header("X-Content-Type-Options", "nosniff");
  const auto size = static_cast<std::size_t>(info.st_size);
  // Sent from disk piece by piece; the library asks for the ranges a request names.
  res.set_content_provider(size, contentTypeFor(target.extension().string()),
                           [fd](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             std::string piece(std::min(length, kServePieceBytes), '\0');
                             const ssize_t got =
                                 ::pread(fd->get(), piece.data(), piece.size(), static_cast<off_t>(offset));
                             if (got <= 0) return false;  // the file shrank or cannot be read
                             return sink.write(piece.data(), static_cast<std::size_t>(got));
                           });
}

// ---- Gallery ---------------------------------------------------------------------

// Copies `from` to a new file `to`; an existing file is never replaced.
void copyThumbnail(const fs::path& from, const fs::path& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return;
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!out) return;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) return;
    if (got < 0 || !writeAllToFd(out.get(), std::string_view(buffer, static_cast<std::size_t>(got)))) break;
  }
  out.reset();
  std::error_code ignored;
  fs::remove(to, ignored);  // no half copy left to be shown
}

std::int64_t createdAt(const json& entry) {
  const auto found = entry.find("created_at");
  return found != entry.end() && found->is_number_integer() ? found->get<std::int64_t>() : 0;
}

bool compareAssetsByCreatedAt(const json& a, const json& b) { return createdAt(a) > createdAt(b); }

void handleAssets(ServerContext& context, const httplib::Request& req, httplib::Response& res) {
  const fs::path workspace = context.configCopy().workspace;
  const fs::path media = workspace / kMediaFolder;
  const fs::path thumbs = workspace / kThumbFolder;
  fs::create_directories(thumbs);
  std::error_code error;
  if (!fs::exists(media, error)) return replyJson(res, 200, json::array());
  const std::string filter = req.get_param_value("type");
  const fs::path mediaRoot = fs::canonical(media, error);
  if (error) return replyJson(res, 200, json::array());
  const auto login = AuthManager::load();
  const std::string nodeId = login ? login->nodeId : "";

  json assets = json::array();
  for (const auto& entry : fs::directory_iterator(media, fs::directory_options::skip_permission_denied)) {
    const std::string name = entry.path().filename().string();
    if (!isValidUtf8(name)) continue;  // its URL could not be written
    struct stat info {};
    if (::stat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    // A link that leads out of the media folder is not media of this workspace.
    const fs::path real = fs::canonical(entry.path(), error);
    if (error || !pathInsideFolder(real, mediaRoot)) continue;
    const std::string ext = extensionOf(name);
    const std::string type = isVideoUploadExtension(ext) ? "video" : isImageExtension(ext) ? "image" : "";
    if (type.empty() || (!filter.empty() && filter != type)) continue;

    const std::string url = kMediaUrl + name;
    std::string thumbUrl = url;
    if (type == "image") {
      const std::string thumbName = "th_" + name;
      thumbUrl = kThumbUrl + thumbName;
      if (!fs::exists(fs::symlink_status(thumbs / thumbName, error))) copyThumbnail(real, thumbs / thumbName);
    }
    assets.push_back({{"id", name},
                      {"filename", name},
                      {"url", url},
                      {"thumb_url", thumbUrl},
                      {"type", type},
                      {"source", sourceOf(name)},
                      {"size", static_cast<std::uint64_t>(info.st_size)},
                      {"created_at", static_cast<std::int64_t>(info.st_mtime)},
                      {"node_id", nodeId}});
  }
  std::stable_sort(assets.begin(), assets.end(), compareAssetsByCreatedAt);
  replyJson(res, 200, assets);
}

}  // namespace

void addMediaRoutes(RouteTable& routes, ServerContext& context) {
  routes[RouteId::Upload] = [&context](const httplib::Request& req, httplib::Response& res) {
    handleUpload(context, req, res);
  };
  routes[RouteId::UploadedFile] = [&context](const httplib::Request& req, httplib::Response& res) {
    handleServe(context, req, res);
  };
  routes[RouteId::Assets] = [&context](const httplib::Request& req, httplib::Response& res) {
    handleAssets(context, req, res);
  };
}

}  // namespace deze
