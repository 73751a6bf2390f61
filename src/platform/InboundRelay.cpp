/*
 * Runs requests that other nodes relay to this node and posts one answer for each. runInboundRelay
 * first checks that the task's link still holds, then answers "__system:list_assets" from the
 * media folder, any other "__system:" message with an error JSON, and anything else with runTask,
 * an agent run on the link's chat route. During the run, RelayEventSender queues each progress
 * event under its mutex and posts it from its own thread. The answer goes out through a client cut
 * off only by `answerCancel`; events and the chat mirror use one cut off by the server's shutdown
 * flag.
 */
#include "platform/InboundRelay.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <array>
#include <exception>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/AgentRun.h"
#include "executor/MediaSupport.h"
#include "platform/ChatUpstream.h"
#include "platform/PlatformLink.h"
#include "text/Utf8.h"

namespace deze {

namespace {

// Any message with this prefix other than the exact list-assets command is answered with an error
// and never reaches the model.
constexpr std::string_view kSystemPrefix = "__system:";
constexpr const char* kNoChatKeyAnswer =
    "Relay error: no platform session or API key configured for chat on this node.";
constexpr const char* kFailurePrefix = "Relay processing failed: ";
// A request id shorter than this is taken whole by substr.
constexpr std::size_t kChatIdRequestChars = 8;

// Only null, {} and [] count as empty; 0, false or "" are still sent as "data".
bool dataIsEmpty(const nlohmann::json& data) {
  return data.is_null() || ((data.is_object() || data.is_array()) && data.empty());
}

// Case-sensitive exact match on the final extension: "clip.MP4" is skipped, "a.tar.png" counts as
// ".png".
bool isMediaExtension(const std::string& extension) {
  static constexpr std::array<std::string_view, 8> kExtensions = {".mp4", ".webm", ".mov", ".png",
                                                                  ".jpg", ".jpeg", ".gif", ".webp"};
  for (std::string_view known : kExtensions)
    if (extension == known) return true;
  return false;
}

bool isVideoExtension(const std::string& extension) {
  return extension == ".mp4" || extension == ".webm" || extension == ".mov";
}

// The one answer of a task. It is posted even once the server is stopping (the poll took
// the task off the platform: nobody else answers it), until `cancel` cuts it off.
void postAnswer(const ServeConfig& config, const RelayTask& task, const std::string& answer,
                const std::atomic<bool>& cancel) {
  // A fresh client whose only cancel flag is `cancel`, so the answer can still go out while the
  // server is stopping.
  PlatformClient platform(platformBaseUrl(config));
  platform.setCancelFlag(&cancel);
  const HttpResult posted = platform.post(
      PlatformPath::kRelayRespond,
      {{"agent_key", task.login.agentKey}, {"request_id", task.requestId}, {"response", sanitizeUtf8(answer)}});
  // A failed post is only logged; nothing retries it.
  if (!isSuccessStatus(posted.status))
    spdlog::warn("[Relay] the answer of request {} was not taken (HTTP {})", task.requestId, posted.status);
}

// What a task run leaves for the answer and the mirror.
struct TaskOutcome {
  std::string answer;
  std::string taskText;
  // Set only once a key was found and a run was made; system commands, a missing key and an
  // exception leave it false, so nothing is mirrored.
  bool mirror = false;
};

// The newest assistant message with text wins, so a final turn made only of tool calls with empty
// content falls back to an earlier reply.
std::string lastAssistantText(const std::vector<Message>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (it->role == "assistant" && !it->content.empty()) return it->content;
  return "(empty response)";
}

TaskOutcome runTask(ServerContext& context, const std::string& sharedKey, const ServeConfig& config,
                    const PlatformClient& platform, const RelayTask& task) {
  TaskOutcome outcome;
  // 1. The chat route, as for a chat of this node on the task's link.
  std::string key;
  std::string url;
  // Passing the task's login makes the route come from that link alone, never from whatever login
  // is stored now.
  resolvePlatformChatAuth(config, key, url, sharedKey, task.login);
  if (key.empty()) {
    outcome.answer = kNoChatKeyAnswer;
    return outcome;
  }

  // 2. The run, its progress going out through the sender. Stopping the server ends
  //    the run instead of waiting for it.
  const std::atomic<bool>& stopping = context.shuttingDown();
  // Declared before `run`, so it outlives the run whose sinks hold it by reference.
  RelayEventSender events(platform, task.login.agentKey, task.requestId);
  AgentRunSetup setup;
  setup.workspace = config.workspace;
  setup.model = config.model;
  setup.apiKey = key;
  setup.chatUrl = url;
  setup.mode = Mode::Agent;
  setup.stopFlag = &stopping;
  setup.splitterLimits = ThoughtSplitter::relayLimits();
  AgentRunSinks sinks;
  sinks.content = [&events](const std::string& text) { events.post("content_delta", {{"content", text}}); };
  sinks.thinking = [&events](const std::string& text) { events.post("thinking_delta", {{"content", text}}); };
  sinks.thinkingDone = [&events] { events.post("thinking_done"); };
  sinks.toolStart = [&events](const std::string& id, const std::string& name, const std::string&) {
    events.post("tool_start", {{"name", name}, {"tool_call_id", id}});
  };
  sinks.toolEnd = [&events](const std::string& id, const std::string& name, bool success,
                            const std::string& result) {
    events.post(
        "tool_done",
        {{"name", name}, {"result", relayToolResult(result)}, {"success", success}, {"tool_call_id", id}});
  };
  AgentRun run(std::move(setup), std::move(sinks));

  // 3. One run on the relayed task.
  outcome.taskText = "[Relay from " + task.fromNodeId + "]\n" + task.message;
  outcome.mirror = true;
  // lastAssistantText reads this vector after the run, so the reply is taken from it.
  std::vector<Message> conversation = {Message{"user", outcome.taskText, std::nullopt, {}}};
  if (run.run(conversation)) {
    outcome.answer = lastAssistantText(conversation);
    events.post("done", {{"model", sanitizeUtf8(config.model)}});
  } else {
    const Failure& failure = run.outcome().failure;
    outcome.answer = kFailurePrefix + failure.text;
    // The error event carries the same text the answer will carry, prefixed with "Relay processing
    // failed: ".
    events.post("error_event", {{"kind", failureKindName(failure.kind)}, {"message", sanitizeUtf8(outcome.answer)}});
  }
  // The answer follows the last event; at shutdown what is still queued is dropped.
  events.finish(stopping.load() ? RelayEventSender::Pending::Drop : RelayEventSender::Pending::Send);
  return outcome;
}

// Copies the exchange into the account's chat history; failures are ignored.
void mirrorExchange(const PlatformClient& platform, const RelayTask& task, const TaskOutcome& outcome) {
  const AuthTokens& login = task.login;
  const std::string& requestId = task.requestId;
  const std::string& fromNodeId = task.fromNodeId;
  try {
    // With fromNodeId "n1" and requestId "abcdef123456" this is "relay_n1_abcdef12"; requests
    // sharing those first 8 characters share a session.
    const std::string chatId = "relay_" + fromNodeId + "_" + requestId.substr(0, kChatIdRequestChars);
    platform.syncChatSession(login.agentKey, chatId, login.nodeId);
    platform.syncChatMessage(login.agentKey, chatId, login.nodeId, "user", sanitizeUtf8(outcome.taskText),
                             nullptr);
    platform.syncChatMessage(
        login.agentKey, chatId, login.nodeId, "assistant", sanitizeUtf8(outcome.answer),
        {{"relay_from", sanitizeUtf8(fromNodeId)}, {"request_id", sanitizeUtf8(requestId)}});
  } catch (const std::exception& e) {
    spdlog::debug("[Relay] chat mirror failed: {}", e.what());
  }
}

}  // namespace

// thread_ is the last member, so sendLoop starts only after the mutex, queue and counters exist.
RelayEventSender::RelayEventSender(PlatformClient platform, std::string agentKey, std::string requestId)
    : platform_(std::move(platform)),
      agentKey_(std::move(agentKey)),
      requestId_(std::move(requestId)),
      thread_([this] { sendLoop(); }) {}

// Blocks until every queued event has been posted, unless finish ran earlier.
RelayEventSender::~RelayEventSender() { finish(Pending::Send); }

void RelayEventSender::post(const std::string& type, const nlohmann::json& data) {
  nlohmann::json body = {{"agent_key", agentKey_}, {"request_id", requestId_}, {"type", type}};
  if (!dataIsEmpty(data)) body["data"] = data;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An ignored event takes no number, so the events queued before finishing keep numbers 0, 1,
    // 2, and so on without gaps.
    if (finishing_) return;
    // Numbering and queueing under one lock keeps the queue order equal to the seq order even with
    // several posting threads.
    body["seq"] = nextSeq_++;
    queue_.push_back(std::move(body));
  }
  wake_.notify_one();
}

