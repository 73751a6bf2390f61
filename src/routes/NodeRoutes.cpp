// The rest of the user's platform account as the web interface sees it: the other
// nodes (list, rename this one, relay a message, another node's media), the hosted
// servers (list, subscribe, plans) and this node's own platform settings.

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <thread>

#include "credentials/AuthManager.h"
#include "http/JsonReply.h"
#include "net/PlatformClient.h"
#include "platform/ChatUpstream.h"
#include "platform/PlatformLink.h"
#include "routes/PlatformReply.h"
#include "routes/RequestBody.h"
#include "routes/Routes.h"
#include "text/JsonText.h"

namespace deze {

namespace {

// How finely the asset route's waits look at the shutdown flag.
constexpr std::chrono::milliseconds kAssetWaitSlice{50};

// A client of the platform for a route: its calls stop with the server, so a platform
// that never answers cannot hold the server's stop.
PlatformClient platformOf(ServerContext& context, const ServeConfig& config) {
  // The cancel flag is passed by address, so the context must outlive the returned client.
  PlatformClient platform(platformBaseUrl(config));
  platform.setCancelFlag(&context.shuttingDown());
  return platform;
}

// Copies the configuration on every call, so a route sees settings saved since start. Routes that
// already hold a copy pass it in, so both of their reads agree.
PlatformClient platformOf(ServerContext& context) { return platformOf(context, context.configCopy()); }

// A text member read strictly: missing is "", another type throws (a bare 500).
std::string strictTextMember(const nlohmann::json& object, const char* key) {
  // A member holding null also counts as present and throws, and so does a body that is not an
  // object.
  return object.value(key, std::string());
}

void relayRequest(ServerContext& context, const IncomingRequest& req, HttpReply& res) {
  // The link is checked before the body, so an unconnected node answers 401 even for malformed
  // JSON. An empty node_id or message never reaches the platform.
  const std::optional<AuthTokens> login = loginWithAgentKey();
  if (!login) return replyError(res, 401, "not connected to platform");
  const std::optional<nlohmann::json> body = jsonBodyOf(req, res);
  if (!body) return;
  const std::string nodeId = strictTextMember(*body, "node_id");
  const std::string message = strictTextMember(*body, "message");
  if (nodeId.empty() || message.empty()) return replyError(res, 400, "node_id and message required");
  const HttpResult sent = platformOf(context).post(
      PlatformPath::kRelaySend,
      {{"agent_key", login->agentKey}, {"message", message}, {"target_node", nodeId}});
  // The platform's status and body go back as they came; a transfer with no status becomes 500.
  replyPlatformAnswer(res, sent, 500);
}

// Waits `duration`, or less when the server shuts down (then false).
bool waitUnlessShuttingDown(ServerContext& context, std::chrono::milliseconds duration) {
  // Sleeps in slices of at most 50 ms and checks the flag between them. A 120 ms wait sleeps 50,
  // 50 and 20 and returns true. A flag set mid-wait returns false within one slice, and a flag
  // already set returns false without sleeping.
  const auto until = std::chrono::steady_clock::now() + duration;
  while (!context.shuttingDown().load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, kAssetWaitSlice));
  }
  return false;
}

