#pragma once
// Scripts xAI's image and video endpoints on a FakeXaiServer: image answers that point
// at files the same server offers for download, video submissions with their request
// ids, and job states that change from one state question to the next.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/FakeXaiServer.h"

namespace deze::test {

inline constexpr const char* kImageGenerationsPath = "/v1/images/generations";
inline constexpr const char* kImageEditsPath = "/v1/images/edits";
inline constexpr const char* kVideoGenerationsPath = "/v1/videos/generations";
inline constexpr const char* kVideoExtensionsPath = "/v1/videos/extensions";

class FakeXaiMedia {
 public:
  explicit FakeXaiMedia(FakeXaiServer& server) : server_(server) {}

  // Offers `reply` at GET `path` and returns the full URL of it. With the default reply
  // the bytes are served with status 200.
  std::string serveFile(const std::string& path, const std::string& bytes);
  std::string serveFile(const std::string& path, const FakeReply& reply);

  // The image endpoints answer {"data": [{"url": u}, ...]} for these URLs.
  void answerImages(const std::string& endpoint, const std::vector<std::string>& urls);

  // A video endpoint answers {"request_id": id}.
  void acceptVideoJob(const std::string& endpoint, const std::string& requestId);

  // State questions about `requestId` get these answers in order; the last one repeats.
  void jobStates(const std::string& requestId, std::vector<FakeReply> states);

  // State answers as xAI writes them.
  static FakeReply pending();
  static FakeReply done(const std::string& videoUrl);
  static FakeReply failed(const std::string& error);  // "" leaves "error" out

  // The URL path of a state question about `requestId`, as the server sees it decoded.
  static std::string statePath(const std::string& requestId) { return "/v1/videos/" + requestId; }

  // State questions the server received, in order.
  std::vector<RecordedRequest> stateQuestions() const;

 private:
  FakeXaiServer& server_;
};

}  // namespace deze::test
