#include "logging/LogBuffer.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace deze {
namespace {

class LogBufferTest : public ::testing::Test {
 protected:
  void SetUp() override { log.clear(); }
  void TearDown() override { log.clear(); }
  void pushAt(std::int64_t timestamp, const std::string& message) {
    log.pushEntry(LogEntry{timestamp, "info", "system", message, nullptr});
  }
  LogBuffer& log = LogBuffer::instance();
};

TEST_F(LogBufferTest, NonPositiveLimitGivesNothing) {
  log.info("system", "a", nullptr);
  EXPECT_TRUE(log.getEntries(0, 0).empty());
  EXPECT_TRUE(log.getEntries(-1, 0).empty());
}

TEST_F(LogBufferTest, SinceSkipsOlderEntriesWithoutStopping) {
  pushAt(1000, "one");
  pushAt(3000, "three");
  pushAt(2000, "two");  // stored out of time order, as two racing threads may do
  auto newer = log.getEntries(10, 2000);
  ASSERT_EQ(newer.size(), 1u);
  EXPECT_EQ(newer[0]["message"], "three");
  for (std::int64_t since : {0, -5}) {
    auto all = log.getEntries(10, since);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]["message"], "two");
    EXPECT_EQ(all[2]["message"], "one");
  }
}

TEST_F(LogBufferTest, LimitTakesTheNewest) {
  for (int i = 0; i < 10; ++i) pushAt(1000 + i, std::to_string(i));
  auto three = log.getEntries(3, 0);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0]["message"], "9");
  EXPECT_EQ(three[2]["message"], "7");
}

TEST_F(LogBufferTest, DropsTheOldestPastTheBound) {
  for (int i = 0; i < 5001; ++i) pushAt(i + 1, std::to_string(i));
  EXPECT_EQ(log.size(), 5000u);
  auto all = log.getEntries(6000, 0);
  ASSERT_EQ(all.size(), 5000u);
  EXPECT_EQ(all.back()["message"], "1");
  log.clear();
  EXPECT_EQ(log.size(), 0u);
  EXPECT_TRUE(log.getEntries(10, 0).empty());
}

TEST_F(LogBufferTest, DetailsOnlyWhenThereAreAny) {
  struct Case {
    nlohmann::json data;
    bool present;
  } cases[] = {{nullptr, false},
               {nlohmann::json::object(), false},
               {nlohmann::json::array(), false},
               {"", true},
               {0, true},
               {false, true},
               {{{"k", 1}}, true}};
  for (const auto& c : cases) {
    log.clear();
    log.warn("api", "m", c.data);
    auto entry = log.getEntries(1, 0).at(0);
    EXPECT_EQ(entry.contains("details"), c.present) << c.data.dump();
    if (c.present) {
      EXPECT_EQ(entry["details"], c.data);
    }
    EXPECT_EQ(entry["level"], "warn");
    EXPECT_EQ(entry["category"], "api");
    EXPECT_GT(entry["timestamp"].get<std::int64_t>(), 0);
  }
}

TEST_F(LogBufferTest, ConcurrentWritersLoseNothing) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([this] {
      for (int i = 0; i < 500; ++i) log.debug("chat", "x", nullptr);
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(log.size(), 4000u);
  EXPECT_EQ(log.getEntries(5000, 0).size(), 4000u);
}

}  // namespace
}  // namespace deze
