// POST /api/chat and POST /api/chat/stop: a chat request starts its worker thread and is
// answered at once with the chat's event stream.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

#include "chat/ChatState.h"
#include "chat/ChatWorker.h"
#include "chat/EventQueue.h"
#include "chat/MediaWorker.h"
#include "credentials/AuthManager.h"
#include "http/HttpServer.h"
#include "http/JsonReply.h"
#include "logging/LogBuffer.h"
#include "platform/ChatUpstream.h"
#include "routes/RequestBody.h"
#include "routes/Routes.h"
#include "stores/SessionManager.h"

namespace deze {
namespace {

// Pool workers that open chat streams must always leave free for the page, the stop
// route and the status route. The pool grows to its maximum while streams hold workers.
constexpr std::size_t kWorkersKeptFree = 8;

static_assert(kMaxWorkerThreads > kWorkersKeptFree);
std::size_t chatStreamCapacity() { return kMaxWorkerThreads - kWorkersKeptFree; }

// One open chat stream, counted while the reply holds its event stream.
class StreamSlot {
 public:
  static std::shared_ptr<StreamSlot> take(std::shared_ptr<std::atomic<std::size_t>> open,
                                          std::size_t capacity) {
    std::size_t now = open->load();
    do {
      if (now >= capacity) return nullptr;
    } while (!open->compare_exchange_weak(now, now + 1));
    return std::shared_ptr<StreamSlot>(new StreamSlot(std::move(open)));
  }
  ~StreamSlot() { open_->fetch_sub(1); }
  StreamSlot(const StreamSlot&) = delete;
  StreamSlot& operator=(const StreamSlot&) = delete;

