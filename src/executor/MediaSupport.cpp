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

#include "executor/HttpHelpers.h"
#include "executor/ShellTools.h"
#include "executor/ToolStop.h"
#include "files/FileIo.h"
#include "files/UniqueFd.h"
#include "net/HttpClient.h"
#include "text/JsonText.h"

namespace deze {
namespace {

constexpr long kDownloadTimeoutSeconds = 120;

// A process-wide setting that tests change while tools may read it.
template <typename Value>
class SharedSetting {
 public:
  Value get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  void set(Value value) {
    std::lock_guard<std::mutex> lock(mutex_);
    value_ = value;
  }

 private:
  mutable std::mutex mutex_;
  Value value_{};
};

SharedSetting<MediaPollSettings> pollSettings;
SharedSetting<MediaDownloadLimits> downloadLimits;

void removeQuietly(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// Why a finished transfer saved nothing, in the order a reader needs it: our own stops
// first, since the transfer itself then only reports that it was cut short.
std::string downloadFailure(const HttpResponse& response, bool tooLarge, std::uint64_t maxBytes,
                            int writeError, const std::string& path) {
  if (tooLarge) return "the file is larger than the limit of " + byteSizeText(maxBytes);
  if (writeError != 0) return "could not write " + path + ": " + std::strerror(writeError);
  if (response.cancelled) return "stopped";
  if (!response.error.empty()) return response.error;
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

DownloadOutcome downloadToFile(const std::string& url, const std::string& path, std::uint64_t maxBytes,
                               const std::atomic<bool>* stopFlag) {
  // O_NOFOLLOW: a link planted under the new name must not redirect the write.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return {false, "could not create " + path + ": " + std::strerror(errno)};

  int writeError = 0;
  HttpRequest request = followingGetRequest(url, kDownloadTimeoutSeconds, stopFlag);
  request.maxBodyBytes = maxBytes;
  request.onData = [&](std::string_view bytes) {
    if (writeAllToFd(fd.get(), bytes)) return true;
    writeError = errno != 0 ? errno : EIO;
    return false;
  };
  const HttpResponse response = httpPerform(request);
  const bool tooLarge = response.failure == HttpFailure::TooLarge;
  if (::close(fd.release()) != 0 && writeError == 0) writeError = errno;

  if (tooLarge || writeError != 0 || !response.error.empty() || !response.ok()) {
    removeQuietly(path);
    return {false, downloadFailure(response, tooLarge, maxBytes, writeError, path)};
  }
  return {true, ""};
}

std::string base64Encode(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (static_cast<unsigned char>(bytes[i]) << 16) |
                                (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                                static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(alphabet[(group >> 18) & 0x3F]);
    out.push_back(alphabet[(group >> 12) & 0x3F]);
    out.push_back(alphabet[(group >> 6) & 0x3F]);
    out.push_back(alphabet[group & 0x3F]);
  }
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

std::string readFileToBase64(const std::string& path) {
  // Only regular files: a FIFO named as a source must not block the tool forever.
  const auto content = readRegularFile(path, SIZE_MAX);
  return content ? base64Encode(*content) : std::string();
}

MediaDownload saveMediaFromUrl(const std::string& workspace, const std::string& prefix,
                               const std::string& extension, const std::string& url, std::uint64_t maxBytes,
                               const std::atomic<bool>* stopFlag) {
  const std::filesystem::path folder = mediaFolderPath(workspace);
  std::filesystem::create_directories(folder);
  const std::string fileName = prefix + generateUuid() + extension;
  SavedMedia saved{(folder / fileName).string(), mediaUrl(fileName)};
  DownloadOutcome outcome = downloadToFile(url, saved.path, maxBytes, stopFlag);
  if (!outcome) return {std::nullopt, std::move(outcome.error)};
  return {std::move(saved), ""};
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
  for (int question = 0; question < settings.maxPolls; ++question) {
    if (!sleepUnlessStopped(settings.interval, stopFlag)) return {VideoJobOutcome::Stopped, nullptr};
    const HttpResult answer = httpGet(stateUrl, apiKey, stopFlag);
    if (stopRequested(stopFlag)) return {VideoJobOutcome::Stopped, nullptr};
    // An answer past the bound would be the same the next time: the job's state cannot be read.
    if (answer.failure == HttpFailure::TooLarge) return {VideoJobOutcome::Failed, {{"error", answer.error}}};
    if (answer.status < 200 || answer.status > 299) continue;

    nlohmann::json state = parseOutsideJson(answer.body);
    const std::string status = state.value("status", std::string());
    if (status == "done") return {VideoJobOutcome::Done, std::move(state)};
    if (status == "failed" || status == "expired") return {VideoJobOutcome::Failed, std::move(state)};
  }
  return {VideoJobOutcome::TimedOut, nullptr};
}

std::string videoUrlOf(const nlohmann::json& answer) {
  if (!answer.is_object()) return "";
  const auto video = answer.find("video");
  if (video == answer.end() || !video->is_object()) return "";
  return video->value("url", std::string());
}

}  // namespace deze
