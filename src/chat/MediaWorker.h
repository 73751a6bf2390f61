#pragma once
// The worker thread of one media chat of POST /api/chat (an image or video model).

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "chat/ChatJob.h"

namespace deze {

// Whether a model id names an image or a video model, whose chats are media chats.
bool isMediaChatModel(const std::string& model);

struct MediaChatJob : ChatJob {
  nlohmann::json mediaSettings;                           // an object, or null
  nlohmann::json contextMedia = nlohmann::json::array();  // objects only
};

// The one tool call a media chat makes: the tool's name and its arguments, or why the
// attached media cannot be used (then `refusal` is set and nothing may run).
struct MediaToolCall {
  std::string tool;
  nlohmann::json arguments;
  std::string refusal;
};

// "video" when the model id contains "video", else "image".
std::string mediaKindOf(const std::string& model);

// The tool and its arguments from the model, the attached media (objects with "type"
// and "url") and the page's settings (an object or null).
MediaToolCall chooseMediaTool(const std::string& workspace, const std::string& message,
                              const std::string& model, const nlohmann::json& contextMedia,
                              const nlohmann::json& settings);

// An attached media URL as the tools take it: web and data URLs unchanged, a
// "/uploads/..." URL as the canonical path of the workspace file it names, which must
// lie inside the workspace's "uploads" folder; nullopt for anything else.
std::optional<std::string> mediaSourceForTool(const std::string& workspace, const std::string& url);

// Runs the media chat to its end; every path ends with one "done" event and the queue
// finished. Never throws.
void runChatMediaWorker(MediaChatJob job);

}  // namespace deze
