/*
 * Answers every media chat at once with a failed "done" event and then finishes its queue;
 * isMediaChatModel chooses these chats by model id.
 */
#include "server/MediaWorker.h"

#include <spdlog/spdlog.h>

namespace deze {

// Matches anywhere in the id, so a longer id containing either name also counts as a media model.
bool isMediaChatModel(const std::string& model) {
  return model.find("deze-imagine-image") != std::string::npos ||
         model.find("deze-imagine-video") != std::string::npos;
}

void runChatMediaWorker(MediaChatJob job) {
  try {
    job.emit({{"type", "done"},
              {"success", false},
              {"cancelled", false},
              {"session", job.session},
              {"prompt_tokens", 0},
              {"completion_tokens", 0},
              {"error", "media generation is not available on this server"}});
  } catch (const std::exception& e) {
    spdlog::error("[Chat] Media chat failed: {}", e.what());
  }
  // Outside the try, so the queue is finished even when emit throws.
  finishEventQueue(*job.queue);
}

}  // namespace deze
