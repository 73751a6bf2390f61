#pragma once
// The time that relayed tasks still get for their answers once the server is stopping.
// A polled task has been taken off the platform, so nobody else will ever answer it:
// each one, stopped or never run, still posts its one answer, but all of them together
// hold the stop only this long, however slow or silent the platform is.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace deze {

class ServerContext;

class LastAnswerWindow {
 public:
  static constexpr std::chrono::milliseconds kLength{1500};

  // Waits for the server's stop (`context` outlives this) on a thread of its own.
  explicit LastAnswerWindow(const ServerContext& context, std::chrono::milliseconds length = kLength);
  ~LastAnswerWindow();
  LastAnswerWindow(const LastAnswerWindow&) = delete;
  LastAnswerWindow& operator=(const LastAnswerWindow&) = delete;

  // Raised `length` after the server began to stop: the cancel flag of the
  // answer posts.
  const std::atomic<bool>& closed() const { return closed_; }

 private:
  void watch(std::chrono::milliseconds length);

  const ServerContext& context_;

  std::atomic<bool> closed_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<bool> ending_{false};
  std::thread watcher_;  // last: starts after the members above exist
};

}  // namespace deze
