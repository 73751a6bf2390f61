#include "support/FakeXaiMedia.h"

#include <algorithm>
#include <memory>
#include <mutex>

namespace deze::test {

std::string FakeXaiMedia::serveFile(const std::string& path, const std::string& bytes) {
  return serveFile(path, FakeReply::text(200, bytes, "application/octet-stream"));
}

std::string FakeXaiMedia::serveFile(const std::string& path, const FakeReply& reply) {
  server_.on("GET", path, reply);
  return server_.baseUrl() + path;
}

void FakeXaiMedia::answerImages(const std::string& endpoint, const std::vector<std::string>& urls) {
  nlohmann::json data = nlohmann::json::array();
  for (const auto& url : urls) data.push_back({{"url", url}});
  server_.on("POST", endpoint, FakeReply::json(200, {{"data", data}}));
}

void FakeXaiMedia::acceptVideoJob(const std::string& endpoint, const std::string& requestId) {
  server_.on("POST", endpoint, FakeReply::json(200, {{"request_id", requestId}}));
}

void FakeXaiMedia::jobStates(const std::string& requestId, std::vector<FakeReply> states) {
  struct Script {
    std::mutex mutex;
    std::vector<FakeReply> states;
    std::size_t next = 0;
  };
  auto script = std::make_shared<Script>();
  script->states = std::move(states);
  server_.on("GET", statePath(requestId), [script](const RecordedRequest&) {
    std::lock_guard<std::mutex> lock(script->mutex);
    if (script->states.empty()) return pending();
    const std::size_t index = std::min(script->next, script->states.size() - 1);
    ++script->next;
    return script->states[index];
  });
}

FakeReply FakeXaiMedia::pending() { return FakeReply::json(200, {{"status", "pending"}}); }

FakeReply FakeXaiMedia::done(const std::string& videoUrl) {
  return FakeReply::json(200, {{"status", "done"}, {"video", {{"url", videoUrl}}}});
}

FakeReply FakeXaiMedia::failed(const std::string& error) {
  nlohmann::json state = {{"status", "failed"}};
  if (!error.empty()) state["error"] = error;
  return FakeReply::json(200, state);
}

std::vector<RecordedRequest> FakeXaiMedia::stateQuestions() const {
  std::vector<RecordedRequest> questions;
  for (const auto& request : server_.requests()) {
    if (request.method == "GET" && request.path.rfind("/v1/videos/", 0) == 0) questions.push_back(request);
  }
  return questions;
}

}  // namespace deze::test
