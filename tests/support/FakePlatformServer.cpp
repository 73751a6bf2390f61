#include "support/FakePlatformServer.h"

namespace deze::test {

struct FakePlatformServer::State {};

FakePlatformServer::FakePlatformServer() : state_(std::make_shared<State>()) {}
void FakePlatformServer::setUserSettings(const nlohmann::json&) {}
void FakePlatformServer::setBalance(double, double) {}
void FakePlatformServer::setModels(const nlohmann::json&) {}
void FakePlatformServer::setHealth(const nlohmann::json&) {}
void FakePlatformServer::requireAgentKey(const std::string&) {}
RecordedRequest FakePlatformServer::lastRequestTo(const std::string& path) const {
  auto recorded = requestsTo(path);
  return recorded.empty() ? RecordedRequest{} : recorded.back();
}
std::string FakePlatformServer::closedBaseUrl() { return "http://127.0.0.1:" + std::to_string(unusedPort()); }

}  // namespace deze::test
