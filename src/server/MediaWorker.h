#pragma once
// The worker thread of one media chat of POST /api/chat (an image or video model).

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "server/EventQueue.h"
#include "server/WorkerTracker.h"

namespace deze {

// Whether a model id names an image or a video model, whose chats are media chats.
bool isMediaChatModel(const std::string& model);

struct MediaChatJob {
  std::shared_ptr<WorkerTracker> workers;
  std::shared_ptr<WorkerTracker::Ticket> ticket;
  std::shared_ptr<EventQueue> queue;
  ChatEmit emit;
  std::string message;
  std::string model;
  std::string session;
  nlohmann::json mediaSettings;                           // an object, or null
  nlohmann::json contextMedia = nlohmann::json::array();  // objects only
  std::string chatKey;
};

// Runs the media chat to its end; every path ends with one "done" event and the queue
// finished. Never throws.
void runChatMediaWorker(MediaChatJob job);

}  // namespace deze