// The other node's asset list, asked for through the relay; "[]" whenever no usable
// answer comes.
std::string remoteAssets(ServerContext& context, const PlatformLinkSettings& settings,
                         const AuthTokens& login, const std::string& nodeId) {
  constexpr const char* kNone = "[]";
  const PlatformClient platform = platformOf(context);
  const HttpResult sent = platform.post(
      PlatformPath::kRelaySend,
      {{"agent_key", login.agentKey}, {"message", kListAssetsCommand}, {"target_node", nodeId}});
  // A failed send, a reply that is not a JSON object, or a missing, non-text or empty request_id
  // ends the lookup with "[]" before any poll.
  if (!isSuccessStatus(sent.status)) return kNone;
  const std::optional<nlohmann::json> sendReply = parseJson(sent.body);
  if (!sendReply || !sendReply->is_object()) return kNone;
  const auto id = sendReply->find("request_id");
  if (id == sendReply->end() || !id->is_string() || id->get<std::string>().empty()) return kNone;
  const std::string requestId = id->get<std::string>();

  // Waits assetPollInterval before every poll, the first included. With 5 attempts at 1 s, the
  // route holds its thread for about 5 s plus the calls. Zero attempts return "[]" right after the
  // send.
  for (int attempt = 0; attempt < settings.assetPollAttempts; ++attempt) {
    if (!waitUnlessShuttingDown(context, settings.assetPollInterval)) return kNone;
    const HttpResult polled =
        platform.post(PlatformPath::kRelayPoll, {{"agent_key", login.agentKey}, {"request_id", requestId}});
    // A failed poll, a non-object reply, or a missing or null response means the other node has
    // not answered yet, so the loop tries again. An unparsable reply or a non-text response ends
    // the wait.
    if (!isSuccessStatus(polled.status)) continue;
    const std::optional<nlohmann::json> pollReply = parseJson(polled.body);
    if (!pollReply) return kNone;
    if (!pollReply->is_object()) continue;
    const auto response = pollReply->find("response");
    if (response == pollReply->end() || response->is_null()) continue;
    if (!response->is_string()) return kNone;
    // The response is JSON held as text: it is parsed again and re-serialised compactly.
    const std::optional<nlohmann::json> assets = parseJson(response->get<std::string>());
    return assets ? compactJson(*assets) : kNone;
  }
  return kNone;
}

void nodeAssets(ServerContext& context, const PlatformState& platform, const IncomingRequest& req,
                HttpReply& res) {
  const std::optional<AuthTokens> login = loginWithAgentKey();
  if (!login) return replyError(res, 401, "not connected");
  // The first capture of the route pattern: one path segment, with no slash.
  const std::string nodeId = req.matches[1];
  // This node's own gallery needs no trip through the platform.
  if (nodeId == login->nodeId) return res.redirect("/api/assets", 302);
  // Answers 200 for another node even when no list arrives, so an empty gallery and a silent node
  // look alike.
  res.status = 200;
  res.setContent(remoteAssets(context, platform.link(), *login, nodeId), "application/json");
}

void servers(ServerContext& context, HttpReply& res) {
  const std::optional<AuthTokens> login = loginWithAgentKey();
  // Not being connected is no error here: the page gets 200, connected false and an empty list. A
  // failed call or an unparsable body gives connected true and an empty list.
  if (!login) return replyJson(res, 200, {{"connected", false}, {"servers", nlohmann::json::array()}});
  const HttpResult listed =
      platformOf(context).post(PlatformPath::kServersList, {{"agent_key", login->agentKey}});
  std::optional<nlohmann::json> reply;
  if (isSuccessStatus(listed.status)) reply = parseJson(listed.body);
  if (!reply) return replyJson(res, 200, {{"connected", true}, {"servers", nlohmann::json::array()}});
  // A null reply becomes an object holding only connected once the member is set. An array, number
  // or text throws out of the handler.
  if (!reply->is_object() && !reply->is_null())
    throw std::invalid_argument("the servers reply is not an object");
  (*reply)["connected"] = true;
  replyJson(res, 200, *reply);
}

void nodes(ServerContext& context, HttpReply& res) {
  const std::optional<AuthTokens> login = loginWithAgentKey();
  if (!login) return replyJson(res, 200, {{"connected", false}, {"nodes", nlohmann::json::array()}});
  const HttpResult listed =
      platformOf(context).post(PlatformPath::kNodesList, {{"agent_key", login->agentKey}});
  // Takes either a bare array or an object with a nodes array. Anything else, a failed call
  // included, leaves the list empty while the reply still says connected.
  nlohmann::json list = nlohmann::json::array();
  if (isSuccessStatus(listed.status)) {
    const std::optional<nlohmann::json> reply = parseJson(listed.body);
    if (reply && reply->is_array()) {
      list = *reply;
    } else if (reply && reply->is_object()) {
      if (const auto found = reply->find("nodes"); found != reply->end() && found->is_array()) list = *found;
    }
  }
  replyJson(res, 200, {{"connected", true}, {"nodes", list}});
}

void subscribe(ServerContext& context, const IncomingRequest& req, HttpReply& res) {
  const ServeConfig config = context.configCopy();
  // Local mode is checked first, so it refuses before the body or credentials are read. This route
  // sends the stored access token, not the agent key, and forwards the client's body whatever its
  // shape.
  if (config.localMode) return replyError(res, 400, "not available in local mode");
  const std::optional<nlohmann::json> body = jsonBodyOf(req, res);
  if (!body) return;
  const std::optional<AuthTokens> login = AuthManager::load();
  if (!login) return replyError(res, 401, "not authenticated");
  const HttpResult answer =
      platformOf(context, config).post(PlatformPath::kSubscribe, *body, login->accessToken);
  replyPlatformAnswer(res, answer, 500);
}

