/*
 * Simulates the platform's HTTP API on top of FakeHttpServer, with one shared State that holds
 * settings, nodes, relays and faults behind a single mutex. Every endpoint is registered through
 * `serve`, which first consults the per-path fault switch and otherwise runs the endpoint's
 * handler. `serveWithKey` also parses the body and checks its agent key under the state lock, then
 * calls the handler with the state still locked. Relay messages go from a send (or
 * queueRelayMessage) into relays and relayOrder, out to the target node through a node poll, and
 * back through respond, with their state readable by request id. The setters change answers while
 * the server runs.
 */
#include "support/FakePlatformServer.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

namespace deze::test {

namespace {

// HTML body served by the HtmlError and NotJson faults.
const char* const kHtmlPage = "<!DOCTYPE html><html><body><h1>502 Bad Gateway</h1></body></html>";

struct Node {
  std::string label;
  std::string hostname;
  // Kept as JSON so that a node's port is stored in whatever type the register body used; it is 0
  // when absent.
  nlohmann::json port = 0;
  std::string workspace;
  nlohmann::json capabilities = nlohmann::json::array();
  // This is the default status; register and poll set it to "online".
  std::string status = "offline";
};

struct Relay {
  std::string fromNode;
  std::string targetNode;
  std::string message;
  bool delivered = false;
  // Set by the respond endpoint; its presence alone makes the relay read as completed.
  std::optional<std::string> response;
  // Stream events as posted, minus their agent_key member.
  std::vector<nlohmann::json> events;
};

FakeReply success() { return FakeReply::json(200, {{"success", true}}); }

// A member of a request body as text, "" when missing or of another type.
std::string textOf(const nlohmann::json& body, const char* key) {
  // A body that is not an object, or a member that is missing or not a string, gives empty text.
  if (!body.is_object()) return "";
  const auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// Holds all mutable state, shared by the route handlers and the public methods. refuseHeaderKey
// and answer lock `mutex` themselves, while keyAccepted and newRelay expect the caller to hold it.
struct FakePlatformServer::State {
  mutable std::mutex mutex;
  nlohmann::json userSettings = {{"xai_key_set", false}, {"xai_key_sharing", "cluster"}};
  nlohmann::json balance = {{"balance_usd", 12.5}, {"total_consumed_usd", 3.25}};
  nlohmann::json models = nlohmann::json::array(
      {{{"id", "deze-4.20-beta-0309-reasoning"}, {"context_window", 2000000}, {"reasoning", true}}});
  nlohmann::json health = {{"status", "ok"}};
  int userId = 7;
  std::string email = "dev@example.test";
  nlohmann::json nodeSettings;  // null: not sent
  nlohmann::json servers = nlohmann::json::array({{{"label", "build box"},
                                                   {"hostname", "build-1"},
                                                   {"status", "active"},
                                                   {"main_ip", "192.0.2.10"},
                                                   {"region", "fra"},
                                                   {"plan", "small"},
                                                   {"cost", 5.0}}});
  nlohmann::json plans = nlohmann::json::array({{{"id", "small"}, {"price", 5.0}}});
  // Unset means any non-empty body key is accepted and header-key endpoints accept every request.
  std::optional<std::string> requiredAgentKey;
  // Fault per registered path, together with the HTTP status it uses.
  std::map<std::string, std::pair<PlatformFault, int>> faults;
  // The delay added by the Slow fault.
  std::chrono::milliseconds slowDelay{1500};
  std::map<std::string, Node> nodes;
  std::map<std::string, Relay> relays;
  // Keeps send order, because the relays map sorts ids as text and "req_10" would come before
  // "req_2".
  std::vector<std::string> relayOrder;
  int nextRequest = 1;

  bool keyAccepted(const std::string& key) const {
    // With no required key, any non-empty key passes; with one, only an exact match passes.
    return requiredAgentKey ? key == *requiredAgentKey : !key.empty();
  }
  // 401 when an agent key is required and the request's header brings another one.
  std::optional<FakeReply> refuseHeaderKey(const RecordedRequest& request) {
    std::lock_guard<std::mutex> lock(mutex);
    // Without a required key, every request passes, even one with no header.
    if (!requiredAgentKey || request.header("X-Agent-Key") == *requiredAgentKey) return std::nullopt;
    return FakeReply::json(401, {{"error", "invalid agent key"}});
  }
  // The member pointer chooses which JSON value to answer with; it is copied into the reply under
  // the lock.
  FakeReply answer(nlohmann::json State::*member) {
    std::lock_guard<std::mutex> lock(mutex);
    return FakeReply::json(200, this->*member);
  }
  std::string newRelay(const std::string& target, const std::string& from, const std::string& message) {
    // Ids count up from req_1 and are never reused, because the counter only grows.
    const std::string id = "req_" + std::to_string(nextRequest++);
    relays[id] = Relay{from, target, message, false, std::nullopt, {}};
    relayOrder.push_back(id);
    return id;
  }
};

namespace {

using StatePtr = std::shared_ptr<FakePlatformServer::State>;

// Endpoints whose agent key travels in the body: the state lock must be held.
bool bodyKeyAccepted(const FakePlatformServer::State& state, const nlohmann::json& body) {
  // The caller holds the lock; a missing or non-string agent_key reads as empty text.
  return state.keyAccepted(textOf(body, "agent_key"));
}

FakeReply refused() { return FakeReply::json(401, {{"error", "invalid agent key"}}); }

// Hands each undelivered relay for the node over once, in send order, and marks it delivered, so a
// second poll returns an empty list. Polling also marks a known node online. The caller holds the
// lock.
FakeReply pollForNode(FakePlatformServer::State& state, const std::string& nodeId) {
  nlohmann::json messages = nlohmann::json::array();
  for (const std::string& id : state.relayOrder) {
    // The lookup always finds an entry, because newRelay adds each id to relayOrder and relays
    // together.
    Relay& relay = state.relays[id];
    if (relay.delivered || relay.targetNode != nodeId) continue;
    relay.delivered = true;
    messages.push_back({{"request_id", id}, {"from_node_id", relay.fromNode}, {"message", relay.message}});
  }
  if (auto node = state.nodes.find(nodeId); node != state.nodes.end()) node->second.status = "online";
  return FakeReply::json(200, {{"messages", messages}});
}

nlohmann::json relayState(const Relay& relay) {
  // Completed outranks delivered, so a response set before any poll still reads as completed.
  const char* status = relay.response ? "completed" : relay.delivered ? "delivered" : "pending";
  return {{"response", relay.response ? nlohmann::json(*relay.response) : nlohmann::json(nullptr)},
          {"status", status}};
}

}  // namespace

// state_ exists before any route is registered, so the route lambdas can capture the shared
// pointer.
FakePlatformServer::FakePlatformServer() : state_(std::make_shared<State>()) {
  // Handlers hold the state by shared pointer: the base class stops the server only
  // after this object's members are gone.
  const StatePtr state = state_;
  // Every default answer passes through the endpoint's fault switch first.
  auto serve = [this, state](const char* method, const char* path, FakeHandler handler) {
    // The path is copied into a string to key the fault map, so setFault must name exactly the
    // registered path text.
    on(method, path, [state, path = std::string(path), handler](const RecordedRequest& request) {
      std::pair<PlatformFault, int> fault{PlatformFault::None, 0};
      std::chrono::milliseconds slow{0};
      {
        // Only the fault and the delay are read under the lock. The handler runs after the lock is
        // released, because serveWithKey handlers and refuseHeaderKey lock the same mutex
        // themselves.
        std::lock_guard<std::mutex> lock(state->mutex);
        if (auto found = state->faults.find(path); found != state->faults.end()) fault = found->second;
        slow = state->slowDelay;
      }
      switch (fault.first) {
        // JsonError and HtmlError answer with the fault's status, while NotJson always answers 200
        // with HTML.
        case PlatformFault::JsonError: return FakeReply::json(fault.second, {{"error", "platform failure"}});
        case PlatformFault::HtmlError: return FakeReply::text(fault.second, kHtmlPage, "text/html");
        case PlatformFault::NotJson: return FakeReply::text(200, kHtmlPage, "text/html");
        // Slow still runs the real handler, so its changes to the state happen; only the answer is
        // delayed.
        case PlatformFault::Slow: {
          FakeReply reply = handler(request);
          reply.delay = slow;
          return reply;
        }
        case PlatformFault::None: break;
      }
      return handler(request);
    });
  };
  // A body endpoint: the key is checked under the lock, then `handler` runs under it.
  auto serveWithKey = [serve, state](const char* method, const char* path,
                                     std::function<FakeReply(State&, const nlohmann::json&)> handler) {
    serve(method, path, [state, handler](const RecordedRequest& request) {
      // The body is parsed before locking; a body that is not a JSON object reads as having no
      // agent_key.
      const nlohmann::json body = request.json();
      std::lock_guard<std::mutex> lock(state->mutex);
      if (!bodyKeyAccepted(*state, body)) return refused();
      return handler(*state, body);
    });
  };

  // The chat mirror and the account settings (agent key as a header).
  for (const char* path : {PlatformPaths::kChatSessions, PlatformPaths::kChatMessages}) {
    // Chat calls are accepted without looking at the body.
    serve("POST", path, [state](const RecordedRequest& request) {
      if (auto refusal = state->refuseHeaderKey(request)) return *refusal;
      return success();
    });
  }
  serve("POST", PlatformPaths::kSettings, [state](const RecordedRequest& request) {
    if (auto refusal = state->refuseHeaderKey(request)) return *refusal;
    const nlohmann::json body = request.json();
    // The key check comes before JSON validation, so a wrong key gives 401 even for a malformed
    // body.
    if (!body.is_object()) return FakeReply::json(400, {{"error", "invalid JSON"}});
    std::lock_guard<std::mutex> lock(state->mutex);
    // Storing a key also sets xai_key_set, and the GET route returns both members.
    if (body.contains("xai_api_key")) {
      state->userSettings["xai_api_key"] = body["xai_api_key"];
      state->userSettings["xai_key_set"] = true;
    }
    if (body.contains("xai_key_sharing")) state->userSettings["xai_key_sharing"] = body["xai_key_sharing"];
    return success();
  });
  serve("GET", PlatformPaths::kSettings, [state](const RecordedRequest& request) {
    if (auto refusal = state->refuseHeaderKey(request)) return *refusal;
    return state->answer(&State::userSettings);
  });
  // The balance is read with an agent key or with a bearer token; only the former is checked.
  serve("GET", PlatformPaths::kBalance, [state](const RecordedRequest& request) {
    if (request.hasHeader("X-Agent-Key")) {
      if (auto refusal = state->refuseHeaderKey(request)) return *refusal;
    }
    return state->answer(&State::balance);
  });
  serve("GET", PlatformPaths::kModels,
        [state](const RecordedRequest&) { return state->answer(&State::models); });
  serve("GET", PlatformPaths::kHealth,
        [state](const RecordedRequest&) { return state->answer(&State::health); });

  // The key check: a refused key is not an error of the call.
  serve("POST", PlatformPaths::kVerifyKey, [state](const RecordedRequest& request) {
    // Both outcomes are 200; the "valid" flag carries the result.
    const nlohmann::json body = request.json();
    std::lock_guard<std::mutex> lock(state->mutex);
    if (!bodyKeyAccepted(*state, body))
      return FakeReply::json(200, {{"valid", false}, {"error", "unknown key"}});
    return FakeReply::json(200, {{"valid", true}, {"user_id", state->userId}, {"email", state->email}});
  });

  // The account's nodes.
  serveWithKey("POST", PlatformPaths::kRegister, [](State& s, const nlohmann::json& body) {
    const std::string nodeId = textOf(body, "node_id");
    if (nodeId.empty()) return FakeReply::json(400, {{"error", "node_id required"}});
    Node& node = s.nodes[nodeId];
    // The label is kept from an earlier registration when the body omits it. Every other field is
    // overwritten, so a missing hostname becomes empty text.
    node.label = body.contains("label") ? textOf(body, "label") : node.label;
    node.hostname = textOf(body, "hostname");
    node.port = body.value("port", nlohmann::json(0));
    node.workspace = textOf(body, "workspace");
    node.capabilities = body.value("capabilities", nlohmann::json::array());
    // Registering again revives a node that a heartbeat had set to another status.
    node.status = "online";
    return success();
  });
  serveWithKey("POST", PlatformPaths::kDeregister, [](State& s, const nlohmann::json& body) {
    // Erasing an unknown id changes nothing and still reports success.
    s.nodes.erase(textOf(body, "node_id"));
    return success();
  });
  serveWithKey("POST", PlatformPaths::kHeartbeat, [](State& s, const nlohmann::json& body) {
    auto node = s.nodes.find(textOf(body, "node_id"));
    if (node == s.nodes.end()) return FakeReply::json(404, {{"error", "unknown node"}});
    // The status is whatever the node reports, and empty text when the member is missing.
    node->second.status = textOf(body, "status");
    node->second.workspace = textOf(body, "workspace");
    node->second.capabilities = body.value("capabilities", nlohmann::json::array());
    nlohmann::json reply = {{"success", true}};
    // node_settings is included only after a test has set it.
    if (!s.nodeSettings.is_null()) reply["node_settings"] = s.nodeSettings;
    return FakeReply::json(200, reply);
  });
  // The listing leaves out workspace and capabilities, which nodes() does return.
  serveWithKey("POST", PlatformPaths::kNodesList, [](State& s, const nlohmann::json&) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [id, node] : s.nodes) {
      list.push_back({{"node_id", id},
                      {"status", node.status},
                      {"label", node.label},
                      {"hostname", node.hostname},
                      {"port", node.port}});
    }
    return FakeReply::json(200, {{"nodes", list}});
  });
  serveWithKey("POST", PlatformPaths::kRename, [](State& s, const nlohmann::json& body) {
    auto node = s.nodes.find(textOf(body, "node_id"));
    if (node == s.nodes.end()) return FakeReply::json(404, {{"error", "unknown node"}});
    node->second.label = textOf(body, "label");
    return success();
  });