void RelayEventSender::finish(Pending pending) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finishing_ = true;
    // Only events still queued are dropped; a post already under way runs until it ends or the
    // client's cancel flag stops it.
    if (pending == Pending::Drop) queue_.clear();
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

std::int64_t RelayEventSender::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return nextSeq_;
}

void RelayEventSender::sendLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return finishing_ || !queue_.empty(); });
    // The loop leaves only once the queue is empty, so a Send finish drains every queued event
    // first.
    if (queue_.empty()) return;  // finishing with nothing left
    nlohmann::json body = std::move(queue_.front());
    queue_.pop_front();
    // The lock is released during the network call so that post() never waits on the platform.
    lock.unlock();
    platform_.post(PlatformPath::kRelayStreamEvent, body);
    lock.lock();
  }
}

std::string relayToolResult(const std::string& result) {
  // A 5000-byte result becomes at most 2000 bytes, cut back to the last whole character, followed
  // by "...".
  if (result.size() <= kRelayToolResultBytes) return sanitizeUtf8(result);
  return sanitizeUtf8(utf8Prefix(result, kRelayToolResultBytes)) + "...";
}

nlohmann::json listRelayAssets(const std::string& workspace, const std::string& nodeId) {
  nlohmann::json assets = nlohmann::json::array();
  const std::filesystem::path folder = mediaFolderPath(workspace);
  std::error_code missing;
  // With the error_code overload a folder whose existence cannot be checked is treated as missing
  // and gives [].
  if (!std::filesystem::exists(folder, missing)) return assets;
  for (const auto& entry : std::filesystem::directory_iterator(
           folder, std::filesystem::directory_options::skip_permission_denied)) {
    std::error_code ec;
    // is_regular_file follows symlinks, so a link to a media file is listed; entries whose type
    // cannot be read are skipped.
    if (!entry.is_regular_file(ec)) continue;
    const std::string name = entry.path().filename().string();
    const std::string extension = entry.path().extension().string();
    if (!isMediaExtension(extension)) continue;
    struct stat info {};
    // A file that vanished or cannot be stat'ed is skipped; "created_at" is its modification time
    // in seconds.
    if (::stat(entry.path().c_str(), &info) != 0) continue;
    assets.push_back({{"created_at", static_cast<std::int64_t>(info.st_mtime)},
                      {"filename", sanitizeUtf8(name)},
                      {"id", sanitizeUtf8(name)},
                      {"node_id", nodeId},
                      {"size", static_cast<std::uint64_t>(info.st_size)},
                      {"source", name.starts_with("upload_") ? "uploaded" : "generated"},
                      {"type", isVideoExtension(extension) ? "video" : "image"},
                      {"url", sanitizeUtf8(mediaUrl(name))}});
  }
  return assets;
}

