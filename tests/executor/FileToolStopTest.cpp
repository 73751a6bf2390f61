// The run's stop reaches the file tools that do their work in the program itself: a
// search reading a huge file, a read through it, a walk of a large tree and a listing
// end with the stopped answer soon after the stop, instead of when the work is done.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <string>

#include "executor/FileWalk.h"
#include "executor/ToolExecutor.h"
#include "executor/ToolStop.h"
#include "files/UniqueFd.h"
#include "support/Eventually.h"
#include "support/TempDir.h"

namespace deze {
namespace {

using nlohmann::json;

// Zeros without end, as far as a reader can tell: 100 GiB that take no room on disk.
constexpr off_t kSparseBytes = off_t{100} << 30;

class FileToolStopTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    ws = tmp.path() + "/ws";
    tmp.write("ws/small.txt", "zzqq\n");
    const UniqueFd sparse(::open((ws + "/huge.img").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(sparse);
    if (::ftruncate(sparse.get(), kSparseBytes) != 0) GTEST_SKIP() << "this file system takes no sparse file";
  }

  // Runs the call on a thread of its own, stops it once it has been under way a moment,
  // and gives its answer; fails when the answer does not come soon after the stop.
  std::string stoppedCall(const std::string& tool, const json& args) {
    std::atomic<bool> stop{false};
    ToolExecutor executor(ws, Mode::Agent, nullptr);
    executor.stopFlag = &stop;
    std::future<std::string> answer =
        std::async(std::launch::async, [&] { return executor.execute(tool, args.dump()); });
    // Long enough for the work to be well inside the big file or the tree.
    if (answer.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready) {
      ADD_FAILURE() << tool << " ended before the stop, so the stop was not tried";
      return answer.get();
    }
    stop = true;
    const bool ended = test::eventually(
        [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        std::chrono::seconds(5));
    if (!ended) {
      ADD_FAILURE() << tool << " went on for 5 s after the stop";
      return answer.get();  // the work ends by itself at last
    }
    return answer.get();
  }

  std::string ws;
};

TEST_F(FileToolStopTest, ToolsWorkingInTheProgramEndWithTheStoppedAnswer) {
  struct Case {
    const char* tool;
    json args;
  };
  const Case cases[] = {
      // The search in the program itself reads every file whole.
      {"search_files", {{"query", "zzqq-none"}, {"recursive", false}}},
      // A NUL keeps grep out: the recursive search runs in the program too.
      {"search_files", {{"query", std::string("zz\0qq", 5)}}},
      // Line 2 never comes: the read goes on to the end of the file.
      {"read_file", {{"path", "huge.img"}, {"start_line", 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump());
    EXPECT_EQ(stoppedCall(c.tool, c.args), stoppedAnswer());
  }
}

TEST_F(FileToolStopTest, AWalkOfTheWholeSystemEndsWithTheStop) {
  // The walk of "/" passes every folder of the machine: far longer than the moment
  // the call runs before it is stopped.
  EXPECT_EQ(stoppedCall("glob_files", {{"pattern", "*.none-such"}, {"directory", "/"}}), stoppedAnswer());
}

TEST(FileWalkStopTest, AStopSeenInTheWalkVisitsNothingMore) {
  test::TempDir tmp;
  for (int i = 0; i < 50; ++i) tmp.write("root/d" + std::to_string(i % 5) + "/f" + std::to_string(i), "x");
  std::atomic<bool> stop{false};
  WalkOptions options;
  options.stopFlag = &stop;
  int visited = 0;
  walkFiles(tmp.file("root"), options, [&](const WalkedFile&) {
    if (++visited == 7) stop = true;
    return WalkStep::Continue;
  });
  EXPECT_EQ(visited, 7);
}

}  // namespace
}  // namespace deze
