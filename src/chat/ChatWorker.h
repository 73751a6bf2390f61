#pragma once
// The worker thread of one text chat of POST /api/chat: it loads the session, runs the
// agent loop with the chat's key and URL, turns what the loop reports into chat events,
// counts and records token usage, saves the session, mirrors the exchange to the
// platform when the installation is linked, and ends the request's event stream.

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chat/ChatJob.h"
#include "chat/ChatState.h"
#include "records/Records.h"

namespace deze {

// The first line of the conversation's notes message.
inline constexpr const char* kNotesHeader = "Additional instructions from the user:\n";
// Tool results longer than this are cut in "tool_done" events (the model gets them whole).
inline constexpr std::size_t kChatToolResultBytes = 4000;

// Everything a text chat needs, owned by its worker (shared where the stream shares it).
struct TextChatJob : ChatJob {
  std::string mode;
  std::shared_ptr<const std::atomic<bool>> stopFlag;  // this chat's own flag
  std::shared_ptr<ChatState> chats;                   // the server's token counters
  std::string billing;                                // "platform" or "xai_direct"
  bool useHistory = true;
  std::vector<std::string> notes;
  std::string chatUrl;
};

// Runs the chat to its end; every path ends with one "done" event and the queue
// finished. Never throws.
void runChatTextWorker(TextChatJob job);

// The notes message for `notes`; only meaningful when the list is not empty.
Message notesMessage(const std::vector<std::string>& notes);

// Puts the notes message at index 1 (after a leading system message, inserting an empty
// one that the loop fills with the prompt when there is none), replacing an earlier
// notes message there; without notes an earlier notes message is removed.
void placeNotesMessage(std::vector<Message>& conversation, const std::vector<std::string>& notes);

// A tool result as a "tool_done" event carries it: whole up to kChatToolResultBytes,
// else cut on a whole UTF-8 character and followed by "...".
std::string chatToolResultText(const std::string& result);

// Tool arguments as "tool_start" carries them: parsed JSON, or the text itself.
nlohmann::json chatToolArguments(const std::string& arguments);

}  // namespace deze