void runInboundRelay(ServerContext& context, const PlatformState& platformState, const RelayTask& task,
                     const std::atomic<bool>& answerCancel) {
  const ServeConfig config = context.configCopy();
  // The link's shared key, read in one step with the check that the link still holds:
  // a task of an account this node has left never runs on what came after it.
  const std::optional<std::string> sharedKey = platformState.key().getFor(task.linkGeneration);
  if (!sharedKey) {
    spdlog::warn("[Relay] request {} not run: {}", task.requestId, kRelayLinkEndedReason);
    // The task is still answered so its sender does not wait for a time-out.
    postAnswer(config, task, kFailurePrefix + std::string(kRelayLinkEndedReason), answerCancel);
    return;
  }
  PlatformClient platform(platformBaseUrl(config));
  // Events and the mirror stop at shutdown, while the answer below uses `answerCancel` instead.
  platform.setCancelFlag(&context.shuttingDown());
  TaskOutcome outcome;
  try {
    // Exact match only: "__system:list_assets " with a trailing space gets the unknown-command
    // error.
    if (task.message == kListAssetsCommand) {
      outcome.answer = listRelayAssets(config.workspace, task.login.nodeId).dump();
    } else if (task.message.starts_with(kSystemPrefix)) {
      outcome.answer = R"({"error":"unknown system command"})";
    } else {
      outcome = runTask(context, *sharedKey, config, platform, task);
    }
  } catch (const std::exception& e) {
    // The sender still gets an answer instead of waiting for its time-out.
    spdlog::warn("[Relay] request {} failed: {}", task.requestId, e.what());
    // `outcome` keeps mirror false here, since a throwing runTask never assigned it.
    outcome.answer = kFailurePrefix + std::string(e.what());
  }
  postAnswer(config, task, outcome.answer, answerCancel);
  // The mirror runs after the answer, so its calls never delay the answer.
  if (outcome.mirror) mirrorExchange(platform, task, outcome);
}

void refuseInboundRelay(ServerContext& context, const RelayTask& task, const std::string& why,
                        const std::atomic<bool>& answerCancel) {
  // No link check: the refusal goes out under the task's own login whatever the current link is.
  postAnswer(context.configCopy(), task, kFailurePrefix + why, answerCancel);
}

}  // namespace deze
