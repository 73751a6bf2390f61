/*
 * Implements the shared media helpers: where the workspace's media folder and its URLs are,
 * opening that folder through the state-folder guard, downloading a URL into a new file there,
 * base64, and polling a video job. The poll pace and the download limits are process-wide values
 * behind mutexes, read and replaced whole through their accessors. saveMediaFromUrl takes a folder
 * from openMediaFolder, names a fresh file and hands it to downloadToFile. downloadToFile streams
 * the body to disk, deletes the file on any failure, and takes its message from downloadFailure.
 * pollVideoJob waits, asks, and repeats until the job ends, a stop is read or the questions run
 * out.
 */
#include "executor/MediaSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include "executor/FileToolSupport.h"
#include "executor/HttpHelpers.h"
#include "executor/ToolExecutor.h"
#include "executor/ShellTools.h"
#include "executor/ToolStop.h"
#include "files/FileIo.h"
#include "files/UniqueFd.h"
#include "net/HttpClient.h"
#include "text/JsonText.h"

namespace deze {
namespace {

// Whole-transfer limit handed to followingGetRequest, separate from the per-file byte limit.
constexpr long kDownloadTimeoutSeconds = 120;

// A process-wide setting that tests change while tools may read it.
template <typename Value>
class SharedSetting {
 public:
  // Returns a copy made under the lock, so a reader sees either the old or the new value in full,
  // never a half-written struct.
  Value get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  void set(Value value) {
    std::lock_guard<std::mutex> lock(mutex_);
    value_ = value;
  }

