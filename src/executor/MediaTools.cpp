// Image and video tools: requests to xAI's media endpoints, video job polling and the
// download of every produced file into the workspace's media folder.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "executor/FileToolSupport.h"
#include "executor/HttpHelpers.h"
#include "executor/MediaSupport.h"
#include "executor/ToolHandlers.h"
#include "executor/ToolExecutor.h"
#include "executor/ToolStop.h"
#include "files/Paths.h"
#include "net/HttpClient.h"
#include "text/Utf8.h"

namespace deze::handlers {
namespace {

using nlohmann::json;

constexpr long kSubmitTimeoutSeconds = 120;
constexpr std::size_t kErrorDetailBytes = 500;
constexpr const char* kDefaultImageModel = "deze-imagine-image";
constexpr const char* kDefaultVideoModel = "deze-imagine-video";

// Every one-member error is written like the executor's other fixed errors.
std::string errorAnswer(const std::string& message) { return fixedError(message); }
std::string promptRequired() { return errorAnswer("prompt required"); }
std::string keyMissing() { return errorAnswer("XAI_API_KEY not set"); }

// A status outside 200 to 299 with the start of the body, cut on a whole character;
// bytes of the body that are not UTF-8 are replaced, so the service's own words always
// reach the model. Status 0 (no complete answer) gives the transfer's reason instead,
// which names what failed. Written by the JSON library: compact, no blank after the
// colon, unlike the fixed errors.
std::string apiError(const HttpResult& result) {
  const std::string& detail = result.status == 0 && !result.error.empty() ? result.error : result.body;
  return jsonAnswer({{"error", "API error (" + std::to_string(result.status) +
                                   "): " + sanitizeUtf8(utf8Prefix(detail, kErrorDetailBytes))}});
}

bool succeeded(const HttpResult& result) { return isSuccessStatus(result.status); }

HttpResult postToXai(const std::string& endpoint, const json& body, const std::string& key,
                     const std::atomic<bool>* stopFlag) {
  return httpPostJsonTimeout(xaiBaseUrl() + endpoint, body.dump(), key, kSubmitTimeoutSeconds, stopFlag);
}

bool startsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// The label follows the extension exactly as written: only ".jpg" and ".jpeg" are JPEG.
std::string imageMimeType(const std::string& path) {
  const std::string extension = std::filesystem::path(path).extension().string();
  return extension == ".jpg" || extension == ".jpeg" ? "image/jpeg" : "image/png";
}

std::string imageDataUri(const std::string& path, const std::string& base64) {
  return "data:" + imageMimeType(path) + ";base64," + base64;
}

// Everything from the parsing of xAI's answer to the writing of the tool's answer runs
// under this guard, so a malformed answer or a folder that cannot be made is reported
// as such instead of as a generic failure.
template <typename Body>
std::string guardResponse(Body&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return fixedError(std::string("Failed to parse response: ") + e.what());
  }
}

// A download the tool could not keep: the kind of file and the download's own reason.
std::string downloadFailed(const char* kind, const std::string& reason) {
  return errorAnswer(std::string(kind) + " download failed: " + reason);
}

// What a download that saved nothing answers: why the folder could not be had, or why
// the file could not be kept.
std::string failedDownload(const char* kind, const MediaDownload& download) {
  return download.folderFailure ? *download.folderFailure : downloadFailed(kind, download.error);
}

MediaFolder mediaFolderOf(const ToolExecutor& executor) {
  return openMediaFolder(StateFolderGuard(), executor.workspace);
}

MediaDownload saveInto(const MediaFolder& folder, const ToolExecutor& executor, const char* prefix,
                       const char* extension, const std::string& url, std::uint64_t maxBytes) {
  if (!folder.dir) return {std::nullopt, "", mediaFolderFailure(folder)};
  return saveMediaFromUrl(folder, prefix, extension, url, maxBytes, executor.stopFlag);
}

MediaDownload saveImage(const MediaFolder& folder, const ToolExecutor& executor, const char* prefix,
                        const std::string& url) {
  return saveInto(folder, executor, prefix, ".png", url, mediaDownloadLimits().imageBytes);
}

MediaDownload saveVideo(const ToolExecutor& executor, const char* prefix, const std::string& url) {
  return saveInto(mediaFolderOf(executor), executor, prefix, ".mp4", url, mediaDownloadLimits().videoBytes);
}

// ---- video helpers ----

struct VideoTool {
  const char* prefix;         // file name prefix in the media folder
  const char* endpoint;       // after the xAI base URL
  const char* failurePrefix;  // before the job's own error text
  const char* noDownloadUrl;  // job done, but nothing could be saved
  const char* timedOut;       // the job never ended
};

constexpr VideoTool kGenerateVideo{"vid_", "/v1/videos/generations",
                                   "Video generation failed: ", "Video completed but no download URL found",
                                   "Video generation timed out after 5 minutes"};
constexpr VideoTool kEditVideo{"edited_", "/v1/videos/generations",
                               "Video edit failed: ", "Video edit completed but no download URL",
                               "Video edit timed out after 5 minutes"};
constexpr VideoTool kExtendVideo{"ext_", "/v1/videos/extensions",
                                 "Video extension failed: ", "Video extension completed but no download URL",
                                 "Video extension timed out after 5 minutes"};

// Polls the submitted job and saves its file; the answer of every way the job can end.
std::string finishVideoJob(const VideoTool& tool, const ToolExecutor& executor, const std::string& requestId,
                           const std::string& key) {
  const VideoJobResult job = pollVideoJob(requestId, key, mediaPollSettings(), executor.stopFlag);
  if (job.outcome == VideoJobOutcome::Stopped) return stoppedAnswer();
  if (job.outcome == VideoJobOutcome::TimedOut) return errorAnswer(tool.timedOut);
  if (job.outcome == VideoJobOutcome::Failed) {
    std::string reason = job.lastState.value("error", std::string());
    if (reason.empty()) reason = "unknown";
    return jsonAnswer({{"error", tool.failurePrefix + reason}, {"request_id", requestId}});
  }
  const std::string url = videoUrlOf(job.lastState);
  if (url.empty()) return errorAnswer(tool.noDownloadUrl);
  const MediaDownload download = saveVideo(executor, tool.prefix, url);
  if (stopRequested(executor.stopFlag)) return stoppedAnswer();
  if (!download.saved) return failedDownload("Video", download);
  const SavedMedia& saved = *download.saved;
  return jsonAnswer({{"path", saved.path}, {"request_id", requestId}, {"status", "ok"}, {"url", saved.url}});
}

// Submits the body and runs the job to its end. `withoutJob` answers a submit answer
// that carries no request id.
template <typename WithoutJob>
std::string submitVideoJob(const VideoTool& tool, const ToolExecutor& executor, const json& body,
                           const std::string& key, WithoutJob&& withoutJob) {
  const HttpResult submitted = postToXai(tool.endpoint, body, key, executor.stopFlag);
  if (stopRequested(executor.stopFlag)) return stoppedAnswer();
  if (!succeeded(submitted)) return apiError(submitted);
  return guardResponse([&] {
    const json answer = parseOutsideJson(submitted.body);
    const std::string requestId = answer.value("request_id", std::string());
    if (requestId.empty()) return withoutJob(answer);
    return finishVideoJob(tool, executor, requestId, key);
  });
}

// The source video of an edit or extension: a web address as it is, else a file of the
// workspace sent inline. An error answer instead when the file is missing or empty.
struct VideoSource {
  std::string url;
  std::string error;
};

VideoSource videoSource(const ToolExecutor& executor, const std::string& video) {
  if (startsWith(video, "http")) return {video, ""};
  const std::string path = resolveWorkspacePath(executor.workspace, video);
  const filetools::SourceFile file = filetools::readSourceFile(path);
  if (file.refusal) return {"", *file.refusal};
  if (file.missing) return {"", fixedError("Video not found: " + path)};
  const std::string base64 = file.content ? base64Encode(*file.content) : std::string();
  if (base64.empty()) return {"", errorAnswer("Failed to read video file")};
  return {"data:video/mp4;base64," + base64, ""};
}

// generate_video's optional source image: none when a named file does not exist; an
// error answer instead for a file of the program's own folder (a key is never sent out
// as an image).
struct ImageSource {
  std::optional<json> image;
  std::string error;
};

ImageSource sourceImage(const ToolExecutor& executor, const std::string& image) {
  if (startsWith(image, "http") || startsWith(image, "data:"))
    return {json{{"type", "image_url"}, {"url", image}}, ""};
  const std::string path = resolveWorkspacePath(executor.workspace, image);
  const filetools::SourceFile file = filetools::readSourceFile(path);
  if (file.refusal) return {std::nullopt, *file.refusal};
  if (file.missing) return {};
  const std::string base64 = file.content ? base64Encode(*file.content) : std::string();
  return {json{{"type", "image_url"}, {"url", imageDataUri(path, base64)}}, ""};
}

// Strings and objects with "url" become {"url": text}; empty texts are dropped. Any
// other element type throws, which the executor answers with the library's message.
json referenceImages(const Args& args) {
  json references = json::array();
  if (!args.is_object()) return references;
  const auto list = args.find("reference_images");
  if (list == args.end() || !list->is_array()) return references;
  for (const json& element : *list) {
    const std::string url =
        element.is_object() ? element.value("url", std::string()) : element.get<std::string>();
    if (!url.empty()) references.push_back({{"url", url}});
  }
  return references;
}

}  // namespace