 private:
  explicit StreamSlot(std::shared_ptr<std::atomic<std::size_t>> open) : open_(std::move(open)) {}
  std::shared_ptr<std::atomic<std::size_t>> open_;
};

void replyTooManyChats(HttpReply& res) {
  replyJson(res, 503, {{"error", "too many chats at once; try again when one has ended"}});
}

// A member of the request body: `fallback` when absent; a value of another type than
// T makes the request fail (status 500).
template <typename T>
T member(const nlohmann::json& body, const char* name, T fallback) {
  const auto found = body.find(name);
  if (found == body.end()) return fallback;
  return found->get<T>();
}

// The text elements of "notes", in order; other elements are dropped.
std::vector<std::string> notesOf(const nlohmann::json& body) {
  std::vector<std::string> notes;
  for (const auto& note : member(body, "notes", nlohmann::json::array())) {
    if (note.is_string()) notes.push_back(note.get<std::string>());
  }
  return notes;
}

// The object elements of "context_media", in order.
nlohmann::json contextMediaOf(const nlohmann::json& body) {
  nlohmann::json media = nlohmann::json::array();
  const nlohmann::json given = member(body, "context_media", nlohmann::json::array());
  if (!given.is_array()) throw std::invalid_argument("context_media must be an array");
  for (const auto& item : given) {
    if (item.is_object()) media.push_back(item);
  }
  return media;
}

// "chat_<unix seconds>_<6 hex digits>".
std::string inventSessionId() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::mt19937 generator(std::random_device{}());
  std::uniform_int_distribution<int> digit(0, 15);
  std::string id = "chat_" + std::to_string(std::time(nullptr)) + "_";
  for (int i = 0; i < 6; ++i) id += kHex[digit(generator)];
  return id;
}

struct ChatRequest {
  std::string message;
  std::string model;
  std::string session;
  std::string mode;
  bool useHistory = true;
  std::vector<std::string> notes;
  nlohmann::json mediaSettings;
  nlohmann::json contextMedia;
};

// The body's members with the configured defaults; throws on a member of the wrong type.
ChatRequest readChatRequest(const nlohmann::json& body, const ServeConfig& config) {
  if (!body.is_object()) throw std::invalid_argument("chat request is not a JSON object");
  ChatRequest request;
  request.message = member<std::string>(body, "message", "");
  request.model = member<std::string>(body, "model", config.model);
  request.session = member<std::string>(body, "session", config.session);
  request.mode = member<std::string>(body, "mode", "agent");
  request.useHistory = member<bool>(body, "use_history", true);
  const nlohmann::json notes = member(body, "notes", nlohmann::json::array());
  if (!notes.is_array()) throw std::invalid_argument("notes must be an array");
  request.notes = notesOf(body);
  const auto settings = body.find("media_settings");
  if (settings != body.end() && settings->is_object()) request.mediaSettings = *settings;
  request.contextMedia = contextMediaOf(body);
  return request;
}

// The part of a worker's job that every chat has.
// What a worker is started with besides the request: its ticket, the session's lock
// and the stream's queue.
struct ChatStart {
  std::shared_ptr<WorkerTracker::Ticket> ticket;
  std::shared_ptr<UniqueFd> sessionLock;
  std::shared_ptr<EventQueue> queue;
  ChatEmit emit;
};

void fillChatJob(ChatJob& job, ServerContext& context, const ChatRequest& request, ChatStart start) {
  job.workers = context.sharedWorkers();
  job.ticket = std::move(start.ticket);
  job.sessionLock = std::move(start.sessionLock);
  job.queue = std::move(start.queue);
  job.emit = std::move(start.emit);
  job.message = request.message;
  job.model = request.model;
  job.session = request.session;
  // One reading of the login: the chat's key and its mirror come from the same account.
  job.login = AuthManager::load();
}

void startTextWorker(ServerContext& context, const PlatformState& platform, ChatState& chats,
                     const ChatRequest& request, const ServeConfig& config, ChatStart start) {
  TextChatJob job;
  fillChatJob(job, context, request, std::move(start));
  job.mode = request.mode;
  job.stopFlag = chats.stops().add();
  job.chats = chats.shared_from_this();
  job.useHistory = request.useHistory;
  job.notes = request.notes;
  resolvePlatformChatAuth(config, job.chatKey, job.chatUrl, platform.xaiKey(), job.login);
  job.billing = chatBillingLabel(job.chatUrl);
  std::thread(runChatTextWorker, std::move(job)).detach();
}

void startMediaWorker(ServerContext& context, const PlatformState& platform, const ChatRequest& request,
                      const ServeConfig& config, ChatStart start) {
  MediaChatJob job;
  fillChatJob(job, context, request, std::move(start));
  job.mediaSettings = request.mediaSettings;
  job.contextMedia = request.contextMedia;
  std::string url;
  resolvePlatformChatAuth(config, job.chatKey, url, platform.xaiKey(), job.login);
  std::thread(runChatMediaWorker, std::move(job)).detach();
}

void handleChat(ServerContext& context, const PlatformState& platform, ChatState& chats,
                const IncomingRequest& req, HttpReply& res) {
  // 1. The body, with the configured defaults.
  const std::optional<nlohmann::json> parsed = jsonBodyOf(req, res);
  if (!parsed) return;
  const nlohmann::json& body = *parsed;
  const ServeConfig config = context.configCopy();
  ChatRequest request = readChatRequest(body, config);
  if (request.session.empty()) request.session = inventSessionId();
  if (request.message.empty()) return replyJson(res, 400, {{"error", "message required"}});
  if (!SessionManager::isValidSessionName(request.session))
    return replyJson(res, 400, {{"error", "invalid session name"}});

  // 2. Room for one more stream and one more chat, and a worker the server will wait
  //    for. Chats count until their worker ends, whether or not their client still
  //    reads, so clients that hang up cannot pile up running chats.
  auto slot = StreamSlot::take(context.openEventStreams(), chatStreamCapacity());
  if (!slot) return replyTooManyChats(res);
  WorkerTracker::Refusal refusal = WorkerTracker::Refusal::None;
  auto ticket = context.workers().enterChat(chatStreamCapacity(), &refusal);
  if (refusal == WorkerTracker::Refusal::TooManyChats) return replyTooManyChats(res);
  if (!ticket) return replyJson(res, 503, {{"error", "the server is shutting down"}});

  // 3. The session for this chat alone: one run per session, chat or headless; a
  //    session in use is refused before anything is read or saved.
  auto sessionLock = std::make_shared<UniqueFd>();
  std::string whyNot;
  switch (SessionManager(SessionManager::defaultSessionsDir()).lock(request.session, *sessionLock, &whyNot)) {
    case SessionManager::LockResult::Locked: break;
    case SessionManager::LockResult::InUse:
      return replyError(res, 409, "session " + request.session + " is in use");
    case SessionManager::LockResult::Failed:
      return replyError(res, 500, "cannot use session " + request.session + ": " + whyNot);
  }

  // 4. The worker, then the stream of its events.
  const bool media = isMediaChatModel(request.model);
  LogBuffer::instance().info(
      "chat", "Chat message sent",
      {{"mode", request.mode}, {"model", request.model}, {"session", request.session}});
  res.setHeader("Cache-Control", "no-cache");
  auto queue = std::make_shared<EventQueue>();
  ChatStart start{std::move(ticket), std::move(sessionLock), queue, chatEventEmitter(queue)};
  if (media) {
    startMediaWorker(context, platform, request, config, std::move(start));
  } else {
    startTextWorker(context, platform, chats, request, config, std::move(start));
  }
  // A client that has gone (its connection reset) frees its slot at once, instead of
  // when a write to it fails, which needs the next event; the chat runs on and is
  // saved. A client that only closed its sending side still reads: it gets every event.
  res.setEventStream("text/event-stream", [queue, slot = std::move(slot)](ReplySink& sink) {
    if (sink.peerHasLeft()) return false;
    return streamChatEvents(*queue, sink);
  });
}

}  // namespace

void addChatRoutes(RouteTable& routes, ServerContext& context, PlatformState& platform, ChatState& chats) {
  // POST /api/chat/stop: every text chat running now is stopped.
  routes[RouteId::ChatStop] = [&chats](const IncomingRequest&, HttpReply& res) {
    chats.stops().stopAll();
    replyJson(res, 200, {{"stopped", true}});
  };
  routes[RouteId::Chat] = [&context, &platform, &chats](const IncomingRequest& req, HttpReply& res) {
    handleChat(context, platform, chats, req, res);
  };
}

}  // namespace deze
