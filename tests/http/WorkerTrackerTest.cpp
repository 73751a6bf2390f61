// The count of running workers and chats: the bound on chats, the refusals and the
// server's stop flag.

#include "http/WorkerTracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "http/ServerContext.h"

namespace deze {
namespace {

using Refusal = WorkerTracker::Refusal;

class WorkerTrackerTest : public ::testing::Test {
 protected:
  ServeConfig config;
  std::atomic<int> port{0};
  ServerContext context{config, port};
};

TEST_F(WorkerTrackerTest, ChatsAreBoundedWhileOtherWorkersAreNot) {
  WorkerTracker& workers = context.workers();
  Refusal refusal = Refusal::TooManyChats;
  auto first = workers.enterChat(2, &refusal);
  EXPECT_TRUE(first);
  EXPECT_EQ(refusal, Refusal::None);
  auto second = workers.enterChat(2, &refusal);
  ASSERT_TRUE(second);
  EXPECT_FALSE(workers.enterChat(2, &refusal));
  EXPECT_EQ(refusal, Refusal::TooManyChats);
  // A relayed run is no chat: it still gets its ticket.
  auto relay = workers.enter();
  EXPECT_TRUE(relay);
  EXPECT_EQ(workers.running(), 3u);

  // A chat's room is free once the last copy of its ticket is gone.
  auto copy = second;
  second.reset();
  EXPECT_FALSE(workers.enterChat(2, &refusal));
  copy.reset();
  EXPECT_TRUE(workers.enterChat(2, &refusal));  // released again at once
  relay.reset();
  EXPECT_EQ(workers.running(), 1u);
}

TEST_F(WorkerTrackerTest, ShutdownRaisesTheStopFlagAndRefusesEveryNewWorker) {
  WorkerTracker& workers = context.workers();
  EXPECT_FALSE(workers.stopping());
  EXPECT_TRUE(workers.shutdown(std::chrono::milliseconds(0)));
  EXPECT_TRUE(workers.stopping());
  Refusal refusal = Refusal::None;
  EXPECT_FALSE(workers.enterChat(5, &refusal));
  EXPECT_EQ(refusal, Refusal::ShuttingDown);
  EXPECT_FALSE(workers.enter());
}

// The layers above keep their per-server state through shutdown steps: a step runs
// before the workers are waited for (a chat it stops can end in time) and keeps what it
// holds until the context goes.
TEST_F(WorkerTrackerTest, ShutdownStepsRunBeforeTheWaitAndKeepTheirStateForTheContextsLife) {
  auto running = context.workers().enter();
  auto state = std::make_shared<int>(7);
  std::weak_ptr<int> watched = state;
  context.addShutdownStep([&running, state] { running.reset(); });
  state.reset();
  EXPECT_FALSE(watched.expired());
  EXPECT_TRUE(context.shutDownWorkers(std::chrono::seconds(30)));  // no worker left to wait for
  EXPECT_FALSE(running);
  EXPECT_FALSE(watched.expired());
}

}  // namespace
}  // namespace deze