std::string generateImageTool(ToolExecutor& executor, const Args& args) {
  const std::string prompt = getStringArg(args, "prompt", "");
  const std::string model = getStringArg(args, "model", kDefaultImageModel);
  const int count = getIntArg(args, "n", 1);
  const std::string aspectRatio = getStringArg(args, "aspect_ratio", "");
  const std::string resolution = getStringArg(args, "resolution", "");
  if (prompt.empty()) return promptRequired();

  const std::string key = resolvedXaiApiKey();
  if (key.empty()) return keyMissing();

  json body = {{"model", model}, {"n", count}, {"prompt", prompt}, {"response_format", "url"}};
  if (!aspectRatio.empty()) body["aspect_ratio"] = aspectRatio;
  if (!resolution.empty()) body["resolution"] = resolution;
  const HttpResult result = postToXai("/v1/images/generations", body, key, executor.stopFlag);
  if (stopRequested(executor.stopFlag)) return stoppedAnswer();
  if (!succeeded(result)) return apiError(result);

  return guardResponse([&] {
    const json answer = parseOutsideJson(result.body);
    json images = json::array();
    std::string downloadError;
    if (answer.is_object() && answer.contains("data") && answer["data"].is_array()) {
      const MediaFolder folder = mediaFolderOf(executor);
      if (!folder.dir) return mediaFolderFailure(folder);
      for (const json& element : answer["data"]) {
        const std::string url = element.value("url", std::string());
        if (url.empty()) continue;
        // A failed download only drops that image; the others still count.
        const MediaDownload download = saveImage(folder, executor, "img_", url);
        if (stopRequested(executor.stopFlag)) return stoppedAnswer();
        if (download.saved) {
          images.push_back({{"path", download.saved->path}, {"url", download.saved->url}});
        } else if (downloadError.empty()) {
          downloadError = download.error;
        }
      }
    }
    // Images were made but none could be kept: that is a failure with its reason, not
    // an answer without images.
    if (images.empty() && !downloadError.empty()) return downloadFailed("Image", downloadError);
    const char* status = images.empty() ? "no_images" : "ok";
    return jsonAnswer({{"images", images}, {"model", model}, {"prompt", prompt}, {"status", status}});
  });
}