  // The relay between the account's nodes.
  serveWithKey("POST", PlatformPaths::kRelaySend, [](State& s, const nlohmann::json& body) {
    // The node routes name the target "target_node"; the agent's tool uses
    // "to_node_id" and names itself in "from_node_id".
    std::string target = textOf(body, "target_node");
    // For example, a body with only to_node_id "b" and from_node_id "a" queues a message from a to
    // b; the sender may be empty.
    if (target.empty()) target = textOf(body, "to_node_id");
    const std::string message = textOf(body, "message");
    if (target.empty() || message.empty())
      return FakeReply::json(400, {{"error", "target and message required"}});
    return FakeReply::json(
        200, {{"request_id", s.newRelay(target, textOf(body, "from_node_id"), message)}, {"success", true}});
  });
  serveWithKey("POST", PlatformPaths::kRelayPoll, [](State& s, const nlohmann::json& body) {
    // A request_id asks about one relay's state and wins when node_id is also given; otherwise
    // node_id polls that node's inbox.
    if (const std::string requestId = textOf(body, "request_id"); !requestId.empty()) {
      auto relay = s.relays.find(requestId);
      if (relay == s.relays.end()) return FakeReply::json(404, {{"error", "unknown request"}});
      return FakeReply::json(200, relayState(relay->second));
    }
    const std::string nodeId = textOf(body, "node_id");
    if (nodeId.empty()) return FakeReply::json(400, {{"error", "node_id or request_id required"}});
    return pollForNode(s, nodeId);
  });
  // The status route takes request_id from the query string and checks no key.
  serve("GET", PlatformPaths::kRelayStatus, [state](const RecordedRequest& request) {
    const auto id = request.params.find("request_id");
    std::lock_guard<std::mutex> lock(state->mutex);
    // A missing request_id is treated like an unknown one and gets a 404.
    auto relay = id == request.params.end() ? state->relays.end() : state->relays.find(id->second);
    if (relay == state->relays.end()) return FakeReply::json(404, {{"error", "unknown request"}});
    return FakeReply::json(200, relayState(relay->second));
  });
  serveWithKey("POST", PlatformPaths::kRelayStreamEvent, [](State& s, const nlohmann::json& body) {
    auto relay = s.relays.find(textOf(body, "request_id"));
    if (relay == s.relays.end()) return FakeReply::json(404, {{"error", "unknown request"}});
    // The whole body is kept apart from agent_key, so events hold every field the node sent.
    nlohmann::json event = body;
    event.erase("agent_key");
    relay->second.events.push_back(std::move(event));
    return success();
  });
  serveWithKey("POST", PlatformPaths::kRelayRespond, [](State& s, const nlohmann::json& body) {
    auto relay = s.relays.find(textOf(body, "request_id"));
    if (relay == s.relays.end()) return FakeReply::json(404, {{"error", "unknown request"}});
    // A later respond overwrites the earlier response, and a missing "response" member stores
    // empty text, which still reads as completed.
    relay->second.response = textOf(body, "response");
    return success();
  });

