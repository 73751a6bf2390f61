#pragma once
// Runs one tool call of the model by name against the workspace and answers with the
// text of one JSON object. The built-in tools are the rows of tools/ToolTable.def; their
// handlers live in one file per tool family (FileReadTools, FileEditTools, ShellTools,
// WebTools, KnowledgeTools, RelayTools, MediaTools), declared in executor/ToolHandlers.h.

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "records/Records.h"

namespace deze {

class ToolExecutor {
 public:
  using AskUser = std::function<std::string(const std::string&)>;

  ToolExecutor(const std::string& workspace, Mode mode, AskUser askUser);

  // Never throws for anything a tool call can bring: every failure is an answer whose
  // member "error" holds the message.
  std::string execute(const std::string& name, const std::string& argumentsJson);

  std::string workspace;
  Mode mode;
  AskUser askUser;
  std::function<void(Mode)> onModeChange;
  std::string sessionId;                // empty: no session
  std::vector<EditRecord> editHistory;  // this run's edits, when sessionId is set
  std::string model;
  // The run's stop flag (not owned, may be null). Once it reads true, a tool that waits
  // (a transfer, a poll, a running command) gives up within about a second and answers
  // the stopped error ({"error": "stopped: ..."}); the run's next model request is then
  // cancelled too.
  const std::atomic<bool>* stopFlag = nullptr;
};

// Typed getters over the parsed arguments: the default unless `args` is an object
// holding `key` with a value of the right JSON type (nothing is converted from text).
std::string getStringArg(const nlohmann::json& args, const std::string& key, const std::string& fallback);
bool getBoolArg(const nlohmann::json& args, const std::string& key, bool fallback);
// Any JSON number; integers are clamped to 32 bits, floating point truncated toward zero.
int getIntArg(const nlohmann::json& args, const std::string& key, int fallback);

// The fixed-text answer {"error": "<message>"}, the message escaped as JSON string content.
std::string fixedError(const std::string& message);
// A built answer: compact, sorted keys, strict UTF-8 (throws on invalid UTF-8, which the
// executor's guard turns into the fixed error with the library's message).
std::string jsonAnswer(const nlohmann::json& answer);

}  // namespace deze
