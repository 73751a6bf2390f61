/*
 * Checks a pool that starts with a minimum number of threads, grows up to a maximum while tasks
 * wait, retires idle threads after an idle time, and runs its queue on shutdown. Gate hands out
 * tasks that hold their thread until opened. A test can therefore count how many tasks run at once
 * before it releases them. Where threads retire on their own, the tests poll threadCount() through
 * eventually().
 */
#include "http/ElasticThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "support/Eventually.h"

namespace deze {
namespace {

using namespace std::chrono_literals;

using test::eventually;

// Limits every Gate wait, so a broken pool fails the test instead of hanging it.
constexpr auto kWait = 10s;

// Tasks that hold their thread until released.
class Gate {
 public:
  // Each task counts itself in and wakes waitForEntered, then blocks until open(). Because it
  // captures this, the Gate must outlive every task it handed out.
  std::function<void()> task() {
    return [this] {
      std::unique_lock<std::mutex> lock(mutex_);
      ++entered_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
    };
  }
  bool waitForEntered(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return entered_ >= count; });
  }
  // The gate stays open, so tasks that enter afterwards pass straight through.
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
};

TEST(ElasticThreadPoolTest, AfterABurstIdleThreadsGoBackToTheMinimum) {
  constexpr std::size_t kMin = 2;
  constexpr std::size_t kMax = 16;
  ElasticThreadPool pool(kMin, kMax, 50ms);
  EXPECT_EQ(pool.threadCount(), kMin);
  Gate gate;
  for (std::size_t i = 0; i < kMax + 4; ++i) pool.enqueue(gate.task());
  // Of the 20 tasks queued, only kMax = 16 can be blocked in the gate at once.
  ASSERT_TRUE(gate.waitForEntered(kMax)) << "the burst did not reach " << kMax << " running tasks";
  EXPECT_EQ(pool.threadCount(), kMax);  // the bound holds: four tasks wait
  gate.open();
  ASSERT_TRUE(gate.waitForEntered(kMax + 4)) << "the waiting tasks did not run";
  // After the 50 ms idle time the 14 extra threads retire on their own, so the count is polled.
  EXPECT_TRUE(eventually([&] { return pool.threadCount() == kMin; }))
      << "still " << pool.threadCount() << " threads after the burst";

  // The pool still grows and runs work after shrinking.
  Gate second;
  for (std::size_t i = 0; i < kMin + 2; ++i) pool.enqueue(second.task());
  EXPECT_TRUE(second.waitForEntered(kMin + 2)) << "tasks after the shrink did not all start";
  second.open();
}

TEST(ElasticThreadPoolTest, TasksArrivingWhileThreadsRetireAllRun) {
  // An idle time this short makes threads retire all the time, in the middle of arrivals.
  ElasticThreadPool pool(1, 8, 1ms);
  constexpr int kTasks = 2000;
  std::atomic<int> ran{0};
  for (int i = 0; i < kTasks; ++i) {
    pool.enqueue([&] { ran.fetch_add(1); });
    // Every 50 tasks the loop pauses for 2 ms, longer than the 1 ms idle time, so spare threads
    // retire between arrivals.
    if (i % 50 == 0) std::this_thread::sleep_for(2ms);  // let the spare threads go
  }
  EXPECT_TRUE(eventually([&] { return ran.load() == kTasks; })) << ran.load() << " of " << kTasks << " ran";
  EXPECT_TRUE(eventually([&] { return pool.threadCount() == 1; })) << pool.threadCount() << " threads";
}

TEST(ElasticThreadPoolTest, ShutdownRunsTheQueuedTasksAndRefusesNewOnes) {
  std::atomic<int> ran{0};
  {
    ElasticThreadPool pool(1, 1);
    Gate gate;
    pool.enqueue(gate.task());
    ASSERT_TRUE(gate.waitForEntered(1));
    for (int i = 0; i < 5; ++i) pool.enqueue([&] { ran.fetch_add(1); });
    // Because the gate opens on another thread, shutdown() may begin while the first task still
    // blocks. It must wait for that task and then run the five queued ones.
    std::thread opener([&] { gate.open(); });  // before or during the shutdown
    pool.shutdown();
    opener.join();
    EXPECT_EQ(ran.load(), 5);
    // This task is queued after shutdown. The check after the pool's scope shows it never ran.
    pool.enqueue([&] { ran.fetch_add(100); });
  }
  EXPECT_EQ(ran.load(), 5);
}

}  // namespace
}  // namespace deze