  // Hosted servers and plans.
  serveWithKey("POST", PlatformPaths::kServersList, [](State& s, const nlohmann::json&) {
    return FakeReply::json(200, {{"servers", s.servers}});
  });
  serve("GET", PlatformPaths::kPlans, [state](const RecordedRequest&) {
    std::lock_guard<std::mutex> lock(state->mutex);
    return FakeReply::json(200, {{"plans", state->plans}});
  });
  serve("POST", PlatformPaths::kSubscribe, [](const RecordedRequest& request) {
    const nlohmann::json body = request.json();
    if (!body.is_object()) return FakeReply::json(400, {{"error", "invalid JSON"}});
    // Echoes the requested plan, or null, without checking it against plans.
    return FakeReply::json(200, {{"success", true}, {"plan", body.value("plan", nlohmann::json(nullptr))}});
  });
}

void FakePlatformServer::setUserSettings(const nlohmann::json& settings) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Each setter replaces the whole value under the lock, so the next request sees it.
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

void FakePlatformServer::setAccount(int userId, const std::string& email) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->userId = userId;
  state_->email = email;
}

void FakePlatformServer::setNodeSettings(const nlohmann::json& nodeSettings) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->nodeSettings = nodeSettings;
}

void FakePlatformServer::setServers(const nlohmann::json& servers) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->servers = servers;
}

