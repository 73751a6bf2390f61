/*
 * Carries chat events from a worker to the reply stream. The emitter turns each event into a frame
 * and appends it under the queue's mutex. finishEventQueue sets the end mark. streamChatEvents
 * drains frames to the sink, dropping the mutex around each write, and the condition variable
 * wakes it for a new frame or the end.
 */
#include "chat/EventQueue.h"

#include "text/JsonText.h"

#include <utility>

namespace deze {

std::string chatEventFrame(const nlohmann::json& event) {
  std::string frame = "data: ";
  frame += compactJson(event);
  frame += "\n\n";
  return frame;
}

ChatEmit chatEventEmitter(std::shared_ptr<EventQueue> queue) {
  return [queue = std::move(queue)](const nlohmann::json& event) {
    std::string frame = chatEventFrame(event);  // serialised outside the lock
    {
      std::lock_guard<std::mutex> lock(queue->mutex);
      queue->frames.push_back(std::move(frame));
    }
    queue->cv.notify_one();
  };
}

void finishEventQueue(EventQueue& queue) {
  {
    std::lock_guard<std::mutex> lock(queue.mutex);
    queue.finished = true;
  }
  queue.cv.notify_one();
}

bool streamChatEvents(EventQueue& queue, ReplySink& sink, std::chrono::milliseconds waitSlice) {
  std::unique_lock<std::mutex> lock(queue.mutex);
  queue.cv.wait_for(lock, waitSlice, [&] { return !queue.frames.empty() || queue.finished; });
  while (!queue.frames.empty()) {
    std::string frame = std::move(queue.frames.front());
    queue.frames.pop_front();
    lock.unlock();  // never write to the socket while holding the queue
    if (!sink.write(frame)) return false;
    lock.lock();
  }
  // This is read under the lock right after the queue was seen empty, so false means finished with
  // nothing left to write.
  return !queue.finished;
}

}  // namespace deze
