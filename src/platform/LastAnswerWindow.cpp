/*
 * A watcher thread waits for the server's stop, then for `length`, and then raises closed_. The
 * destructor sets ending_ and wakes both waits so the thread ends and can be joined.
 */
#include "platform/LastAnswerWindow.h"

#include "http/ServerContext.h"

namespace deze {

LastAnswerWindow::LastAnswerWindow(const ServerContext& context, std::chrono::milliseconds length)
    : context_(context), watcher_([this, length] { watch(length); }) {}

LastAnswerWindow::~LastAnswerWindow() {
  {
    // ending_ is set under mutex_ so the watcher cannot check it and then miss the notify below.
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  context_.wakeShutdownWaiters();
  wake_.notify_all();
  watcher_.join();
}

void LastAnswerWindow::watch(std::chrono::milliseconds length) {
  if (!context_.waitForShutdownOr([this] { return ending_.load(); })) return;
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait_for(lock, length, [this] { return ending_.load(); });
  closed_ = true;
}

}  // namespace deze