void FakePlatformServer::setPlans(const nlohmann::json& plans) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->plans = plans;
}

void FakePlatformServer::configure(const nlohmann::json& options) {
  if (!options.is_object()) return;
  // Goes through requireAgentKey, which takes the lock itself, so it runs before this function
  // locks the mutex. A non-string value makes get throw, as do the other typed members below.
  if (options.contains("agent_key")) requireAgentKey(options["agent_key"].get<std::string>());
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (options.contains("user_id")) state_->userId = options["user_id"].get<int>();
  if (options.contains("email")) state_->email = options["email"].get<std::string>();
  if (options.contains("node_settings")) state_->nodeSettings = options["node_settings"];
  if (options.contains("servers")) state_->servers = options["servers"];
  if (options.contains("plans")) state_->plans = options["plans"];
  if (options.contains("user_settings")) state_->userSettings = options["user_settings"];
  // Balance members are merged, so the member not given keeps its value.
  if (options.contains("balance_usd")) state_->balance["balance_usd"] = options["balance_usd"];
  if (options.contains("total_consumed_usd"))
    state_->balance["total_consumed_usd"] = options["total_consumed_usd"];
}

void FakePlatformServer::requireAgentKey(const std::string& agentKey) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->requiredAgentKey = agentKey;
}

void FakePlatformServer::setFault(const std::string& path, PlatformFault fault, int status) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // None removes the entry, so the map never holds None; Slow and NotJson ignore the status.
  if (fault == PlatformFault::None) {
    state_->faults.erase(path);
  } else {
    state_->faults[path] = {fault, status};
  }
}

