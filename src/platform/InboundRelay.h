#pragma once
// Requests that the user's other nodes relay to this node: system commands answered
// from the node's own data, and tasks run by this node's agent with every tool, whose
// progress goes to the platform as relay stream events and whose final text is the
// relay answer.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "credentials/AuthManager.h"
#include "http/ServerContext.h"
#include "net/PlatformClient.h"
#include "platform/PlatformState.h"
#include "platform/RelayTask.h"

namespace deze {

// Why a polled task is not run, in its answer "Relay processing failed: <why>".
inline constexpr const char* kRelayShutdownReason = "the server is shutting down";
inline constexpr const char* kRelayLinkEndedReason = "the link it was polled under has ended";

// Tool results in "tool_done" events are cut to this many bytes (then "..." follows).
inline constexpr std::size_t kRelayToolResultBytes = 2000;

// Posts the stream events of one relayed request in the order they were made, numbered
// from 0, on a thread of its own, so that a slow platform never holds up the model's
// stream. Outcomes of the posts are not checked.
class RelayEventSender {
 public:
  RelayEventSender(PlatformClient platform, std::string agentKey, std::string requestId);
  // Sends what is still queued, then ends the thread.
  ~RelayEventSender();
  RelayEventSender(const RelayEventSender&) = delete;
  RelayEventSender& operator=(const RelayEventSender&) = delete;

  // Queues one event; "data" is left out when it is null or an empty object or array.
  void post(const std::string& type, const nlohmann::json& data = nullptr);

  enum class Pending { Send, Drop };
  // Returns once every event queued before it has been posted (Send), or once the post
  // under way has ended with the rest discarded (Drop). Later posts are ignored.
  void finish(Pending pending);

  // How many events were numbered so far.
  std::int64_t count() const;

 private:
  void sendLoop();

  const PlatformClient platform_;
  const std::string agentKey_;
  const std::string requestId_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<nlohmann::json> queue_;
  std::int64_t nextSeq_ = 0;
  bool finishing_ = false;
  std::thread thread_;  // last: starts after the members above exist
};

// A tool result as a "tool_done" event carries it: whole up to kRelayToolResultBytes,
// else its first bytes up to the last whole character within them followed by "...";
// bytes that are not UTF-8 become U+FFFD.
std::string relayToolResult(const std::string& result);

// The "__system:list_assets" answer: one asset entry for each media file directly in
// the workspace's media folder, in the order the folder lists them; [] when the folder
// is missing. Throws std::filesystem::filesystem_error when the folder exists but
// cannot be listed.
nlohmann::json listRelayAssets(const std::string& workspace, const std::string& nodeId);

// Runs one relayed request and posts its answer (see the file comment); an error that
// escapes the run is answered "Relay processing failed: <error>". Everything belongs to
// the task's link: the answer, the events and the mirror go out with its login, the chat
// takes that link's route; a task whose link has ended (a disconnect, a connect to
// another account) does not run and is answered as failed. Every platform call ends once
// the server shuts down, which also stops the run, except the answer, which is cut off
// only by `answerCancel` (the shutdown's window for last answers): a stopped run is
// still answered, as failed.
void runInboundRelay(ServerContext& context, const PlatformState& platformState, const RelayTask& task,
                     const std::atomic<bool>& answerCancel);

// Answers a task that is not run as failed, saying why, under the task's own login; the
// post is cut off by `answerCancel` alone.
void refuseInboundRelay(ServerContext& context, const RelayTask& task, const std::string& why,
                        const std::atomic<bool>& answerCancel);

}  // namespace deze
