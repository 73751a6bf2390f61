#pragma once
// What every chat worker (text or media) owns of the request that started it, and the
// envelope both run in: the run, the catch of anything it throws, the one "done" event
// and the end of the stream.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agent/RunOutcome.h"
#include "chat/EventQueue.h"
#include "credentials/AuthManager.h"
#include "files/UniqueFd.h"
#include "http/WorkerTracker.h"

namespace deze {

struct ChatJob {
  std::shared_ptr<WorkerTracker> workers;  // the server, while it is there
  std::shared_ptr<WorkerTracker::Ticket> ticket;
  std::shared_ptr<EventQueue> queue;
  ChatEmit emit;
  std::string message;
  std::string model;
  std::string session;
  std::string chatKey;
  // The platform login stored when the chat began (empty when none): the chat's mirror
  // goes to that account, also when the node has switched to another one since.
  std::optional<AuthTokens> login;
  // The session's lock, taken by the route before the worker starts and held until the
  // chat has ended: one run per session, whether a chat or a headless run.
  std::shared_ptr<UniqueFd> sessionLock;

  // The session's folder as the lock holds it (empty when no lock was taken): the chat
  // reads and saves through it, so a folder renamed meanwhile keeps the chat's turns.
  const UniqueFd& sessionFolder() const;
};

// Tokens a chat used, for its "done" event.
struct ChatTotals {
  std::uint64_t prompt = 0;
  std::uint64_t completion = 0;
};

// Adds one report to the totals; the sums saturate instead of wrapping.
void addToChatTotals(ChatTotals& totals, std::uint64_t prompt, std::uint64_t completion);

// How a chat ended: `failure` says why it failed (its kind and its words), for the
// "done" event; none when it succeeded. `afterDone` is work that nobody waits for (the
// platform mirror), run once the stream has ended; it bounds its own time and no longer
// counts as a running chat.
struct ChatOutcome {
  ChatOutcome() = default;
  explicit ChatOutcome(Failure failure) : failure(std::move(failure)) {}
  ChatOutcome(FailureKind kind, std::string text) : failure{kind, std::move(text)} {}

  bool succeeded() const { return !failure.failed(); }

  Failure failure;
  // How the model ended the final answer ("" when unknown), and whether that answer
  // is cut: a successful chat whose text is not the whole answer.
  std::string finishReason;
  bool truncated = false;
  std::function<void()> afterDone;
};

// Runs `chat`, releases the session lock, and then sends the one "done" event (success, whether `stopFlag`
// was set, the session and the totals, the error of a failure with its kind, the finish reason and the
// cut mark) and
// finishes the queue, whatever `chat` throws; last it hands the chat's ticket in for a plain worker's (the
// chat's slot goes to the next chat, while a stopping server still waits for the work) and runs the
// outcome's `afterDone`, whose failures are logged and dropped; once the server is stopping `afterDone` is
// not run. `kind` names the chat in log lines ("chat", "media chat").
void runInChatEnvelope(ChatJob& job, const char* kind, const std::atomic<bool>* stopFlag,
                       const std::function<ChatOutcome(ChatTotals&)>& chat);

}  // namespace deze
