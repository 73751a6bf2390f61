// The media files of the workspace: POST /api/upload stores a file attached in the chat
// as it arrives, GET /uploads/(.+) serves the files below "uploads" from disk, GET
// /api/assets lists the media folder as the gallery and makes its thumbnail copies.
// Every file is opened beneath a descriptor of its folder, and the folders are used only
// when they are real folders inside the workspace.

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "credentials/AuthManager.h"
#include "files/FileIo.h"
#include "files/UniqueFd.h"
#include "guard/Confinement.h"
#include "http/JsonReply.h"
#include "http/MultipartReader.h"
#include "routes/Routes.h"
#include "text/AsciiText.h"
#include "text/Utf8.h"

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

void answerText(HttpReply& res, int status, const char* text) {
  res.status = status;
  res.setContent(text, "text/plain");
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

// One upload as its body arrives: the first part named "file" goes straight to a new
// file of the media folder, counted against the limit on the way; a failed upload
// leaves no file behind.
class UploadReceiver {
 public:
  explicit UploadReceiver(ConfinedFolder media) : media_(std::move(media)) {}
  UploadReceiver(const UploadReceiver&) = delete;
  UploadReceiver& operator=(const UploadReceiver&) = delete;
  ~UploadReceiver() {
    if (!kept_) discard();
  }

  enum class Outcome { Stored, NoFile, BadName, TooLarge, SaveFailed, ReadFailed };

  // Reads the form from `req` (a multipart form with its boundary).
  Outcome receive(const IncomingRequest& req, const std::string& boundary) {
    MultipartReader form(
        boundary, [this](const FormPartHead& part) { return beginPart(part); },
        [this](std::string_view piece) { return takeBytes(piece); });
    const BodyRead read = req.readBody(UINT64_MAX, [&form](std::string_view piece) { return form.feed(piece); });
    if (outcome_) return *outcome_;
    if (read != BodyRead::Complete || !form.finished()) return Outcome::ReadFailed;
    if (!out_ && name_.empty()) return Outcome::NoFile;
    if (::close(out_.release()) != 0) return Outcome::SaveFailed;
    kept_ = true;
    return Outcome::Stored;
  }

  const std::string& storedName() const { return name_; }
  const std::string& clientName() const { return clientName_; }
  std::size_t size() const { return size_; }

 private:
  bool beginPart(const FormPartHead& part) {
    inFile_ = part.name == "file" && name_.empty();
    if (!inFile_) return true;  // other fields are not kept
    clientName_ = part.filename;
    if (holdsNul(clientName_)) return fail(Outcome::BadName);
    std::mt19937 generator(std::random_device{}());
    const std::string ext = uploadExtension(clientName_);
    // A name that exists already is drawn again: an upload never replaces a file.
    for (int draw = 0; draw < kNameDraws && !out_; ++draw) {
      name_ = drawUploadName(generator, ext);
      out_.reset(::openat(media_.fd(), name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      if (!out_ && errno != EEXIST) break;
    }
    if (!out_) {
      name_.clear();
      return fail(Outcome::SaveFailed);
    }
    return true;
  }

  bool takeBytes(std::string_view bytes) {
    if (!inFile_) return true;
    size_ += bytes.size();
    if (size_ > kMaxUploadBytes) return fail(Outcome::TooLarge);
    if (!writeAllToFd(out_.get(), bytes)) return fail(Outcome::SaveFailed);
    return true;
  }

  bool fail(Outcome outcome) {
    outcome_ = outcome;
    return false;
  }

  void discard() {
    out_.reset();
    if (!name_.empty()) ::unlinkat(media_.fd(), name_.c_str(), 0);
  }

  ConfinedFolder media_;
  UniqueFd out_;
  std::string name_;
  std::string clientName_;
  std::size_t size_ = 0;
  bool inFile_ = false;
  bool kept_ = false;
  std::optional<Outcome> outcome_;
};

// Whether the body's declared length leaves no doubt that its file is past the limit
// (the form's part heads and boundaries take far less than kFormBytes): it is refused
// before any of it is read.
bool declaresTooLargeUpload(const IncomingRequest& req) {
  constexpr std::uint64_t kFormBytes = 64 * 1024;
  const std::optional<std::uint64_t> length = req.bodySource ? req.bodySource->declaredLength() : std::nullopt;
  return length && *length > kMaxUploadBytes + kFormBytes;
}

void answerTooLargeUpload(HttpReply& res) {
  replyJson(res, 413, {{"error", "file too large (max 50MB)"}});
}

void handleUpload(ServerContext& context, const IncomingRequest& req, HttpReply& res) {
  const std::optional<std::string> boundary = MultipartReader::boundaryOf(req.headerValue("Content-Type"));
  if (!boundary) return replyJson(res, 400, {{"error", "no file uploaded"}});
  if (declaresTooLargeUpload(req)) return answerTooLargeUpload(res);
  const ConfinedFolder workspace(context.configCopy().workspace);
  ConfinedFolder media = workspace.subfolder(kMediaFolder, MissingFolders::Create);
  if (!media.valid()) {
    spdlog::warn("[Upload] No media folder in {}: {}", workspace.path().string(), std::strerror(errno));
    return replyJson(res, 500, {{"error", "failed to save file"}});
  }
  UploadReceiver upload(std::move(media));
  switch (upload.receive(req, *boundary)) {
    case UploadReceiver::Outcome::Stored: break;
    case UploadReceiver::Outcome::NoFile: return replyJson(res, 400, {{"error", "no file uploaded"}});
    case UploadReceiver::Outcome::BadName:
      return replyJson(res, 400, {{"error", "names must not hold NUL bytes"}});
    case UploadReceiver::Outcome::TooLarge: return answerTooLargeUpload(res);
    case UploadReceiver::Outcome::SaveFailed:
      spdlog::warn("[Upload] Could not write an upload: {}", std::strerror(errno));
      return replyJson(res, 500, {{"error", "failed to save file"}});
    case UploadReceiver::Outcome::ReadFailed:
      return replyJson(res, 400, {{"error", "upload cut short"}});
  }
  const std::string& name = upload.storedName();
  replyJson(res, 200,
            {{"url", kMediaUrl + name},
             {"type", name.starts_with("upload_vid_") ? "video" : "image"},
             {"filename", upload.clientName()},
             {"size", upload.size()}});
}

// ---- Serving ---------------------------------------------------------------------

void handleServe(ServerContext& context, const IncomingRequest& req, HttpReply& res) {
  const std::string capture = req.matches[1];
  const ConfinedFolder workspace(context.configCopy().workspace);
  // The uploads folder must be a real folder of the workspace, the file one below it;
  // both are opened beneath their parent, and the file is served from its descriptor.
  const ConfinedFolder uploads = workspace.subfolder("uploads", MissingFolders::Fail);
  if (!uploads.valid())
    return answerText(res, errno == EXDEV ? 403 : 404, errno == EXDEV ? "Forbidden" : "Not found");
  auto fd = std::make_shared<UniqueFd>(uploads.open(capture, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!*fd) {
    const int error = errno;
    std::error_code ec;
    const bool missing = fs::status(uploads.path() / capture, ec).type() == fs::file_type::not_found;
    if (error == ENOENT || error == ENOTDIR || missing) return answerText(res, 404, "Not found");
    if (error == EXDEV) return answerText(res, 403, "Forbidden");
    res.status = 500;
    return;
  }
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0 || !S_ISREG(info.st_mode)) return answerText(res, 404, "Not found");
  if (isCredentialFile(info)) return answerText(res, 403, "Forbidden");
  ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) & ~O_NONBLOCK);

  const auto size = static_cast<std::size_t>(info.st_size);
  res.setHeader("Cache-Control", "public, max-age=3600");
  res.setHeader("X-Content-Type-Options", "nosniff");
  const std::string type = contentTypeFor(openedPath(fd->get()).extension().string());
  // Sent from disk piece by piece; the server cuts out the ranges the request asks for.
  res.setBodyWriter(size, type, [fd](std::size_t offset, std::size_t length, ReplySink& sink) {
    std::string piece(std::min(length, kServePieceBytes), '\0');
    const ssize_t got = ::pread(fd->get(), piece.data(), piece.size(), static_cast<off_t>(offset));
    if (got <= 0) return false;  // the file shrank or cannot be read
    return sink.write(std::string_view(piece.data(), static_cast<std::size_t>(got)));
  });
}

// ---- Gallery ---------------------------------------------------------------------

// Copies the open file `from` to a new entry `name` of the thumbnail folder; an existing
// entry is never replaced, and a failed copy leaves none.
void copyThumbnail(int from, const ConfinedFolder& thumbs, const std::string& name) {
  UniqueFd out(::openat(thumbs.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!out) return;
  bool written = true;
  const bool read = readFdPieces(from, [&](std::string_view piece) {
    written = writeAllToFd(out.get(), piece);
    return written;
  });
  if (read && written && ::close(out.release()) == 0) return;
  ::unlinkat(thumbs.fd(), name.c_str(), 0);  // no half copy left to be shown
}

std::int64_t createdAt(const json& entry) {
  const auto found = entry.find("created_at");
  return found != entry.end() && found->is_number_integer() ? found->get<std::int64_t>() : 0;
}

bool compareAssetsByCreatedAt(const json& a, const json& b) { return createdAt(a) > createdAt(b); }

void handleAssets(ServerContext& context, const IncomingRequest& req, HttpReply& res) {
  const ConfinedFolder workspace(context.configCopy().workspace);
  // Both folders are used only as real folders inside the workspace.
  const ConfinedFolder thumbs = workspace.subfolder(kThumbFolder, MissingFolders::Create);
  if (!thumbs.valid()) throw std::runtime_error(std::string("no thumbnail folder: ") + std::strerror(errno));
  const ConfinedFolder media = workspace.subfolder(kMediaFolder, MissingFolders::Fail);
  if (!media.valid()) return replyJson(res, 200, json::array());
  const std::string filter = req.paramValue("type");
  const auto login = AuthManager::load();
  const std::string nodeId = login ? login->nodeId : "";

  json assets = json::array();
  for (const auto& entry :
       fs::directory_iterator(media.path(), fs::directory_options::skip_permission_denied)) {
    const std::string name = entry.path().filename().string();
    if (!isValidUtf8(name)) continue;  // its URL could not be written
    const std::string ext = extensionOf(name);
    const std::string type = isVideoUploadExtension(ext) ? "video" : isImageExtension(ext) ? "image" : "";
    if (type.empty() || (!filter.empty() && filter != type)) continue;
    // Opened beneath the media folder: a link that leads out of it is not media of this
    // workspace, and a credential file is never copied or listed.
    const UniqueFd file = media.open(name, O_RDONLY | O_NONBLOCK);
    struct stat info {};
    if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || isCredentialFile(info))
      continue;

    const std::string url = kMediaUrl + name;
    std::string thumbUrl = url;
    if (type == "image") {
      const std::string thumbName = "th_" + name;
      thumbUrl = kThumbUrl + thumbName;
      struct stat existing {};
      if (::fstatat(thumbs.fd(), thumbName.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0)
        copyThumbnail(file.get(), thumbs, thumbName);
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

void addMediaRoutes(RouteTable& routes, ServerContext& context, PlatformState& /*platform*/, ChatState&) {
  routes.bodyStreams[RouteId::Upload] = [&context](const IncomingRequest& req, HttpReply& res) {
    handleUpload(context, req, res);
  };
  routes[RouteId::UploadedFile] = [&context](const IncomingRequest& req, HttpReply& res) {
    handleServe(context, req, res);
  };
  routes[RouteId::Assets] = [&context](const IncomingRequest& req, HttpReply& res) {
    handleAssets(context, req, res);
  };
}

}  // namespace deze
