/*
 * The platform thread's loop builds a LastAnswerWindow, the RelayThreads lanes and a
 * PlatformCycle, then runs one cycle per pause until the server stops. A cycle reads the link
 * generation and then the login. When the node is served, it syncs the shared xAI key and sends a
 * heartbeat if their deadlines have passed, and then it polls. Each polled message becomes a
 * RelayTask that carries the login and generation it was polled under. RelayThreads runs each
 * task, or refuses it once the server is stopping, with the window's closed flag as the cancel
 * flag of those answers.
 */
#include "platform/PlatformCycle.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "logging/LogBuffer.h"
#include "net/PlatformClient.h"
#include "platform/InboundRelay.h"
#include "platform/LastAnswerWindow.h"
#include "platform/PlatformLink.h"
#include "text/JsonText.h"

namespace deze {

namespace {

// This is empty unless a stored login has an agent key and a node id of the strict form, so an
// account whose id fails validClientNodeId gets no heartbeats, syncs or polls.
std::optional<AuthTokens> linkedLogin() {
  std::optional<AuthTokens> login = AuthManager::load();
  if (!login || !servedAsNode(*login)) return std::nullopt;
  return login;
}

// A member of a relayed message: missing reads as "", another type is a parse error.
std::string messageText(const nlohmann::json& element, const char* key) {
  const auto it = element.find(key);
  if (it == element.end()) return "";
  if (!it->is_string()) throw std::invalid_argument(std::string("\"") + key + "\" is not text");
  return it->get<std::string>();
}

}  // namespace

PlatformCycle::PlatformCycle(ServerContext& context, PlatformState& platform, RelayRunner runRelay)
    : context_(context), platform_(platform), runRelay_(std::move(runRelay)) {
  // Both deadlines start at construction time, so the first linked cycle syncs settings and sends
  // a heartbeat at once.
  nextSettingsSync_ = nextHeartbeat_ = now();
}

PlatformCycle::Clock::time_point PlatformCycle::now() const {
  const auto& clock = platform_.link().clock;
  return clock ? clock() : Clock::now();
}

void PlatformCycle::run() {
  if (context_.shuttingDown().load()) return;
  // Read before the login: a link ended after this point cannot get its key back from
  // this cycle's fetch (see SharedXaiKey).
  const std::uint64_t generation = platform_.key().generation();
  const std::optional<AuthTokens> login = linkedLogin();
  if (!login) {
    // An unlinked node must not go on chatting with the account's key.
    if (platform_.key().clear()) spdlog::info("Platform settings sync: xAI key cleared (node not linked)");
    return;
  }
  // A new link (connect, or connect after a disconnect) takes its account's settings
  // at once instead of when the last link's interval ends.
  if (generation != linkGeneration_) {
    // Example: linkGeneration_ is 0 and an endLink has raised the generation to 1, so this cycle
    // syncs settings even if the old deadline is 50 seconds away.
    linkGeneration_ = generation;
    nextSettingsSync_ = now();
  }
  try {
    runLinked(*login, generation);
  } catch (const std::exception& e) {
    spdlog::warn("platform background loop: {}", e.what());
    LogBuffer::instance().error("system", std::string("Background loop error: ") + e.what(),
                                nlohmann::json::object());
  } catch (...) {
    spdlog::warn("platform background loop: unknown error");
    LogBuffer::instance().error("system", "Background loop error: unknown error", nlohmann::json::object());
  }
}

void PlatformCycle::runLinked(const AuthTokens& login, std::uint64_t generation) {
  // One time serves the whole cycle, and each next deadline is this time plus its interval, so
  // lateness adds up: a heartbeat due at 30 s but first seen at 30.4 s is next due at 60.4 s.
  const Clock::time_point cycleTime = now();
  const PlatformLinkSettings& settings = platform_.link();
  if (cycleTime >= nextSettingsSync_) {
    syncSettings(login, generation);
    nextSettingsSync_ = cycleTime + settings.settingsSyncInterval;
  }
  if (cycleTime >= nextHeartbeat_) {
    sendHeartbeat(login);
    nextHeartbeat_ = cycleTime + settings.heartbeatInterval;
  }
  pollRelay(login, generation);
}

PlatformClient PlatformCycle::platformClient(const ServeConfig& config) const {
  PlatformClient platform(platformBaseUrl(config));
  // Every client of the cycle shares the server's stop flag, so its calls give up once the server
  // is stopping.
  platform.setCancelFlag(&context_.shuttingDown());
  return platform;
}

void PlatformCycle::syncSettings(const AuthTokens& login, std::uint64_t generation) {
  const PlatformClient platform = platformClient(context_.configCopy());
  const std::optional<UserSettings> settings = platform.fetchUserSettings(login.agentKey);
  if (!settings) return;  // logged by the client; the key stays as it is
  // The key is taken only when it is set, shared as "cluster" and not empty. Any other answer
  // installs an empty key, which drops one taken before.
  const bool shared =
      settings->xaiKeySet && settings->xaiKeySharing == "cluster" && !settings->xaiApiKey.empty();
  // `generation` was read before the login, so a disconnect during the fetch makes this Stale:
  // read as 5, endLink raises it to 6, and install refuses the key.
  switch (platform_.key().install(shared ? settings->xaiApiKey : std::string(), generation)) {
    case SharedXaiKey::Install::Stale:
      spdlog::info("Platform settings sync: the link changed during the fetch; its xAI key is not taken");
      return;
    case SharedXaiKey::Install::Unchanged: return;
    case SharedXaiKey::Install::Changed: break;
  }
  if (shared) {
    spdlog::info("Platform settings sync: xAI key updated from platform");
    LogBuffer::instance().info("settings", "Platform settings sync: xAI key updated",
                               nlohmann::json::object());
  } else {
    spdlog::info("Platform settings sync: xAI key cleared (sharing disabled or key removed)");
  }
}

void PlatformCycle::sendHeartbeat(const AuthTokens& login) {
  const ServeConfig config = context_.configCopy();
  const nlohmann::json body = {
      {"agent_key", login.agentKey}, {"capabilities", autoDetectCapabilities(config.workspace)},
      {"node_id", login.nodeId},     {"port", context_.port()},
      {"status", "online"},          {"workspace", config.workspace}};
  const HttpResult sent = platformClient(config).post(PlatformPath::kHeartbeat, body);
  // A failed status returns normally, so runLinked still moves the deadline on and the next try
  // waits a full interval. An exception skips that update, so the next cycle tries again.
  if (!isSuccessStatus(sent.status)) {
    spdlog::warn("Platform heartbeat failed (HTTP {})", sent.status);
    LogBuffer::instance().warn("api", "Platform heartbeat failed", {{"status", sent.status}});
    return;
  }
  LogBuffer::instance().debug("api", "Platform heartbeat sent", nlohmann::json::object());
  // The reply is optional. Anything that is not an object with node_settings.model as text leaves
  // the config alone.
  const std::optional<nlohmann::json> reply = parseJson(sent.body);
  if (!reply || !reply->is_object()) return;
  const auto nodeSettings = reply->find("node_settings");
  if (nodeSettings == reply->end() || !nodeSettings->is_object()) return;
  const auto model = nodeSettings->find("model");
  if (model == nodeSettings->end() || !model->is_string()) return;
  const std::string chosen = model->get<std::string>();
  bool changed = false;
  // The model is checked and written inside updateConfig, so the comparison sees the config it
  // changes. An empty model, or the current one, leaves the config and `changed` untouched.
  context_.updateConfig([&](ServeConfig& current) {
    if (chosen.empty() || current.model == chosen) return;
    current.model = chosen;
    changed = true;
  });
  if (!changed) return;
  spdlog::info("Platform settings sync: model changed to {}", chosen);
  LogBuffer::instance().info("settings", "Model synced from platform: " + chosen, nlohmann::json::object());
}

void PlatformCycle::pollRelay(const AuthTokens& login, std::uint64_t generation) {
  const PlatformClient platform = platformClient(context_.configCopy());
  const HttpResult polled =
      platform.post(PlatformPath::kRelayPoll, {{"agent_key", login.agentKey}, {"node_id", login.nodeId}});
  if (!isSuccessStatus(polled.status)) return;
  std::string failure;
  const std::optional<nlohmann::json> parsed = boundedJsonOrEmpty(polled.body, {}, &failure);
  if (!parsed) {
    spdlog::debug("relay poll parse: {}", failure);
    return;
  }
  try {
    const nlohmann::json& reply = *parsed;
    if (!reply.is_object()) return;
    const auto messages = reply.find("messages");
    if (messages == reply.end() || !messages->is_array()) return;
    // Relayed requests are handed on one after another, in the order of the reply.
    std::lock_guard<std::mutex> relaying(platform_.relayMutex());
    for (const nlohmann::json& element : *messages) {
      // A bad element throws, which ends this poll's loop. Earlier messages were already handed
      // on, and later ones are dropped with only a debug log.
      if (!element.is_object()) throw std::invalid_argument("a relayed message is not an object");
      const std::string requestId = messageText(element, "request_id");
      const std::string fromNodeId = messageText(element, "from_node_id");
      const std::string message = messageText(element, "message");
      // Messages without an id or text are skipped. An empty from_node_id is kept and puts the
      // task in the fromOthers_ lane.
      if (requestId.empty() || message.empty()) continue;
      LogBuffer::instance().info("relay", "Relay message received",
                                 {{"from_node", fromNodeId}, {"request_id", requestId}});
      // The task keeps this poll's login and generation, so it runs for that link even if the link
      // changes before it runs.
      runRelay_(RelayTask{login, generation, requestId, fromNodeId, message});
    }
  } catch (const nlohmann::json::exception& e) {
    spdlog::debug("relay poll parse: {}", e.what());
  } catch (const std::invalid_argument& e) {
    spdlog::debug("relay poll parse: {}", e.what());
  }
}

void RelayThreads::start(const RelayTask& task) {
  // Only a non-empty sender id equal to this node's id counts as this node itself.
  const bool toItself = !task.fromNodeId.empty() && task.fromNodeId == task.login.nodeId;
  (toItself ? fromItself_ : fromOthers_).enqueue([this, task] { run(task); });
}

void RelayThreads::run(const RelayTask& task) {
  try {
    // Counted by the server, which waits for it (bounded) when it stops.
    const std::shared_ptr<WorkerTracker::Ticket> ticket =
        context_.shuttingDown().load() ? nullptr : context_.workers().enter();
    if (!ticket) {
      spdlog::warn("[Relay] request {} not run: the server is shutting down", task.requestId);
      if (refuse_) refuse_(task, kRelayShutdownReason);
      return;
    }
    runRelay_(task);
  } catch (const std::exception& e) {
    spdlog::warn("[Relay] request {} failed: {}", task.requestId, e.what());
  } catch (...) {
    spdlog::warn("[Relay] request {} failed", task.requestId);
  }
}

void runPlatformLoop(ServerContext& context, PlatformState& platform) {
  // Relayed tasks run beside the platform thread, so that it keeps its heartbeats while
  // they run, and a task that relays to this node itself finds its request answered.
  // Their last answers at shutdown outlast the stop flag by the window alone.
  const LastAnswerWindow lastAnswers(context);
  RelayThreads relays(
      context,
      [&context, &platform, &lastAnswers](const RelayTask& task) {
        runInboundRelay(context, platform, task, lastAnswers.closed());
      },
      [&context, &lastAnswers](const RelayTask& task, const std::string& why) {
        refuseInboundRelay(context, task, why, lastAnswers.closed());
      });
  // The cycle is built after relays, so it is destroyed first and hands no new task to lanes that
  // are shutting down.
  PlatformCycle cycle(context, platform, [&relays](const RelayTask& task) { relays.start(task); });
  const std::atomic<bool>& stopping = context.shuttingDown();
  const PlatformLinkSettings& settings = platform.link();
  while (!stopping.load()) {
    if (settings.runCycles) cycle.run();
    // The pause, cut short when the server stops.
    context.waitForShutdown(std::chrono::duration_cast<std::chrono::milliseconds>(settings.cyclePause));
  }
}

std::function<void(ServerContext&)> platformLoop(PlatformState& platform) {
  return [&platform](ServerContext& context) { runPlatformLoop(context, platform); };
}

}  // namespace deze
