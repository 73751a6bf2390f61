// The chat mirror's account and what the work after a chat's "done" counts as.

#include "chat/ChatMirror.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "chat/ChatJob.h"
#include "chat/EventQueue.h"
#include "http/ServerContext.h"
#include "support/FakePlatformServer.h"
#include "support/IsolatedHome.h"
#include "support/TempDir.h"

namespace deze {
namespace {

using nlohmann::json;
using test::PlatformPaths;

AuthTokens loginOf(const std::string& agentKey, const std::string& nodeId) {
  AuthTokens login;
  login.agentKey = agentKey;
  login.nodeId = nodeId;
  return login;
}

class ChatMirrorTest : public ::testing::Test {
 protected:
  ChatMirrorTest() { config.platformUrl = platform.baseUrl(); }

  test::TempDir home;
  test::IsolatedHome env{home.path()};
  test::FakePlatformServer platform;
  ServeConfig config;
  std::atomic<int> port{0};
  ServerContext context{config, port};
};

// The mirror goes to the account the chat began with, whatever login is stored when it
// runs (the node may have switched accounts or disconnected meanwhile).
TEST_F(ChatMirrorTest, TheMirrorGoesToTheAccountTheChatBeganWith) {
  home.write(".reveruroz/auth.json", json({{"agent_key", "key-of-b"}, {"node_id", "node_bbbbbbbbbbbb"}}).dump());
  auto mirror = ChatMirror::open(context.sharedWorkers(), loginOf("key-of-a", "node_aaaaaaaaaaaa"), "s1");
  ASSERT_TRUE(mirror);
  mirror->send("user", "hello", nullptr);
  const auto sessions = platform.requestsTo(PlatformPaths::kChatSessions);
  const auto messages = platform.requestsTo(PlatformPaths::kChatMessages);
  ASSERT_EQ(sessions.size(), 1u);
  ASSERT_EQ(messages.size(), 1u);
  for (const auto& request : {sessions[0], messages[0]}) {
    EXPECT_EQ(request.header("X-Agent-Key"), "key-of-a") << request.path;
    EXPECT_EQ(request.json()["node_id"], "node_aaaaaaaaaaaa") << request.path;
  }
}

TEST_F(ChatMirrorTest, AChatThatBeganUnlinkedIsNotMirrored) {
  // Linked by now, but not when the chat began.
  home.write(".reveruroz/auth.json", json({{"agent_key", "key-of-b"}, {"node_id", "node_bbbbbbbbbbbb"}}).dump());
  const std::optional<AuthTokens> logins[] = {std::nullopt, loginOf("", "node_aaaaaaaaaaaa"),
                                              loginOf("key-of-a", "")};
  for (const auto& login : logins) EXPECT_FALSE(ChatMirror::open(context.sharedWorkers(), login, "s1"));
  EXPECT_EQ(platform.requestCount(), 0u);
}

// What runs after a chat's "done" (its mirror) holds no chat slot: the next chat gets it
// at once; the server still counts the work as running until it ends.
class AfterDoneTest : public ChatMirrorTest {
 protected:
  ChatJob chatJob() {
    ChatJob job;
    job.workers = context.sharedWorkers();
    WorkerTracker::Refusal refusal = WorkerTracker::Refusal::None;
    job.ticket = context.workers().enterChat(1, &refusal);
    job.queue = std::make_shared<EventQueue>();
    job.emit = chatEventEmitter(job.queue);
    job.session = "s1";
    return job;
  }
  // An outcome whose after-done work waits until release().
  ChatOutcome heldAfterDone() {
    ChatOutcome outcome;
    outcome.afterDone = [this] {
      std::unique_lock<std::mutex> lock(mutex);
      afterDoneRan = true;
      changed.notify_all();
      changed.wait_for(lock, std::chrono::seconds(10), [this] { return released; });
    };
    return outcome;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      released = true;
    }
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool afterDoneRan = false;
  bool released = false;
};

TEST_F(AfterDoneTest, TheWorkAfterTheDoneHoldsNoChatSlot) {
  ChatJob job = chatJob();
  ASSERT_TRUE(job.ticket);
  WorkerTracker::Refusal refusal = WorkerTracker::Refusal::None;
  EXPECT_FALSE(context.workers().enterChat(1, &refusal)) << "the running chat holds no chat slot";
  EXPECT_EQ(refusal, WorkerTracker::Refusal::TooManyChats);
  std::thread worker([&] { runInChatEnvelope(job, "chat", nullptr, [this](ChatTotals&) { return heldAfterDone(); }); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [this] { return afterDoneRan; }))
        << "the after-done work never ran";
  }
  EXPECT_EQ(context.workers().running(), 1u);
  EXPECT_TRUE(context.workers().enterChat(1, &refusal)) << "the slot of the ended chat is still taken";
  release();
  worker.join();
  EXPECT_EQ(context.workers().running(), 0u);
}

TEST_F(AfterDoneTest, AStoppingServerRunsNoWorkAfterTheDone) {
  ChatJob job = chatJob();
  ASSERT_TRUE(job.ticket);
  context.shutDownWorkers(std::chrono::milliseconds(0));
  release();
  runInChatEnvelope(job, "chat", nullptr, [this](ChatTotals&) { return heldAfterDone(); });
  EXPECT_FALSE(afterDoneRan);
  EXPECT_EQ(context.workers().running(), 0u);
}

}  // namespace
}  // namespace deze
