// The media files of the workspace: POST /api/upload stores a file attached in the chat
// as it arrives, GET /uploads/(.+) serves the files below "uploads" from disk, GET
// /api/assets lists the media folder as the gallery and makes its thumbnail copies.
// Every file is opened beneath a descriptor of its folder, and the folders are used only
// when they are real folders inside the workspace.

#include <fcntl.h>
#include <httplib.h>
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

#include "core/Confinement.h"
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

  Outcome receive(const httplib::ContentReader& reader) {
    const bool read = reader(
        [this](const httplib::MultipartFormData& part) { return beginPart(part); },
        [this](const char* data, std::size_t size) { return takeBytes(std::string_view(data, size)); });
    if (outcome_) return *outcome_;
    if (!read) return Outcome::ReadFailed;
    if (!out_ && name_.empty()) return Outcome::NoFile;
    if (::close(out_.release()) != 0) return Outcome::SaveFailed;
    kept_ = true;
    return Outcome::Stored;
  }

  const std::string& storedName() const { return name_; }
  const std::string& clientName() const { return clientName_; }
  std::size_t size() const { return size_; }

 private:
  bool beginPart(const httplib::MultipartFormData& part) {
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
bool declaresTooLargeUpload(const httplib::Request& req) {
  constexpr std::uint64_t kFormBytes = 64 * 1024;
  if (!req.has_header("Content-Length")) return false;
  return req.get_header_value<std::uint64_t>("Content-Length") > kMaxUploadBytes + kFormBytes;
}

void answerTooLargeUpload(httplib::Response& res) {
  replyJson(res, 413, {{"error", "file too large (max 50MB)"}});
}

void handleUpload(ServerContext& context, const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader& reader) {
  if (!req.is_multipart_form_data()) return replyJson(res, 400, {{"error", "no file uploaded"}});
  if (declaresTooLargeUpload(req)) return answerTooLargeUpload(res);
  const ConfinedFolder workspace(context.configCopy().workspace);
  ConfinedFolder media = workspace.subfolder(kMediaFolder, MissingFolders::Create);
  if (!media.valid()) {
    spdlog::warn("[Upload] No media folder in {}: {}", workspace.path().string(), std::strerror(errno));
    return replyJson(res, 500, {{"error", "failed to save file"}});
  }
  UploadReceiver upload(std::move(media));
  switch (upload.receive(reader)) {
    case UploadReceiver::Outcome::Stored: break;
    case UploadReceiver::Outcome::NoFile: return replyJson(res, 400, {{"error", "no file uploaded"}});
    case UploadReceiver::Outcome::BadName:
      return replyJson(res, 400, {{"error", "names must not hold NUL bytes"}});
    case UploadReceiver::Outcome::TooLarge: return answerTooLargeUpload(res);
    case UploadReceiver::Outcome::SaveFailed:
      spdlog::warn("[Upload] Could not write an upload: {}", std::strerror(errno));
      return replyJson(res, 500, {{"error", "failed to save file"}});
    case UploadReceiver::Outcome::ReadFailed:
      // The library refuses a declared length past its own limit with 413.
      if (res.status == 413) return answerTooLargeUpload(res);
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

// More byte ranges than this (once merged) are not answered as ranges: the file goes
// out whole.
constexpr std::size_t kMostByteRanges = 8;

// Clamps the request's byte ranges to a file of `size` bytes, as the library does for a
// reply held in memory: a range past the end is cut at the end, one that starts past
// it is dropped. Ranges that overlap or touch are merged into one, so that no byte is
// sent twice. False when nothing is left (the answer is then 416).
bool clampRanges(httplib::Ranges& ranges, std::size_t size) {
  httplib::Ranges kept;
  const auto total = static_cast<ssize_t>(size);
  for (auto [first, last] : ranges) {
    if (first < 0) {  // "-n": the last n bytes
      if (last <= 0 || total == 0) continue;
      first = std::max<ssize_t>(0, total - last);
      last = total - 1;
    } else {
      if (first >= total) continue;
      last = last < 0 ? total - 1 : std::min(last, total - 1);
      if (last < first) continue;
    }
    kept.emplace_back(first, last);
  }
  std::sort(kept.begin(), kept.end());
  ranges.clear();
  for (const auto& range : kept) {
    if (!ranges.empty() && range.first <= ranges.back().second + 1) {
      ranges.back().second = std::max(ranges.back().second, range.second);
    } else {
      ranges.push_back(range);
    }
  }
  return !ranges.empty();
}

void handleServe(ServerContext& context, const httplib::Request& req, httplib::Response& res) {
  // The library applies the request's ranges to whatever is answered, so only the
  // file itself is answered with them. The request object is the library's own.
  auto& ranges = const_cast<httplib::Request&>(req).ranges;
  const auto refuse = [&](int status, const char* text) {
    ranges.clear();
    if (text) return answerText(res, status, text);
    res.status = status;
  };
  const std::string capture = req.matches[1].str();
  const ConfinedFolder workspace(context.configCopy().workspace);
  // The uploads folder must be a real folder of the workspace, the file one below it;
  // both are opened beneath their parent, and the file is served from its descriptor.
  const ConfinedFolder uploads = workspace.subfolder("uploads", MissingFolders::Fail);
  if (!uploads.valid()) return refuse(errno == EXDEV ? 403 : 404, errno == EXDEV ? "Forbidden" : "Not found");
  auto fd = std::make_shared<UniqueFd>(uploads.open(capture, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!*fd) {
    const int error = errno;
    std::error_code ec;
    const bool missing = fs::status(uploads.path() / capture, ec).type() == fs::file_type::not_found;
    if (error == ENOENT || error == ENOTDIR || missing) return refuse(404, "Not found");
    if (error == EXDEV) return refuse(403, "Forbidden");
    return refuse(500, nullptr);
  }
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0 || !S_ISREG(info.st_mode)) return refuse(404, "Not found");
  if (isCredentialFile(info)) return refuse(403, "Forbidden");
  ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) & ~O_NONBLOCK);

  const auto size = static_cast<std::size_t>(info.st_size);
  // The library sends the ranges of a reply from a provider as they are asked for;
  // they are made to fit the file first.
  if (!ranges.empty() && !clampRanges(ranges, size)) {
    refuse(416, nullptr);
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    return;
  }
  if (ranges.size() > kMostByteRanges) ranges.clear();
  res.set_header("Cache-Control", "public, max-age=3600");
  res.set_header("X-Content-Type-Options", "nosniff");
  const std::string type = contentTypeFor(openedPath(fd->get()).extension().string());
  // The library sends a provider's answer of no bytes without a length, and then closes
  // the connection: an empty file is answered as an empty body.
  if (size == 0) return res.set_content("", type);
  // Sent from disk piece by piece.
  res.set_content_provider(size, type, [fd](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
    std::string piece(std::min(length, kServePieceBytes), '\0');
    const ssize_t got = ::pread(fd->get(), piece.data(), piece.size(), static_cast<off_t>(offset));
    if (got <= 0) return false;  // the file shrank or cannot be read
    return sink.write(piece.data(), static_cast<std::size_t>(got));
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

void handleAssets(ServerContext& context, const httplib::Request& req, httplib::Response& res) {
  const ConfinedFolder workspace(context.configCopy().workspace);
  // Both folders are used only as real folders inside the workspace.
  const ConfinedFolder thumbs = workspace.subfolder(kThumbFolder, MissingFolders::Create);
  if (!thumbs.valid()) throw std::runtime_error(std::string("no thumbnail folder: ") + std::strerror(errno));
  const ConfinedFolder media = workspace.subfolder(kMediaFolder, MissingFolders::Fail);
  if (!media.valid()) return replyJson(res, 200, json::array());
  const std::string filter = req.get_param_value("type");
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

void addMediaRoutes(RouteTable& routes, ServerContext& context, PlatformState& /*platform*/) {
  routes.bodyStreams[RouteId::Upload] = [&context](const httplib::Request& req, httplib::Response& res,
                                                   const httplib::ContentReader& reader) {
    handleUpload(context, req, res, reader);
  };
  routes[RouteId::UploadedFile] = [&context](const httplib::Request& req, httplib::Response& res) {
    handleServe(context, req, res);
  };
  routes[RouteId::Assets] = [&context](const httplib::Request& req, httplib::Response& res) {
    handleAssets(context, req, res);
  };
}

}  // namespace deze
