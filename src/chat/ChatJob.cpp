/*
 * Adds token reports into saturating totals, lends out the session folder held by the lock, and
 * wraps a chat so that, whatever it returns or throws, the session is freed, one done event is
 * written and the queue is finished, in that order. Work that comes after done then runs under a
 * fresh worker ticket.
 */
#include "chat/ChatJob.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <nlohmann/json.hpp>

#include "records/Saturating.h"

namespace deze {

void addToChatTotals(ChatTotals& totals, std::uint64_t prompt, std::uint64_t completion) {
  totals.prompt = saturatingAdd(totals.prompt, prompt);
  totals.completion = saturatingAdd(totals.completion, completion);
}

const UniqueFd& ChatJob::sessionFolder() const {
  // A static empty descriptor, so the returned reference stays valid even when no lock was taken.
  static const UniqueFd none;
  return sessionLock ? *sessionLock : none;
}

void runInChatEnvelope(ChatJob& job, const char* kind, const std::atomic<bool>* stopFlag,
                       const std::function<ChatOutcome(ChatTotals&)>& chat) {
  ChatTotals totals;
  ChatOutcome outcome;
  try {
    // Anything the chat throws becomes an Other failure, so the done event below still goes out.
    outcome = chat(totals);
  } catch (const std::exception& e) {
    outcome = {FailureKind::Other, e.what()};
    spdlog::error("[Chat] {} of session {} failed: {}", kind, job.session, e.what());
  } catch (...) {
    outcome = {FailureKind::Other, "unexpected failure"};
    spdlog::error("[Chat] {} of session {} failed", kind, job.session);
  }
  // Free before "done": a client that sends its next message on "done" finds the
  // session free.
  if (job.sessionLock) job.sessionLock->reset();
  // Building or emitting done may throw; catching it here means finishEventQueue still runs.
  try {
    nlohmann::json done = {{"type", "done"},
                           {"success", outcome.succeeded()},
                           {"cancelled", stopFlag != nullptr && stopFlag->load()},
                           {"session", job.session},
                           {"prompt_tokens", totals.prompt},
                           {"completion_tokens", totals.completion}};
    if (outcome.failure.failed()) {
      if (!outcome.failure.text.empty()) done["error"] = outcome.failure.text;
      done["error_kind"] = failureKindName(outcome.failure.kind);
    }
    if (!outcome.finishReason.empty()) done["finish_reason"] = outcome.finishReason;
    if (outcome.truncated) done["truncated"] = true;
    job.emit(done);
  } catch (const std::exception& e) {
    spdlog::error("[Chat] Could not send the end of {} {}: {}", kind, job.session, e.what());
  }
  // Finished after the emit, so done is the last event of the queue.
  finishEventQueue(*job.queue);
  if (!outcome.afterDone) return;
  // What follows "done" is no running chat: taken before the chat's ticket goes, so that
  // a stopping server never misses it.
  const std::shared_ptr<WorkerTracker::Ticket> afterTicket = job.workers->enter();
  job.ticket.reset();
  if (!afterTicket) return;
  try {
    outcome.afterDone();
  } catch (const std::exception& e) {
    spdlog::warn("[Chat] After the end of {} {}: {}", kind, job.session, e.what());
  } catch (...) {
    spdlog::warn("[Chat] After the end of {} {}: unexpected failure", kind, job.session);
  }
}

}  // namespace deze
