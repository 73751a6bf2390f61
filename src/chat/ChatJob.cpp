#include "chat/ChatJob.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <nlohmann/json.hpp>

namespace deze {

void runInChatEnvelope(const ChatJob& job, const char* kind, const std::atomic<bool>* stopFlag,
                       const std::function<ChatOutcome(ChatTotals&)>& chat) {
  ChatTotals totals;
  ChatOutcome outcome;
  try {
    outcome = chat(totals);
  } catch (const std::exception& e) {
    outcome = {false, e.what()};
    spdlog::error("[Chat] {} of session {} failed: {}", kind, job.session, e.what());
  } catch (...) {
    outcome = {false, "unexpected failure"};
    spdlog::error("[Chat] {} of session {} failed", kind, job.session);
  }
  // Free before "done": a client that sends its next message on "done" finds the
  // session free.
  if (job.sessionLock) job.sessionLock->reset();
  try {
    nlohmann::json done = {{"type", "done"},
                           {"success", outcome.success},
                           {"cancelled", stopFlag != nullptr && stopFlag->load()},
                           {"session", job.session},
                           {"prompt_tokens", totals.prompt},
                           {"completion_tokens", totals.completion}};
    if (!outcome.success && !outcome.error.empty()) done["error"] = outcome.error;
    job.emit(done);
  } catch (const std::exception& e) {
    spdlog::error("[Chat] Could not send the end of {} {}: {}", kind, job.session, e.what());
  }
  finishEventQueue(*job.queue);
}

}  // namespace deze
