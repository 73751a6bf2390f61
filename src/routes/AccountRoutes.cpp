// Linking this installation to the user's platform account as a node, unlinking it,
// and the account's token balance.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "credentials/AuthManager.h"
#include "http/JsonReply.h"
#include "logging/LogBuffer.h"
#include "net/PlatformClient.h"
#include "platform/ChatUpstream.h"
#include "platform/PlatformLink.h"
#include "routes/PlatformReply.h"
#include "routes/RequestBody.h"
#include "routes/Routes.h"
#include "text/JsonText.h"

namespace deze {

namespace {

// A JSON number as a signed 32-bit integer: integers wrap as a 32-bit store would,
// fractions are cut toward zero and held inside the range. Anything else throws.
std::int32_t userIdFrom(const nlohmann::json& value) {
  if (value.is_number_integer()) return static_cast<std::int32_t>(value.get<std::int64_t>());
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (!(number == number)) return 0;  // NaN cannot come from JSON text, but stay defined
    return static_cast<std::int32_t>(
        std::clamp(number, static_cast<double>(INT32_MIN), static_cast<double>(INT32_MAX)));
  }
  throw std::invalid_argument("\"user_id\" is not a number");
}

// The login that a successful connect stores: the stored one (or an empty one) with
// the link's members replaced.
AuthTokens linkedLogin(AuthTokens login, const std::string& agentKey, const std::string& nodeId,
                       const std::string& platformUrl, const nlohmann::json& verification) {
  login.agentKey = agentKey;
  login.nodeId = nodeId;
  login.platformUrl = platformUrl;
  if (const auto userId = verification.find("user_id"); userId != verification.end())
    login.userId = userIdFrom(*userId);
  if (const auto email = verification.find("email"); email != verification.end() && email->is_string())
    login.email = email->get<std::string>();
  return login;
}

nlohmann::json registrationBody(const nlohmann::json& request, const std::string& agentKey,
                                const std::string& nodeId, const ServeConfig& config, int port) {
  nlohmann::json body = {{"agent_key", agentKey},
                         {"capabilities", autoDetectCapabilities(config.workspace)},
                         {"hostname", nodeHostName()},
                         {"node_id", nodeId},
                         {"port", port},
                         {"workspace", config.workspace}};
  if (const auto label = request.find("label"); label != request.end() && label->is_string())
    body["label"] = *label;
  return body;
}

// The platform's base URL as it may be shown: without a user name or password that a
// mistyped setting may carry in front of the host.
std::string platformAddress(const std::string& baseUrl) {
  const std::size_t authority = baseUrl.find("://");
  if (authority == std::string::npos) return baseUrl;
  const std::size_t hostEnd = baseUrl.find_first_of("/?#", authority + 3);
  const std::size_t at = baseUrl.rfind('@', hostEnd);
  if (at == std::string::npos || at < authority + 3) return baseUrl;
  return baseUrl.substr(0, authority + 3) + baseUrl.substr(at + 1);
}

// Whether a platform call got no answer of the platform's: no transfer at all, or a
// proxy on the way that answered in its place (its 407 or its refusal is no verdict on
// the key, and a 407 passed on to a browser reads there as a network failure).
bool platformUnreached(const HttpResult& result) { return result.status == 0 || !result.answeringProxy.empty(); }

// The cause and the address tried, so that a certificate, a proxy or a time-out is not
// taken for a refused key.
void replyUnreachable(HttpReply& res, const std::string& what, const std::string& baseUrl,
                      const HttpResult& result) {
  replyError(res, 502,
             what + ": the platform at " + platformAddress(baseUrl) + " could not be reached: " + failureCauseOf(result));
}

// A client of the platform for a route: its calls stop with the server, so a platform
// that never answers cannot hold the server's stop.
PlatformClient routePlatformClient(const ServerContext& context, const std::string& baseUrl) {
  PlatformClient platform(baseUrl);
  platform.setCancelFlag(&context.shuttingDown());
  return platform;
}

void deregister(const PlatformClient& platform, const std::string& agentKey, const std::string& nodeId) {
  nlohmann::json body = {{"agent_key", agentKey}};
  if (!nodeId.empty()) body["node_id"] = nodeId;
  platform.post(PlatformPath::kDeregister, body);
}

void connect(ServerContext& context, PlatformState& platformState, const IncomingRequest& req,
             HttpReply& res) {
  const std::optional<nlohmann::json> request = jsonBodyOf(req, res);
  if (!request) return;
  // A body that is not an object, or a key that is not text, throws: a bare 500.
  const std::string agentKey = request->value("api_key", std::string());
  if (agentKey.empty()) return replyError(res, 400, "api_key required");

  const ServeConfig config = context.configCopy();
  const std::string baseUrl = platformBaseUrl(config);
  const PlatformClient platform = routePlatformClient(context, baseUrl);

  // 1. The key must belong to an account.
  const HttpResult verified = platform.post(PlatformPath::kVerifyKey, {{"agent_key", agentKey}});
  if (platformUnreached(verified)) return replyUnreachable(res, "could not check the agent key", baseUrl, verified);
  if (!isSuccessStatus(verified.status))
    return replyPlatformFailure(res, verified.status, verified.body, 401, "invalid agent key");
  const std::optional<nlohmann::json> verification = parseJson(verified.body);
  if (!verification) return replyError(res, 500, "verify response parse error");
  if (!verification->is_object()) throw std::invalid_argument("the verification reply is not an object");
  const auto valid = verification->find("valid");
  if (valid == verification->end() || !valid->get<bool>()) return replyJson(res, 401, *verification);

  // 2. Register the node, under the id it had when that one is still of the right form.
  const AuthTokens stored = AuthManager::load().value_or(AuthTokens{});
  std::string nodeId = validClientNodeId(stored.nodeId) ? stored.nodeId : makeClientNodeId();
  const HttpResult registered = platform.post(
      PlatformPath::kRegister, registrationBody(*request, agentKey, nodeId, config, context.port()));
  if (platformUnreached(registered)) return replyUnreachable(res, "failed to register node", baseUrl, registered);
  if (!isSuccessStatus(registered.status))
    return replyPlatformFailure(res, registered.status, registered.body, 500, "failed to register node");
  nlohmann::json reply = parseJson(registered.body).value_or(nlohmann::json::object());
  if (!reply.is_object() && !reply.is_null())
    throw std::invalid_argument("the registration reply is not an object");
  if (reply.is_object()) {
    if (const auto given = reply.find("node_id"); given != reply.end()) {
      const std::string platformNodeId = given->get<std::string>();
      // The platform thread only serves ids of the strict form; another one would
      // leave a node that looks linked but never reports.
      if (validClientNodeId(platformNodeId)) {
        nodeId = platformNodeId;
      } else {
        spdlog::warn("[Platform] Registration named a node id of another form; keeping {}", nodeId);
      }
    }
  }

  // 3. Store the login; without it nothing is linked, so undo the registration.
  const AuthTokens login = linkedLogin(stored, agentKey, nodeId, baseUrl, *verification);
  if (!AuthManager::save(login)) {
    deregister(platform, agentKey, nodeId);
    return replyError(res, 500, "failed to save the platform login");
  }
  // A new link: a key that the last link shared, or a fetch of it still under way,
  // is not this account's.
  platformState.key().endLink();
  LogBuffer::instance().info("api", "Connected to platform", {{"email", login.email}, {"node_id", nodeId}});
  reply["connected"] = true;
  reply["node_id"] = nodeId;  // the id stored and sent in heartbeats, whatever the platform named
  reply["email"] = login.email;  // the verified account's, for the page that linked
  replyJson(res, 200, reply);
}

// Chats must stop using the account once it is unlinked: the key it shared goes (and a
// fetch of it still under way cannot bring it back), and a configured route that
// belongs to a link (the platform's agent chat route, or the old agent key, whichever
// link a linked start took them from) becomes the route an unlinked start chooses: the
// user's own xAI key and the xAI chat URL.
void unlinkChatRoute(ServerContext& context, PlatformState& platformState, const std::string& oldAgentKey) {
  platformState.key().endLink();
  const std::string ownKey = userXaiKey();
  context.updateConfig([&](ServeConfig& config) {
    const bool linkedRoute = chatBillingLabel(config.chatEndpointUrl) == "platform" ||
                             (!oldAgentKey.empty() && config.apiKey == oldAgentKey);
    if (!linkedRoute) return;
    config.apiKey = ownKey;
    config.chatEndpointUrl = xaiChatUrl();
  });
}

// A disconnect whose unlinked login could not be stored: this process stops using the
// link all the same, and the answer says that the file still holds it.
void replyUnlinkNotStored(const AuthTokens& stored, const std::string& whyNot, HttpReply& res) {
  AuthManager::forgetLinkInThisProcess(stored);
  spdlog::error("[Platform] Could not store the unlinked login: {}", whyNot);
  LogBuffer::instance().error("api", "Disconnect could not be stored", {{"error", whyNot}});
  replyJson(res, 500,
            {{"disconnected", false},
             {"error", "the platform login could not be removed (" + whyNot +
                           "); this server no longer uses it, but it is used again after a restart"}});
}

void disconnect(ServerContext& context, PlatformState& platformState, HttpReply& res) {
  std::string oldAgentKey;
  std::string whyNot;
  std::optional<AuthTokens> notStored;
  // As stored: a link an earlier disconnect could not remove from the file is removed now.
  if (std::optional<AuthTokens> login = AuthManager::loadAsStored(); login && hasAgentKey(*login)) {
    oldAgentKey = login->agentKey;
    deregister(routePlatformClient(context, platformBaseUrl(context.configCopy())), login->agentKey, login->nodeId);
    AuthTokens unlinked = *login;
    unlinked.agentKey.clear();
    unlinked.nodeId.clear();
    if (!AuthManager::save(unlinked, &whyNot)) notStored = std::move(login);
  }
  unlinkChatRoute(context, platformState, oldAgentKey);
  if (notStored) return replyUnlinkNotStored(*notStored, whyNot, res);
  LogBuffer::instance().info("api", "Disconnected from platform", nlohmann::json::object());
  replyJson(res, 200, {{"disconnected", true}});
}

void balance(ServerContext& context, HttpReply& res) {
  const ServeConfig config = context.configCopy();
  if (config.localMode)
    return replyJson(res, 200, {{"balance", -1}, {"lifetime_usage", -1}, {"mode", "local"}});
  nlohmann::json reply = {{"balance", nullptr}, {"lifetime_usage", nullptr}, {"mode", "platform"}};
  const std::optional<AuthTokens> login = AuthManager::load();
  if (!login) {
    reply["error"] = "not authenticated";
    return replyJson(res, 200, reply);
  }
  std::optional<BalanceInfo> info;
  if (hasAgentKey(*login))
    info = routePlatformClient(context, platformBaseUrl(config)).getBalanceViaAgentKey(login->agentKey);
  if (!info) {
    reply["error"] = "failed to fetch balance";
    return replyJson(res, 200, reply);
  }
  reply["balance"] = info->balanceUsd;
  reply["lifetime_usage"] = info->totalConsumedUsd;
  replyJson(res, 200, reply);
}

void authMe(ServerContext& context, HttpReply& res) {
  const ServeConfig config = context.configCopy();
  if (config.localMode) {
    replyJson(res, 200,
              nlohmann::json{{"authenticated", true},
                             {"mode", "local"},
                             {"email", "local"},
                             {"user_id", 0},
                             {"platform_url", config.platformUrl}});
    return;
  }
  const std::optional<AuthTokens> login = AuthManager::load();
  if (!login) {
    replyJson(res, 200, nlohmann::json{{"authenticated", false}, {"mode", "platform"}});
    return;
  }
  replyJson(res, 200,
            nlohmann::json{{"authenticated", true},
                           {"mode", "platform"},
                           {"email", login->email},
                           {"user_id", login->userId},
                           {"platform_url", login->platformUrl},
                           {"has_agent_key", hasAgentKey(*login)},
                           {"node_id", login->nodeId}});
}

}  // namespace

void addAccountRoutes(RouteTable& routes, ServerContext& context, PlatformState& platformState, ChatState&) {
  routes[RouteId::AuthMe] = [&context](const IncomingRequest&, HttpReply& res) {
    authMe(context, res);
  };
  routes[RouteId::AuthConnect] = [&context, &platformState](const IncomingRequest& req,
                                                            HttpReply& res) {
    connect(context, platformState, req, res);
  };
  routes[RouteId::AuthDisconnect] = [&context, &platformState](const IncomingRequest&,
                                                               HttpReply& res) {
    disconnect(context, platformState, res);
  };
  routes[RouteId::TokensBalance] = [&context](const IncomingRequest&, HttpReply& res) {
    balance(context, res);
  };
}

}  // namespace deze
