#pragma once
// Plain value records shared by every subsystem: one conversation, the state
// saved with a session, and the workspace memory. They carry no behaviour.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace deze {

// Decides which tools the model is offered (tool level 0, 0-1 or 0-2).
enum class Mode : int { Question = 0, Plan = 1, Agent = 2 };

// "Question", "Plan", "Agent"; "Unknown" for any other value.
std::string modeDisplayName(Mode mode);

// Lower-cases every byte: "plan" -> Plan, "agent" -> Agent, anything else -> Question.
Mode modeFromString(const std::string& text);

// Tags the agent loop's human-readable progress lines.
enum class TranscriptChannel : int { Tool = 2, Warning = 3 };

struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // exactly as the model streamed it; may be empty or invalid JSON
};

struct Message {
  std::string role;  // "system", "user", "assistant" or "tool"
  std::string content;
  std::optional<std::string> toolCallId;  // set on "tool" messages only
  std::vector<ToolCall> toolCalls;        // on "assistant" messages only
};

struct TodoItem {
  std::string id;
  std::string title;
  std::string status;  // "pending", "in_progress" or "done"; readers default it to "pending"
  std::string description;
};

struct SessionData {
  std::vector<Message> messages;
  Mode mode = Mode::Question;
  std::uint64_t totalPromptTokens = 0;
  std::uint64_t totalCompletionTokens = 0;
  std::vector<std::string> projectNotes;
  std::vector<TodoItem> todos;
};

struct MemoryEntry {
  std::string id;  // 12 lowercase hex characters when generated
  std::string ts;  // UTC "%Y-%m-%dT%H:%M:%SZ"
  std::string category;
  std::string content;
  std::vector<std::string> tags;
  bool pinned = false;
};

struct EditRecord {
  std::string file;
  std::string action;  // "edit", "create", "overwrite" or "undo"
  std::string ts;      // UTC "%Y-%m-%dT%H:%M:%SZ"
  std::string summary;
};

}  // namespace deze