void plans(ServerContext& context, HttpReply& res) {
  const ServeConfig config = context.configCopy();
  if (config.localMode) return replyJson(res, 200, {{"plans", nlohmann::json::array()}});
  // Plans are fetched even without stored credentials, sending an empty token. A failed fetch
  // still answers 200, with an error beside an empty list.
  const std::optional<AuthTokens> login = AuthManager::load();
  const HttpResult answer = platformOf(context, config)
                                .get(PlatformPath::kPlans, login ? login->accessToken : std::string());
  if (!isSuccessStatus(answer.status))
    return replyJson(res, 200, {{"error", "failed to fetch plans"}, {"plans", nlohmann::json::array()}});
  res.status = 200;
  // A successful body is passed on unparsed, labelled as JSON.
  res.setContent(answer.body, "application/json");
}

void rename(ServerContext& context, const IncomingRequest& req, HttpReply& res) {
  const std::optional<nlohmann::json> body = jsonBodyOf(req, res);
  if (!body) return;
  // Sent as given: a label of blanks is the user's choice.
  const std::string label = strictTextMember(*body, "label");
  // The body is checked before the login, so a missing label answers 400 even when not connected.
  if (label.empty()) return replyError(res, 400, "label required");
  const std::optional<AuthTokens> login = loginWithAgentKey();
  // Credentials without a node id count as not connected, since the rename names this node.
  if (!login || login->nodeId.empty()) return replyError(res, 401, "not connected to platform");
  const HttpResult renamed = platformOf(context).post(
      PlatformPath::kRename, {{"agent_key", login->agentKey}, {"label", label}, {"node_id", login->nodeId}});
  if (!isSuccessStatus(renamed.status))
    return replyPlatformFailure(res, renamed.status, renamed.body, 500, "rename failed");
  // Echoes the label that was sent, not the platform's body.
  replyJson(res, 200, {{"label", label}, {"success", true}});
}

void nodeSettings(ServerContext& context, HttpReply& res) {
  const ServeConfig config = context.configCopy();
  nlohmann::json reply = {{"chat_billing", config.chatBilling},
                          {"has_xai_key", !resolveBillingXaiKey(config).empty()},
                          {"model", config.model},
                          {"workspace", config.workspace}};
  // connected and node_id appear only when stored credentials load, and connected then tells
  // whether they hold an agent key.
  if (const std::optional<AuthTokens> login = AuthManager::load()) {
    reply["connected"] = hasAgentKey(*login);
    reply["node_id"] = login->nodeId;
  }
  replyJson(res, 200, reply);
}

}  // namespace

// Each handler captures the context and platform state by reference, so both must outlive the
// route table; the chat state is unused here.
void addNodeRoutes(RouteTable& routes, ServerContext& context, PlatformState& platform, ChatState&) {
  routes[RouteId::RelayRequest] = [&context](const IncomingRequest& req, HttpReply& res) {
    relayRequest(context, req, res);
  };
  routes[RouteId::NodeAssets] = [&context, &platform](const IncomingRequest& req, HttpReply& res) {
    nodeAssets(context, platform, req, res);
  };
  routes[RouteId::Servers] = [&context](const IncomingRequest&, HttpReply& res) {
    servers(context, res);
  };
  routes[RouteId::Nodes] = [&context](const IncomingRequest&, HttpReply& res) {
    nodes(context, res);
  };
  routes[RouteId::ServersSubscribe] = [&context](const IncomingRequest& req, HttpReply& res) {
    subscribe(context, req, res);
  };
  routes[RouteId::Plans] = [&context](const IncomingRequest&, HttpReply& res) {
    plans(context, res);
  };
  routes[RouteId::NodeRename] = [&context](const IncomingRequest& req, HttpReply& res) {
    rename(context, req, res);
  };
  routes[RouteId::NodeSettings] = [&context](const IncomingRequest&, HttpReply& res) {
    nodeSettings(context, res);
  };
}

}  // namespace deze
