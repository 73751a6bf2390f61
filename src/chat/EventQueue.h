#pragma once
// The event stream of one chat request: the worker queues complete frames, the reply's
// event stream writes them to the client as they come, until the worker marks the
// queue finished.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "http/HttpReply.h"

namespace deze {

// Shared by the route, its content provider, the worker and the worker's callbacks.
struct EventQueue {
  std::mutex mutex;                // guards frames and finished
  std::condition_variable cv;      // woken for every frame and once at the end
  std::deque<std::string> frames;  // complete frames not yet written, oldest first
  bool finished = false;           // set by the worker after its last event
};

// Sends one chat event (a JSON object) to the request's stream.
using ChatEmit = std::function<void(const nlohmann::json&)>;

// "data: " + the event as compact JSON (members in ascending name order, invalid UTF-8
// replaced by U+FFFD) + "\n\n". Never throws for any text the event holds.
std::string chatEventFrame(const nlohmann::json& event);

// The emit function of a queue; it holds its own shared ownership of the queue.
ChatEmit chatEventEmitter(std::shared_ptr<EventQueue> queue);

// Marks the queue finished and wakes its reader; the worker's last act.
void finishEventQueue(EventQueue& queue);

// How long one call of the stream waits for a frame before it returns, so that a server
// stop and a client gone are noticed between calls.
inline constexpr std::chrono::milliseconds kStreamWaitSlice{250};

// One call of the reply's event stream: writes every queued frame as a chunk of its
// own; once the queue is finished and empty, returns false (the stream ends). Returns
// false at once when a write fails (the client went away), and true after waiting
// `waitSlice` without a frame, to be called again.
bool streamChatEvents(EventQueue& queue, ReplySink& sink,
                      std::chrono::milliseconds waitSlice = kStreamWaitSlice);

}  // namespace deze