void FakePlatformServer::clearFaults() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->faults.clear();
}

void FakePlatformServer::setSlowDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->slowDelay = delay;
}

nlohmann::json FakePlatformServer::nodes() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [id, node] : state_->nodes) {
    list.push_back({{"node_id", id},
                    {"status", node.status},
                    {"label", node.label},
                    {"hostname", node.hostname},
                    {"port", node.port},
                    {"workspace", node.workspace},
                    {"capabilities", node.capabilities}});
  }
  return list;
}

std::string FakePlatformServer::queueRelayMessage(const std::string& targetNode, const std::string& fromNode,
                                                  const std::string& message) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Puts a message in a node's inbox as if another node had sent it, and returns its request id
  // for later lookups.
  return state_->newRelay(targetNode, fromNode, message);
}

std::optional<std::string> FakePlatformServer::relayResponse(const std::string& requestId) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto relay = state_->relays.find(requestId);
  if (relay == state_->relays.end()) return std::nullopt;
  return relay->second.response;
}

std::optional<std::string> FakePlatformServer::waitForRelayResponse(const std::string& requestId,
                                                                    std::chrono::milliseconds timeout) const {
  // Rechecks every 5 ms until the response is set or the timeout passes; a response that is
  // already set returns at once, and a zero timeout checks once.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (auto response = relayResponse(requestId)) return response;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<nlohmann::json> FakePlatformServer::relayEvents(const std::string& requestId) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto relay = state_->relays.find(requestId);
  return relay == state_->relays.end() ? std::vector<nlohmann::json>{} : relay->second.events;
}

std::vector<std::string> FakePlatformServer::relayRequestIds() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->relayOrder;
}

RecordedRequest FakePlatformServer::lastRequestTo(const std::string& path) const {
  const std::vector<RecordedRequest> recorded = requestsTo(path);
  if (recorded.empty()) {
    // Records a non-fatal test failure and returns an empty request, so the test keeps running.
    ADD_FAILURE() << "the fake platform received no request for " << path;
    return {};
  }
  return recorded.back();
}

// A URL on a port nothing listened on when it was picked, for connection-refused cases.
std::string FakePlatformServer::closedBaseUrl() { return "http://127.0.0.1:" + std::to_string(unusedPort()); }

}  // namespace deze::test