std::string editImageTool(ToolExecutor& executor, const Args& args) {
  const std::string prompt = getStringArg(args, "prompt", "");
  const std::string source = resolveWorkspacePath(executor.workspace, getStringArg(args, "image_path", ""));
  const std::string model = getStringArg(args, "model", kDefaultImageModel);
  if (prompt.empty()) return promptRequired();
  // Read once, through the guard, before anything is sent: the file checked is the one sent.
  const filetools::SourceFile file = filetools::readSourceFile(source);
  if (file.refusal) return *file.refusal;
  if (file.missing) return fixedError("Image not found: " + source);

  const std::string key = resolvedXaiApiKey();
  if (key.empty()) return keyMissing();
  const std::string base64 = file.content ? base64Encode(*file.content) : std::string();
  if (base64.empty()) return errorAnswer("Failed to read image");

  const json body = {{"image", {{"type", "image_url"}, {"url", imageDataUri(source, base64)}}},
                     {"model", model},
                     {"n", 1},
                     {"prompt", prompt},
                     {"response_format", "url"}};
  const HttpResult result = postToXai("/v1/images/edits", body, key, executor.stopFlag);
  if (stopRequested(executor.stopFlag)) return stoppedAnswer();
  if (!succeeded(result)) return apiError(result);

  return guardResponse([&] {
    const json answer = parseOutsideJson(result.body);
    std::string url;
    if (answer.is_object() && answer.contains("data") && answer["data"].is_array() &&
        !answer["data"].empty()) {
      url = answer["data"][0].value("url", std::string());
    }
    if (url.empty()) return errorAnswer("No image in response");
    const MediaDownload download = saveImage(mediaFolderOf(executor), executor, "edit_", url);
    if (stopRequested(executor.stopFlag)) return stoppedAnswer();
    if (!download.saved) return failedDownload("Image", download);
    return jsonAnswer({{"path", download.saved->path}, {"status", "ok"}, {"url", download.saved->url}});
  });
}

