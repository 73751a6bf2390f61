#include "support/FakePlatformServer.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>

namespace deze::test {

struct FakePlatformServer::State {
  std::mutex mutex;
  nlohmann::json userSettings = {{"xai_key_set", false}, {"xai_key_sharing", "cluster"}};
  nlohmann::json balance = {{"balance_usd", 12.5}, {"total_consumed_usd", 3.25}};
  nlohmann::json models = nlohmann::json::array(
      {{{"id", "deze-4.20-beta-0309-reasoning"}, {"context_window", 2000000}, {"reasoning", true}}});
  nlohmann::json health = {{"status", "ok"}};
  std::optional<std::string> requiredAgentKey;

  // 401 when an agent key is required and the request brings another one.
  std::optional<FakeReply> refuseAgentKey(const RecordedRequest& request) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!requiredAgentKey || request.header("X-Agent-Key") == *requiredAgentKey) return std::nullopt;
    return FakeReply::json(401, {{"error", "invalid agent key"}});
  }
  FakeReply answer(nlohmann::json State::*member) {
    std::lock_guard<std::mutex> lock(mutex);
    return FakeReply::json(200, this->*member);
  }
};

FakePlatformServer::FakePlatformServer() : state_(std::make_shared<State>()) {
  // Handlers hold the state by shared pointer: the base class stops the server only
  // after this object's members are gone.
  const std::shared_ptr<State> state = state_;
  const auto success = FakeReply::json(200, {{"success", true}});

  for (const char* path : {PlatformPaths::kChatSessions, PlatformPaths::kChatMessages}) {
    on("POST", path, [state, success](const RecordedRequest& request) {
      if (auto refused = state->refuseAgentKey(request)) return *refused;
      return success;
    });
  }
  on("POST", PlatformPaths::kSettings, [state, success](const RecordedRequest& request) {
    if (auto refused = state->refuseAgentKey(request)) return *refused;
    const nlohmann::json body = request.json();
    if (!body.is_object()) return FakeReply::json(400, {{"error", "invalid JSON"}});
    std::lock_guard<std::mutex> lock(state->mutex);
    if (body.contains("xai_api_key")) {
      state->userSettings["xai_api_key"] = body["xai_api_key"];
      state->userSettings["xai_key_set"] = true;
    }
    if (body.contains("xai_key_sharing")) state->userSettings["xai_key_sharing"] = body["xai_key_sharing"];
    return success;
  });
  on("GET", PlatformPaths::kSettings, [state](const RecordedRequest& request) {
    if (auto refused = state->refuseAgentKey(request)) return *refused;
    return state->answer(&State::userSettings);
  });
  // The balance is read with an agent key or with a bearer token; only the former is checked.
  on("GET", PlatformPaths::kBalance, [state](const RecordedRequest& request) {
    if (request.hasHeader("X-Agent-Key")) {
      if (auto refused = state->refuseAgentKey(request)) return *refused;
    }
    return state->answer(&State::balance);
  });
  on("GET", PlatformPaths::kModels,
     [state](const RecordedRequest&) { return state->answer(&State::models); });
  on("GET", PlatformPaths::kHealth,
     [state](const RecordedRequest&) { return state->answer(&State::health); });
}

void FakePlatformServer::setUserSettings(const nlohmann::json& settings) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->userSettings = settings;
}

void FakePlatformServer::setBalance(double balanceUsd, double totalConsumedUsd) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->balance = {{"balance_usd", balanceUsd}, {"total_consumed_usd", totalConsumedUsd}};
}

void FakePlatformServer::setModels(const nlohmann::json& models) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->models = models;
}

void FakePlatformServer::setHealth(const nlohmann::json& health) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->health = health;
}

void FakePlatformServer::requireAgentKey(const std::string& agentKey) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->requiredAgentKey = agentKey;
}

RecordedRequest FakePlatformServer::lastRequestTo(const std::string& path) const {
  const std::vector<RecordedRequest> recorded = requestsTo(path);
  if (recorded.empty()) {
    ADD_FAILURE() << "the fake platform received no request for " << path;
    return {};
  }
  return recorded.back();
}

std::string FakePlatformServer::closedBaseUrl() { return "http://127.0.0.1:" + std::to_string(unusedPort()); }

}  // namespace deze::test
