#include "platform/LastAnswerWindow.h"

namespace deze {

namespace {

// How finely the watcher looks at the stop flag, which has no way to wake it.
constexpr std::chrono::milliseconds kStopCheckSlice{20};

}  // namespace

LastAnswerWindow::LastAnswerWindow(const std::atomic<bool>& stopping, std::chrono::milliseconds length)
    : watcher_([this, &stopping, length] { watch(stopping, length); }) {}

LastAnswerWindow::~LastAnswerWindow() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  watcher_.join();
}

void LastAnswerWindow::watch(const std::atomic<bool>& stopping, std::chrono::milliseconds length) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!ending_ && !stopping.load()) wake_.wait_for(lock, kStopCheckSlice);
  if (ending_) return;
  wake_.wait_for(lock, length, [this] { return ending_; });
  closed_ = true;
}

}  // namespace deze