 private:
  // Mutable so that the const get() can lock it.
  mutable std::mutex mutex_;
  Value value_{};
};

// Value-initialised, so the struct's default members apply until a setter runs.
SharedSetting<MediaPollSettings> pollSettings;
SharedSetting<MediaDownloadLimits> downloadLimits;

// Why a finished transfer saved nothing, in the order a reader needs it: our own stops
// first, since the transfer itself then only reports that it was cut short.
std::string downloadFailure(const HttpResponse& response, bool tooLarge, std::uint64_t maxBytes,
                            int writeError, const std::string& path) {
  if (tooLarge) return "the file is larger than the limit of " + byteSizeText(maxBytes);
  if (writeError != 0) return "could not write " + path + ": " + std::strerror(writeError);
  if (response.cancelled) return "stopped";
  if (!response.error.empty()) return response.error;
  // Reached only when the transfer reported no error of its own; the text then comes from the
  // status and any answering proxy.
  return answeredStatusText(response.status, response.answeringProxy);
}

}  // namespace

std::string mediaFolderPath(const std::string& workspace) {
  return (std::filesystem::path(workspace) / "uploads" / "reveruroz-media").string();
}

std::string mediaUrl(const std::string& fileName) { return std::string(kMediaUrlPrefix) + fileName; }

MediaDownloadLimits mediaDownloadLimits() {
  return downloadLimits.get();
}

void setMediaDownloadLimits(MediaDownloadLimits limits) {
  downloadLimits.set(limits);
}

DownloadOutcome downloadToFile(const std::string& url, int dirFd, const std::string& name, const std::string& shown,
                               std::uint64_t maxBytes, const std::atomic<bool>* stopFlag) {
  // A new file only: neither a link nor another file planted under the name is written.
  UniqueFd fd(::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return {false, "could not create " + shown + ": " + std::strerror(errno)};

  // Set by the onData callback, which captures it by reference; 0 means every write succeeded.
  int writeError = 0;
  HttpRequest request = followingGetRequest(url, kDownloadTimeoutSeconds, stopFlag);
  request.maxBodyBytes = maxBytes;
  request.onData = [&](std::string_view bytes) {
    if (writeAllToFd(fd.get(), bytes)) return true;
    // errno may be 0 after a short write, so EIO stands in to keep the failure from reading as
    // success.
    writeError = errno != 0 ? errno : EIO;
    return false;
  };
  const HttpResponse response = httpPerform(request);
  const bool tooLarge = response.failure == HttpFailure::TooLarge;
  // release() hands the descriptor over so UniqueFd does not close it a second time; an error from
  // close counts only when no earlier write error was recorded.
  if (::close(fd.release()) != 0 && writeError == 0) writeError = errno;

  if (tooLarge || writeError != 0 || !response.error.empty() || !response.ok()) {
    ::unlinkat(dirFd, name.c_str(), 0);
    return {false, downloadFailure(response, tooLarge, maxBytes, writeError, shown)};
  }
  return {true, ""};
}

std::string base64Encode(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four output characters per started group of three bytes, for example 5 bytes give (5+2)/3*4 =
  // 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Each full group of three bytes forms 24 bits, read as four 6-bit alphabet indices from the
  // top.
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (static_cast<unsigned char>(bytes[i]) << 16) |
                                (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                                static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(alphabet[(group >> 18) & 0x3F]);
    out.push_back(alphabet[(group >> 12) & 0x3F]);
    out.push_back(alphabet[(group >> 6) & 0x3F]);
    out.push_back(alphabet[group & 0x3F]);
  }
  // One or two bytes remain. For example the single byte 0x4D gives group 0x4D0000 and indices 19
  // and 16, so the output is "TQ==".
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
  if (rest == 2) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
  out.push_back(alphabet[(group >> 18) & 0x3F]);
  out.push_back(alphabet[(group >> 12) & 0x3F]);
  out.push_back(rest == 2 ? alphabet[(group >> 6) & 0x3F] : '=');
  out.push_back('=');
  return out;
}

MediaFolder openMediaFolder(const StateFolderGuard& guard, const std::string& workspace) {
  MediaFolder folder;
  // Set first so that a failure answer can still name the folder.
  folder.path = mediaFolderPath(workspace);
  // Named with a final "/": the walk ends in the folder itself, made if missing.
  const filetools::GuardedPlace place =
      filetools::resolveGuarded(guard, folder.path + "/", GuardedFinalLink::Follow, GuardedMissing::Create);
  if (place.refusal) {
    folder.refusal = place.refusal;
    return folder;
  }
  if (!place.entry.dir) {
    // A zero error code falls back to ENOENT so the message always names a reason.
    folder.error = std::strerror(place.entry.error ? place.entry.error : ENOENT);
    return folder;
  }
  // The guarded entry gets its own close-on-exec duplicate of the parent descriptor while place
  // keeps its own. O_PATH|O_DIRECTORY yields a handle used only as the openat base of downloads.
  StateFolderGuard::Opened opened =
      guard.openEntry(GuardedEntry{UniqueFd(::fcntl(place.entry.dir.get(), F_DUPFD_CLOEXEC, 0)),
                                   place.entry.name, std::nullopt, 0},
                      O_PATH | O_DIRECTORY);
  if (opened.refusal) {
    // Unlike place.refusal above, this refusal is not yet an answer and is worded through
    // refusalAnswer.
    folder.refusal = filetools::refusalAnswer(folder.path, *opened.refusal);
  } else if (!opened.fd) {
    folder.error = std::strerror(opened.error ? opened.error : ENOENT);
  } else {
    folder.dir = std::move(opened.fd);
  }
  return folder;
}

std::string mediaFolderFailure(const MediaFolder& folder) {
  if (folder.refusal) return *folder.refusal;
  // Worded as the other failures between xAI's answer and the tool's own.
  return fixedError("Failed to parse response: cannot make the media folder " + filetools::shownPath(folder.path) +
                    ": " + folder.error);
}

MediaDownload saveMediaFromUrl(const MediaFolder& folder, const std::string& prefix, const std::string& extension,
                               const std::string& url, std::uint64_t maxBytes, const std::atomic<bool>* stopFlag) {
  // The name is built only from the caller's prefix and extension plus a generated id, never from
  // the URL.
  const std::string fileName = prefix + generateUuid() + extension;
  SavedMedia saved{(std::filesystem::path(folder.path) / fileName).string(), mediaUrl(fileName)};
  DownloadOutcome outcome = downloadToFile(url, folder.dir.get(), fileName, saved.path, maxBytes, stopFlag);
  // On failure saved and folderFailure are both empty; only the error text is set.
  if (!outcome) return {std::nullopt, std::move(outcome.error), std::nullopt};
  return {std::move(saved), "", std::nullopt};
}

MediaPollSettings mediaPollSettings() {
  return pollSettings.get();
}

void setMediaPollSettings(MediaPollSettings settings) {
  pollSettings.set(settings);
}

VideoJobResult pollVideoJob(const std::string& requestId, const std::string& apiKey,
                            const MediaPollSettings& settings, const std::atomic<bool>* stopFlag) {
  // Escaped so that an id from the answer cannot change the path or add a query.
  const std::string stateUrl = xaiBaseUrl() + "/v1/videos/" + percentEncode(requestId);
  // Each round waits before asking, so the first question comes one interval after submission. The
  // defaults give 60 × 5000 ms = 300 s of waiting.
  for (int question = 0; question < settings.maxPolls; ++question) {
    if (!sleepUnlessStopped(settings.interval, stopFlag)) return {VideoJobOutcome::Stopped, nullptr};
    const HttpResult answer = httpGet(stateUrl, apiKey, stopFlag);
    // Checked after the request so the result of a stopped question is never read as the job's
    // state.
    if (stopRequested(stopFlag)) return {VideoJobOutcome::Stopped, nullptr};
    // An answer past the bound would be the same the next time: the job's state cannot be read.
    if (answer.failure == HttpFailure::TooLarge) return {VideoJobOutcome::Failed, {{"error", answer.error}}};
    // A non-2xx answer only spends this question; the next round asks again after its wait.
    if (answer.status < 200 || answer.status > 299) continue;

    nlohmann::json state = parseOutsideJson(answer.body);
    const std::string status = state.value("status", std::string());
    if (status == "done") return {VideoJobOutcome::Done, std::move(state)};
    if (status == "failed" || status == "expired") return {VideoJobOutcome::Failed, std::move(state)};
  }
  // The questions ran out without an ending status, so there is no state to return.
  return {VideoJobOutcome::TimedOut, nullptr};
}

std::string videoUrlOf(const nlohmann::json& answer) {
  // The check comes first because find and value are only used on an object here.
  if (!answer.is_object()) return "";
  const auto video = answer.find("video");
  if (video == answer.end() || !video->is_object()) return "";
  return video->value("url", std::string());
}

}  // namespace deze
