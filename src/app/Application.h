#pragma once
// One program run: the local web server, or one headless task.

#include <atomic>
#include <cstdint>
#include <memory>

#include "app/Config.h"
#include "files/UniqueFd.h"
#include "records/Records.h"
#include "stores/SessionManager.h"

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
  // session that could not be read at start. False with the reason in `whyNot` when
  // the session could not be saved.
  bool saveSession(std::string* whyNot = nullptr);

 private:
  // The task: the command line's, else piped standard input within its bound. "" or
  // why it could not be read.
  std::string readTask(std::string& task) const;
  // Start-up steps that may fail: each records why in startupProblem.
  void prepareSession();
  void prepareWorkspaceFiles();
  void reportStartupProblem(const std::string& problem);

  Config config;
  SessionManager sessionManager;
  SessionData sessionData;
  std::atomic<std::uint64_t> totalPromptTokens{0};
  std::atomic<std::uint64_t> totalCompletionTokens{0};
  // A stored session that exists but failed to load must never be saved over.
  bool sessionUnreadable = false;
  // Whether a headless run has a key to chat with (looked for once, at construction).
  bool keyFound = false;
  // Why a headless run cannot start ("" when it can); a server logs it and goes on.
  std::string startupProblem;
  // The advisory lock of the session a headless run works on, held for the whole run.
  UniqueFd sessionLock;
};

}  // namespace deze
