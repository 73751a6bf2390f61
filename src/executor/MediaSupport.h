#pragma once
// What the image and video tools share: the workspace's media folder and the
// server-relative URLs of its files, the download of a produced file into it, base64,
// and the polling of a video job.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "files/UniqueFd.h"
#include "guard/StateFolderGuard.h"

namespace deze {

// Server-relative prefix under which the local HTTP server serves the media folder.
inline constexpr std::string_view kMediaUrlPrefix = "/uploads/reveruroz-media/";

// The workspace joined with "uploads" and "reveruroz-media" (not created here).
std::string mediaFolderPath(const std::string& workspace);

// kMediaUrlPrefix followed by the file name.
std::string mediaUrl(const std::string& fileName);

// The most bytes a download keeps: a produced file larger than this is no media of ours,
// and an answer that never ends must not fill the disk. Process-wide, so tests can
// lower the bounds instead of writing hundreds of megabytes.
struct MediaDownloadLimits {
  std::uint64_t imageBytes = std::uint64_t{256} << 20;  // 256 MiB
  std::uint64_t videoBytes = std::uint64_t{2} << 30;    // 2 GiB
};
MediaDownloadLimits mediaDownloadLimits();
void setMediaDownloadLimits(MediaDownloadLimits limits);

// Whether a download saved its file, and why not in plain words when it did not.
struct DownloadOutcome {
  bool saved = false;
  std::string error;

  explicit operator bool() const { return saved; }
};

// Downloads `url` (http or https only, redirects followed, 120 s in total, no
// credentials sent) into a new file `name` of the open folder `dirFd` (`shown` names it
// in an error). Saved only when the answer's status is 200 to 299, the transfer
// completed within `maxBytes` and every byte reached the disk; otherwise the file is
// removed again (also when the body grew past `maxBytes`, which ends the transfer at
// once), so no error page or partial file is ever left behind as if it were the media.
// A name already taken is not written. A `stopFlag` that becomes true ends the
// transfer within about a second, as a failure.
DownloadOutcome downloadToFile(const std::string& url, int dirFd, const std::string& name, const std::string& shown,
                               std::uint64_t maxBytes, const std::atomic<bool>* stopFlag = nullptr);

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64Encode(std::string_view bytes);

// One produced file saved in the media folder.
struct SavedMedia {
  std::string path;  // media folder joined with the file name
  std::string url;   // mediaUrl(file name)
};

// A saved file, or why the download failed.
struct MediaDownload {
  std::optional<SavedMedia> saved;
  std::string error;  // in plain words, when nothing was saved
  // The tool's whole answer when the media folder itself could not be had.
  std::optional<std::string> folderFailure;
};

// The workspace's media folder, made with its missing parents and opened through the
// guard of the program's own folders: every folder of the way is checked as it is
// reached (a link among them is walked and checked too), so a link at "uploads" or
// "uploads/reveruroz-media" never leads a download into the program's folder.
struct MediaFolder {
  UniqueFd dir;
  std::string path;                    // mediaFolderPath(workspace)
  std::optional<std::string> refusal;  // the tool's answer when the way leads into the program's folder
  std::string error;                   // why it could not be made or opened, in plain words
};
MediaFolder openMediaFolder(const StateFolderGuard& guard, const std::string& workspace);

// The tool's answer for a media folder that could not be had: its refusal, or the
// failure to make it.
std::string mediaFolderFailure(const MediaFolder& folder);

// Names a new file of the open media folder `prefix` + 16 lowercase hex characters +
// `extension` and downloads `url` into it, keeping at most `maxBytes`. No file is left
// when the download failed or was stopped. The name never comes from the answer, so
// the file cannot land outside the folder.
MediaDownload saveMediaFromUrl(const MediaFolder& folder, const std::string& prefix, const std::string& extension,
                               const std::string& url, std::uint64_t maxBytes,
                               const std::atomic<bool>* stopFlag = nullptr);

// Pace of the video job polling: one state question after each wait, at most
// `maxPolls` questions. Process-wide, so tests can shorten it.
struct MediaPollSettings {
  std::chrono::milliseconds interval{5000};
  int maxPolls = 60;
};
MediaPollSettings mediaPollSettings();
void setMediaPollSettings(MediaPollSettings settings);

enum class VideoJobOutcome {
  Done,      // "status" "done"
  Failed,    // "status" "failed" or "expired"
  TimedOut,  // maxPolls questions without an end
  Stopped,   // the run's stop flag ended the polling
};

struct VideoJobResult {
  VideoJobOutcome outcome = VideoJobOutcome::TimedOut;
  nlohmann::json lastState;  // the state answer that ended the job (null on time-out)
};

// Asks xAI for the state of job `requestId` (escaped into the URL) until it ends or the
// questions run out. A question answered outside 200 to 299 only uses up one question.
// Throws nlohmann::json exceptions for a state answer that is not a JSON object or whose
// "status" is not text. The waits and the questions look at `stopFlag` (may be null)
// at least every 100 ms; once it reads true the polling ends as Stopped.
VideoJobResult pollVideoJob(const std::string& requestId, const std::string& apiKey,
                            const MediaPollSettings& settings, const std::atomic<bool>* stopFlag = nullptr);

// The "url" member of the answer's "video" object, "" when either is missing. Throws
// when "url" is present but not text.
std::string videoUrlOf(const nlohmann::json& answer);

}  // namespace deze