std::string generateVideoTool(ToolExecutor& executor, const Args& args) {
  const std::string prompt = getStringArg(args, "prompt", "");
  if (prompt.empty()) return promptRequired();
  const std::string key = resolvedXaiApiKey();
  if (key.empty()) return keyMissing();

  json body = {{"aspect_ratio", getStringArg(args, "aspect_ratio", "16:9")},
               {"duration", getIntArg(args, "duration", 5)},
               {"model", getStringArg(args, "model", kDefaultVideoModel)},
               {"prompt", prompt},
               {"resolution", getStringArg(args, "resolution", "720p")}};
  const std::string image = getStringArg(args, "image", "");
  if (!image.empty()) {
    ImageSource source = sourceImage(executor, image);
    if (!source.error.empty()) return source.error;
    if (source.image) body["image"] = std::move(*source.image);
  }
  json references = referenceImages(args);
  if (!references.empty()) body["reference_images"] = std::move(references);

  return submitVideoJob(kGenerateVideo, executor, body, key, [&](const json& answer) {
    // Some answers carry the finished video at once instead of a job.
    const std::string url = videoUrlOf(answer);
    if (url.empty()) return errorAnswer("No request_id or video_url in response");
    const MediaDownload download = saveVideo(executor, "vid_", url);
    if (stopRequested(executor.stopFlag)) return stoppedAnswer();
    if (!download.saved) return failedDownload("Video", download);
    return jsonAnswer({{"path", download.saved->path}, {"status", "ok"}, {"url", download.saved->url}});
  });
}

namespace {

enum class VideoChange { Edit, Extend };

// edit_video and extend_video differ only in their endpoint, body and messages.
std::string changeVideo(VideoChange change, ToolExecutor& executor, const Args& args) {
  const VideoTool& tool = change == VideoChange::Extend ? kExtendVideo : kEditVideo;
  const std::string prompt = getStringArg(args, "prompt", "");
  const std::string video = getStringArg(args, "video", "");
  if (prompt.empty()) return promptRequired();
  if (video.empty()) return errorAnswer("video URL or path required");
  const std::string key = resolvedXaiApiKey();
  if (key.empty()) return keyMissing();

  const VideoSource source = videoSource(executor, video);
  if (!source.error.empty()) return source.error;
  json body = {{"model", getStringArg(args, "model", kDefaultVideoModel)}, {"prompt", prompt}};
  if (change == VideoChange::Extend) {
    body["duration"] = getIntArg(args, "duration", 5);
    body["video"] = {{"url", source.url}};
  } else {
    body["video"] = {{"type", "video_url"}, {"url", source.url}};
  }
  return submitVideoJob(tool, executor, body, key,
                        [](const json&) { return errorAnswer("No request_id in response"); });
}

}  // namespace

std::string editVideoTool(ToolExecutor& executor, const Args& args) {
  return changeVideo(VideoChange::Edit, executor, args);
}

std::string extendVideoTool(ToolExecutor& executor, const Args& args) {
  return changeVideo(VideoChange::Extend, executor, args);
}

}  // namespace deze::handlers
