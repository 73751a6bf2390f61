#pragma once
// What every chat worker (text or media) owns of the request that started it.

#include <memory>
#include <string>

#include "http/EventQueue.h"
#include "http/WorkerTracker.h"

namespace deze {

struct ChatJob {
  std::shared_ptr<WorkerTracker> workers;  // the server, while it is there
  std::shared_ptr<WorkerTracker::Ticket> ticket;
  std::shared_ptr<EventQueue> queue;
  ChatEmit emit;
  std::string message;
  std::string model;
  std::string session;
  std::string chatKey;
};

}  // namespace deze
