#include "executor/MediaSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/FileIo.h"
#include "core/HttpClient.h"
#include "core/UniqueFd.h"
#include "executor/HttpHelpers.h"
#include "executor/ShellTools.h"
#include "executor/StopFlag.h"

namespace deze {
namespace {

constexpr long kDownloadTimeoutSeconds = 120;

std::mutex pollSettingsMutex;
MediaPollSettings pollSettings;

void removeQuietly(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace

std::string mediaFolderPath(const std::string& workspace) {
  return (std::filesystem::path(workspace) / "uploads" / "reveruroz-media").string();
}

std::string mediaUrl(const std::string& fileName) { return std::string(kMediaUrlPrefix) + fileName; }

bool downloadToFile(const std::string& url, const std::string& path, const std::atomic<bool>* stopFlag) {
  // O_NOFOLLOW: a link planted under the new name must not redirect the write.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return false;

  bool writeFailed = false;
  HttpRequest request = followingGetRequest(url, kDownloadTimeoutSeconds, stopFlag);
  request.onData = [&](std::string_view bytes) {
    if (writeAllToFd(fd.get(), bytes)) return true;
    writeFailed = true;
    return false;
  };
  const HttpResponse response = httpPerform(request);
  const bool closed = ::close(fd.release()) == 0;

  if (!response.error.empty() || !response.ok() || writeFailed || !closed) {
    removeQuietly(path);
    return false;
  }
  return true;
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

std::optional<SavedMedia> saveMediaFromUrl(const std::string& workspace, const std::string& prefix,
                                           const std::string& extension, const std::string& url,
                                           const std::atomic<bool>* stopFlag) {
  const std::filesystem::path folder = mediaFolderPath(workspace);
  std::filesystem::create_directories(folder);
  const std::string fileName = prefix + generateUuid() + extension;
  SavedMedia saved{(folder / fileName).string(), mediaUrl(fileName)};
  if (!downloadToFile(url, saved.path, stopFlag)) return std::nullopt;
  return saved;
}

MediaPollSettings mediaPollSettings() {
  std::lock_guard<std::mutex> lock(pollSettingsMutex);
  return pollSettings;
}

void setMediaPollSettings(MediaPollSettings settings) {
  std::lock_guard<std::mutex> lock(pollSettingsMutex);
  pollSettings = settings;
}

VideoJobResult pollVideoJob(const std::string& requestId, const std::string& apiKey,
                            const MediaPollSettings& settings, const std::atomic<bool>* stopFlag) {
  // Escaped so that an id from the answer cannot change the path or add a query.
  const std::string stateUrl = xaiBaseUrl() + "/v1/videos/" + percentEncode(requestId);
  for (int question = 0; question < settings.maxPolls; ++question) {
    if (!sleepUnlessStopped(settings.interval, stopFlag)) return {VideoJobOutcome::Stopped, nullptr};
    const HttpResult answer = httpGet(stateUrl, apiKey, stopFlag);
    if (stopRequested(stopFlag)) return {VideoJobOutcome::Stopped, nullptr};
    if (answer.status < 200 || answer.status > 299) continue;

    nlohmann::json state = nlohmann::json::parse(answer.body);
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
