#pragma once
// One program run: the local web server, or one headless task.

#include <atomic>
#include <cstdint>
#include <memory>

#include "agent/AgentEngine.h"
#include "app/Config.h"
#include "core/Records.h"
#include "core/SessionManager.h"
#include "executor/ToolExecutor.h"

namespace deze {

class Application {
 public:
  explicit Application(Config config);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // The exit code: the server's, or the headless task's (0 success, 1 failure).
  int run();
  int runServe();
  int runHeadless();
  // Saves the conversation under the session name; refuses to overwrite a stored
  // session that could not be read at start.
  void saveSession();

 private:
  void onModeChange(Mode mode);
  std::string readTask() const;

  Config config;
  SessionManager sessionManager;
  SessionData sessionData;
  std::atomic<std::uint64_t> totalPromptTokens{0};
  std::atomic<std::uint64_t> totalCompletionTokens{0};
  std::unique_ptr<ToolExecutor> executor;
  std::unique_ptr<AgentEngine> engine;
  // A stored session that exists but failed to load must never be saved over.
  bool sessionUnreadable = false;
};

}  // namespace deze
