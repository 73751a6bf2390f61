// The platform thread's cycles against the fake platform, with a driven clock.

#include "platform/PlatformCycle.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "logging/LogBuffer.h"
#include "platform/InboundRelay.h"
#include "platform/PlatformContextFixture.h"
#include "support/Eventually.h"
#include "support/FakeXaiChat.h"
#include "support/RunningServer.h"
#include "support/TestScopes.h"

namespace deze {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test::FakeReply;
using test::kAgentKey;
using test::kThisNodeId;
using test::PlatformFault;
using test::PlatformPaths;

// One relayed request as the recording runner received it; relayMutexHeld is true when the
// platform state's relay mutex was already locked at the moment the runner was called.
struct RelayCall {
  std::string requestId;
  std::string fromNodeId;
  std::string message;
  bool relayMutexHeld = false;
};

// Each cycle here reads time only from the member `now`, so deadlines move only when a test
// advances it, and the shared log buffer starts empty for every test.
class PlatformThreadTest : public test::PlatformContextTest {
 protected:
  PlatformThreadTest() {
    platformState.link().clock = [this] { return now; };
    // LogBuffer is a single process-wide instance, so without this clear an entry left by an
    // earlier test could satisfy eventLogged.
    LogBuffer::instance().clear();
  }

  // A cycle whose relayed requests are only recorded.
  PlatformCycle recordingCycle() {
    // The recording runner also checks that every task carries the stored agent key and the link
    // generation current when it runs.
    return PlatformCycle(context, platformState, [this](const RelayTask& task) {
      EXPECT_EQ(task.login.agentKey, kAgentKey);
      EXPECT_EQ(task.linkGeneration, platformState.key().generation());
      // A failed try_lock means another holder, the cycle, has the mutex; when the probe does get
      // it, it is released at once so the runner leaves the mutex as it found it.
      const bool held = !platformState.relayMutex().try_lock();
      if (!held) platformState.relayMutex().unlock();
      relayed.push_back({task.requestId, task.fromNodeId, task.message, held});
    });
  }
  // The fixture's configuration for a server of its own on loopback.
  ServeConfig servingConfig() const {
    // A copy, so the fixture's own config keeps its values; the port actually bound is read back
    // later from running.server.port().
    ServeConfig serve = config;
    serve.host = "127.0.0.1";
    serve.port = 0;
    return serve;
  }
  // The platform paths of the requests made since the last call.
  std::vector<std::string> callsSinceLast() {
    std::vector<std::string> paths;
    for (const auto& request : platform.requests()) paths.push_back(request.path);
    // Clearing the fake's record means the next call returns only requests made after this one, in
    // the order they arrived.
    platform.clearRequests();
    return paths;
  }
  bool eventLogged(const std::string& message) const {
    // Scans up to 500 entries from the start and needs an exact match of the message field, not a
    // prefix.
    for (const json& entry : LogBuffer::instance().getEntries(500, 0))
      if (entry["message"] == message) return true;
    return false;
  }

  // A fixed starting point; the tests only ever add to it, so each step's advance is exact.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point(1000h);
  // Filled by recordingCycle's runner in call order; tests read it after run() returns.
  std::vector<RelayCall> relayed;
};

// Each stored login that the cycle treats as not linked: none at all, two other node ids, and an
// empty agent key. Each must leave the fake untouched and the shared key empty.
TEST_F(PlatformThreadTest, AnUnlinkedNodeCallsNothingAndDropsTheSharedKey) {
  PlatformCycle cycle = recordingCycle();
  const json logins[] = {
      nullptr,  // no login at all
      {{"agent_key", kAgentKey}, {"node_id", "node_ABCDEF012345"}},
      {{"agent_key", kAgentKey}, {"node_id", "my-laptop"}},
      {{"agent_key", ""}, {"node_id", kThisNodeId}},
  };
  for (const json& login : logins) {
    // The null row writes nothing, so it works only as the first row; later rows overwrite the
    // stored login file.
    if (!login.is_null()) storeLogin(login);
    // The key is set again before every row, so each row proves on its own that the cycle drops
    // it.
    platformState.setXaiKey("shared-key");
    cycle.run();
    EXPECT_EQ(platform.requestCount(), 0u) << login;
    EXPECT_EQ(platformState.xaiKey(), "") << login;
  }
}

// Worked schedule: heartbeats 30 s apart, settings syncs 60 s apart, a poll on every cycle.
TEST_F(PlatformThreadTest, FirstLinkedCycleSyncsBeatsAndPollsThenTheIntervalsRule) {
  workspace.write("Cargo.toml", "");
  PlatformCycle cycle = recordingCycle();
  cycle.run();  // not linked yet: the deadlines stay due
  link();
  // Five minutes after the unlinked run, the first linked run still makes all three calls
  // together.
  now += 5min;
  cycle.run();
  // On a first linked cycle the calls go in this order: settings, then heartbeat, then poll.
  EXPECT_EQ(callsSinceLast(), (std::vector<std::string>{PlatformPaths::kSettings, PlatformPaths::kHeartbeat,
                                                        PlatformPaths::kRelayPoll}));

  // Advances add up from the first sync and beat at t=0. At t=2 and t=29 nothing is due. At t=30 a
  // beat is due. At t=59 nothing. At t=60 both are due. At t=91 a late beat goes out, so the next
  // beat is due at 121 rather than 120. That leaves only the sync at t=120.
  const struct {
    std::chrono::seconds advance;
    bool settings;
    bool heartbeat;
  } steps[] = {
      {2s, false, false},  {27s, false, false}, {1s, false, true},  // 30 s after the first beat
      {29s, false, false}, {1s, true, true},                        // 60 s after the first sync
      {31s, false, true},  {28s, false, false}, {1s, true, false},  // the next sync 60 s after that one
  };
  for (const auto& step : steps) {
    now += step.advance;
    cycle.run();
    std::vector<std::string> expected;
    if (step.settings) expected.push_back(PlatformPaths::kSettings);
    if (step.heartbeat) expected.push_back(PlatformPaths::kHeartbeat);
    // Every run polls, whatever else is due.
    expected.push_back(PlatformPaths::kRelayPoll);
    EXPECT_EQ(callsSinceLast(), expected) << "after " << step.advance.count() << " s more";
  }
}

// With a Cargo.toml in the workspace the heartbeat's capabilities include rust, and its port is
// the context's shared port.
TEST_F(PlatformThreadTest, HeartbeatAndPollCarryTheNodesFacts) {
  workspace.write("Cargo.toml", "");
  // port is the atomic the context was built on, so the heartbeat reads this value without any new
  // context.
  port = 5555;
  link();
  recordingCycle().run();
  EXPECT_EQ(platform.lastRequestTo(PlatformPaths::kHeartbeat).json(),
            json({{"agent_key", kAgentKey},
                  {"capabilities", {"chat", "file_ops", "rust"}},
                  {"node_id", kThisNodeId},
                  {"port", 5555},
                  {"status", "online"},
                  {"workspace", workspace.path()}}));
  EXPECT_EQ(platform.lastRequestTo(PlatformPaths::kRelayPoll).json(),
            json({{"agent_key", kAgentKey}, {"node_id", kThisNodeId}}));
  // The settings fetch carries the agent key in an X-Agent-Key header, while the heartbeat and
  // poll carry it in their JSON bodies.
  EXPECT_EQ(platform.lastRequestTo(PlatformPaths::kSettings).header("X-Agent-Key"), kAgentKey);
}

// Each row gives the key held before, the account settings returned (or a failed fetch), the key
// expected afterwards, and which of the two messages must appear.
TEST_F(PlatformThreadTest, SettingsSyncTakesClearsOrKeepsTheSharedKey) {
  const struct {
    const char* name;
    std::string before;
    json settings;  // null: the fetch fails
    std::string after;
    bool updateLogged;
    bool clearLogged;
  } rows[] = {
      {"taken",
       "",
       {{"xai_key_set", true}, {"xai_key_sharing", "cluster"}, {"xai_api_key", "xai-secret-1"}},
       "xai-secret-1",
       true,
       false},
      {"unchanged",
       "xai-secret-1",
       {{"xai_key_set", true}, {"xai_key_sharing", "cluster"}, {"xai_api_key", "xai-secret-1"}},
       "xai-secret-1",
       false,
       false},
      {"replaced",
       "xai-secret-1",
       {{"xai_key_set", true}, {"xai_key_sharing", "cluster"}, {"xai_api_key", "xai-secret-2"}},
       "xai-secret-2",
       true,
       false},
      {"empty key",
       "xai-secret-1",
       {{"xai_key_set", true}, {"xai_key_sharing", "cluster"}, {"xai_api_key", ""}},
       "",
       false,
       true},
      {"not shared",
       "xai-secret-1",
       {{"xai_key_set", true}, {"xai_key_sharing", "private"}, {"xai_api_key", "xai-secret-1"}},
       "",
       false,
       true},
      {"not set",
       "xai-secret-1",
       {{"xai_key_set", false}, {"xai_key_sharing", "cluster"}, {"xai_api_key", "xai-secret-1"}},
       "",
       false,
       true},
      {"nothing to clear", "", {{"xai_key_set", false}}, "", false, false},
      {"fetch fails", "xai-secret-1", nullptr, "xai-secret-1", false, false},
  };
  // Linked once for all rows; each row builds a fresh cycle, and a fresh cycle syncs on its first
  // run.
  link();
  for (const auto& row : rows) {
    LogBuffer::instance().clear();
    // Console output is captured per row, so each row's log checks see only that row's run.
    test::LogCapture console;
    platformState.setXaiKey(row.before);
    if (row.settings.is_null()) {
      // The failing row comes last, so no later row needs this fault removed; every other row
      // clears faults first.
      platform.setFault(PlatformPaths::kSettings, PlatformFault::JsonError, 500);
    } else {
      platform.clearFaults();
      platform.setUserSettings(row.settings);
    }
    recordingCycle().run();  // a fresh cycle syncs at once
    EXPECT_EQ(platformState.xaiKey(), row.after) << row.name;
    EXPECT_EQ(console.contains("Platform settings sync: xAI key updated from platform"), row.updateLogged)
        << row.name;
    EXPECT_EQ(eventLogged("Platform settings sync: xAI key updated"), row.updateLogged) << row.name;
    EXPECT_EQ(console.contains("xAI key cleared (sharing disabled or key removed)"), row.clearLogged)
        << row.name;
    // Neither the console nor the log buffer may ever show the key's value; both test keys share
    // this prefix, so one search covers every row.
    EXPECT_EQ(console.all().find("xai-secret"), std::string::npos) << row.name;
    EXPECT_EQ(LogBuffer::instance().getEntries(500, 0).dump().find("xai-secret"), std::string::npos)
        << row.name;
  }
}

// The account's model replaces the configured one only from a 200 reply whose node_settings is an
// object with a non-empty text model that differs from the current one.
TEST_F(PlatformThreadTest, HeartbeatTakesOverAModelTheAccountSets) {
  const struct {
    const char* name;
    FakeReply reply;
    std::string model;
    bool logged;
  } rows[] = {
      {"empty model", FakeReply::json(200, {{"node_settings", {{"model", ""}}}}), "model-a", false},
      {"same model", FakeReply::json(200, {{"node_settings", {{"model", "model-a"}}}}), "model-a", false},
      {"not text", FakeReply::json(200, {{"node_settings", {{"model", 5}}}}), "model-a", false},
      {"settings not an object", FakeReply::json(200, {{"node_settings", "model-b"}}), "model-a", false},
      {"not JSON", FakeReply::text(200, "ok"), "model-a", false},
      {"refused", FakeReply::json(500, {{"node_settings", {{"model", "model-b"}}}}), "model-a", false},
      {"another model", FakeReply::json(200, {{"node_settings", {{"model", "model-b"}}}}), "model-b", true},
  };
  link();
  for (const auto& row : rows) {
    LogBuffer::instance().clear();
    // One queued reply serves the next heartbeat only; each row's fresh cycle beats on its first
    // run.
    platform.enqueue("POST", PlatformPaths::kHeartbeat, row.reply);
    recordingCycle().run();
    EXPECT_EQ(context.configCopy().model, row.model) << row.name;
    EXPECT_EQ(eventLogged("Model synced from platform: model-b"), row.logged) << row.name;
    // "Heartbeat sent" depends on the status alone: the 200 reply that is not JSON still counts as
    // sent.
    EXPECT_EQ(eventLogged("Platform heartbeat sent"), row.reply.status == 200) << row.name;
  }
  // A failed heartbeat is logged with its status.
  LogBuffer::instance().clear();
  // A fault set this way answers every heartbeat with an HTML body and status 502.
  platform.setFault(PlatformPaths::kHeartbeat, PlatformFault::HtmlError, 502);
  recordingCycle().run();
  const json entries = LogBuffer::instance().getEntries(10, 0);
  bool found = false;
  for (const json& entry : entries) {
    if (entry["message"] != "Platform heartbeat failed") continue;
    found = true;
    EXPECT_EQ(entry["level"], "warn");
    // The failure is logged at warn level, with the HTTP status as its only detail.
    EXPECT_EQ(entry["details"], json({{"status", 502}}));
  }
  EXPECT_TRUE(found);
}

TEST_F(PlatformThreadTest, PollRunsTheMessagesInOrderUpToABadElement) {
  link();
  // Trace: r1 runs with its sender; r2 runs with an empty sender; the empty request_id and the
  // empty message are both skipped; the number 5 ends the list, so r4 never runs.
  const json messages = json::array({
      {{"request_id", "r1"}, {"from_node_id", "node_aaaaaaaaaaaa"}, {"message", "first"}},
      {{"request_id", "r2"}, {"message", "no sender"}},
      {{"request_id", ""}, {"message", "skipped"}},
      {{"request_id", "r3"}, {"message", ""}},
      5,  // ends the reply
      {{"request_id", "r4"}, {"message", "never"}},
  });
  platform.enqueue("POST", PlatformPaths::kRelayPoll, FakeReply::json(200, {{"messages", messages}}));
  recordingCycle().run();
  ASSERT_EQ(relayed.size(), 2u);
  EXPECT_EQ(relayed[0].requestId, "r1");
  EXPECT_EQ(relayed[0].fromNodeId, "node_aaaaaaaaaaaa");
  EXPECT_EQ(relayed[0].message, "first");
  // The cycle holds the relay mutex while it calls the runner.
  EXPECT_TRUE(relayed[0].relayMutexHeld);
  EXPECT_EQ(relayed[1].requestId, "r2");
  EXPECT_EQ(relayed[1].fromNodeId, "");
  EXPECT_TRUE(eventLogged("Relay message received"));

  // A member of the wrong type ends the reply the same way; an unusable reply runs nothing.
  relayed.clear();
  // A non-text request_id, an HTML body, a messages value that is not an array, and a 503 status
  // each lead to no runner call.
  const FakeReply replies[] = {
      FakeReply::json(200, {{"messages", {{{"request_id", 7}, {"message", "x"}}}}}),
      FakeReply::text(200, "<html></html>", "text/html"),
      FakeReply::json(200, {{"messages", "none"}}),
      FakeReply::json(503, {{"messages", {{{"request_id", "r9"}, {"message", "x"}}}}}),
  };
  for (const FakeReply& reply : replies) {
    platform.enqueue("POST", PlatformPaths::kRelayPoll, reply);
    recordingCycle().run();
  }
  EXPECT_TRUE(relayed.empty());
}

TEST_F(PlatformThreadTest, AnErrorInACycleIsLoggedAndTheNextCycleRuns) {
  link();
  int runs = 0;
  // The runner's exception must not escape run(); the cycle logs it as "Background loop error: "
  // followed by the exception's message.
  PlatformCycle cycle(context, platformState, [&](const RelayTask&) {
    ++runs;
    throw std::runtime_error("runner broke");
  });
  platform.enqueue("POST", PlatformPaths::kRelayPoll,
                   FakeReply::json(200, {{"messages", {{{"request_id", "r1"}, {"message", "x"}}}}}));
  cycle.run();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(eventLogged("Background loop error: runner broke"));
  platform.clearRequests();
  cycle.run();
  // A poll on the next run shows that the throw left the cycle usable.
  EXPECT_FALSE(platform.requestsTo(PlatformPaths::kRelayPoll).empty());
  // Once the server is shutting down a cycle does nothing.
  platform.clearRequests();
  // Once shutting down is set, a run makes no platform call at all, not even the poll.
  context.setShuttingDown(true);
  cycle.run();
  EXPECT_EQ(platform.requestCount(), 0u);
}

TEST_F(PlatformThreadTest, TwoRelayedTasksRunOneAfterTheOther) {
  const AuthTokens login = link();
  // Both tasks' chats are answered with the same stream, so both answers are "done".
  test::serveChatStream(platform, test::kPlatformChatPath, test::ChatStreamScript().content("done").done());
  const std::string first = platform.queueRelayMessage(kThisNodeId, "node_aaaaaaaaaaaa", "task one");
  const std::string second = platform.queueRelayMessage(kThisNodeId, "node_aaaaaaaaaaaa", "task two");
  PlatformCycle cycle(context, platformState, [&](const RelayTask& task) {
    // The real inbound relay, given the closed flag of the last-answers window.
    runInboundRelay(context, platformState, task, lastAnswers.closed());
  });
  cycle.run();
  EXPECT_EQ(platform.relayResponse(first), "done");
  EXPECT_EQ(platform.relayResponse(second), "done");
  // The second task's chat starts only after the first one's answer and mirror.
  std::vector<std::string> order;
  for (const auto& request : platform.requests()) {
    if (request.path == test::kPlatformChatPath) order.push_back("chat");
    if (request.path == PlatformPaths::kRelayRespond)
      order.push_back("answer " + request.json()["request_id"].get<std::string>());
    if (request.path == PlatformPaths::kChatMessages && request.json()["role"] == "assistant")
      order.push_back("mirror");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"chat", "answer " + first, "mirror", "chat", "answer " + second,
                                             "mirror"}));
}

TEST_F(PlatformThreadTest, ANewLinkTakesItsAccountsSettingsAtOnce) {
  link();
  PlatformCycle cycle = recordingCycle();
  // After the first run's sync, the next settings sync is 60 s away, so a run 5 s later must not
  // fetch settings.
  cycle.run();
  now += 5s;
  callsSinceLast();
  cycle.run();
  EXPECT_TRUE(platform.requestsTo(PlatformPaths::kSettings).empty());
  // A connect (or a disconnect and a connect) starts a new link.
  platformState.key().endLink();
  now += 2s;
  cycle.run();
  EXPECT_EQ(platform.requestsTo(PlatformPaths::kSettings).size(), 1u);
}

// Relayed tasks that wait at a gate until the test opens it, recording when each starts.
class RelayPoolTest : public PlatformThreadTest {
 protected:
  // Opens the gate so any runner still waiting on `changed` can return.
  ~RelayPoolTest() override { open(); }

  PlatformCycle::RelayRunner gatedRunner() {
    // Each task records its start, its thread and the running count under the mutex, then waits at
    // the gate. Every change notifies all, so await re-checks its condition.
    return [this](const RelayTask& task) {
      const std::string& id = task.requestId;
      std::unique_lock<std::mutex> lock(mutex);
      started.push_back(id);
      // SYS_gettid gives the kernel thread id, which names this thread's entry under
      // /proc/self/task.
      threadOf[id] = static_cast<pid_t>(::syscall(SYS_gettid));
      // most keeps the peak number of tasks running at once.
      most = std::max(most, ++running);
      changed.notify_all();
      // "self" never waits, so it can finish while every other task is held.
      if (id != "self") changed.wait(lock, [this] { return gateOpen; });
      --running;
      ++finished;
      changed.notify_all();
    };
  }
  // Waits up to `limit` for `done` (read under the lock).
  bool await(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit, done);
  }
  // Whether thread `id` of this process sleeps (waits), as /proc says.
  static bool threadSleeps(pid_t id) {
    std::ifstream in("/proc/self/task/" + std::to_string(id) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // The state letter follows the space after the last ')' closing the command name; rfind keeps
    // a ')' inside the name from misleading the parse. A missing file gives an empty line, and so
    // false.
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
  }
  // Each refusal is stored as "id: reason", the form the shutdown test compares against.
  PlatformCycle::RelayRefusal recordRefusal() {
    return [this](const RelayTask& task, const std::string& why) {
      std::lock_guard<std::mutex> lock(mutex);
      refused.push_back(task.requestId + ": " + why);
      changed.notify_all();
    };
  }
  RelayTask task(const AuthTokens& login, const std::string& id, const std::string& from,
                 const std::string& message) const {
    // The task carries the key's current generation, as a cycle's tasks do.
    return RelayTask{login, platformState.key().generation(), id, from, message};
  }
  void open() {
    {
      // The flag is set under the lock so no waiter can check it between the set and the notify.
      std::lock_guard<std::mutex> lock(mutex);
      gateOpen = true;
    }
    changed.notify_all();
  }
  static std::vector<std::string> ids(int count) {
    // The ids are "r0" upward; above ten of them, sorting as strings puts "r10" before "r2", so
    // the tests sort both sides before comparing.
    std::vector<std::string> all;
    for (int i = 0; i < count; ++i) all.push_back("r" + std::to_string(i));
    return all;
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool gateOpen = false;
  std::vector<std::string> started;
  std::map<std::string, pid_t> threadOf;  // the thread that ran each task
  std::vector<std::string> refused;
  std::size_t running = 0;
  std::size_t most = 0;
  std::size_t finished = 0;
};

TEST_F(RelayPoolTest, OnePollOfManyTasksRunsAFewAtOnceInTheirOrder) {
  link();
  constexpr int kTasks = 150;
  json messages = json::array();
  for (const std::string& id : ids(kTasks))
    messages.push_back({{"request_id", id}, {"from_node_id", "node_aaaaaaaaaaaa"}, {"message", "task"}});
  platform.enqueue("POST", PlatformPaths::kRelayPoll, FakeReply::json(200, {{"messages", messages}}));
  // A pool built without a count uses kRelayWorkers threads.
  RelayThreads relays(context, gatedRunner(), recordRefusal());
  PlatformCycle cycle(context, platformState, [&relays](const RelayTask& task) { relays.start(task); });
  cycle.run();  // hands the tasks on and returns while they wait at the gate

  // Exactly the bound runs at once; the rest stay queued while the gate is shut.
  EXPECT_TRUE(await([this] { return running == kRelayWorkers; }));
  // A task beyond the bound would have had its thread started with the others: it would
  // show within a moment.
  EXPECT_FALSE(await([this] { return running > kRelayWorkers; }, 100ms)) << "a task beyond the bound started";
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(running, kRelayWorkers);
    // The first tasks to start are the first kRelayWorkers ids, in any order among themselves.
    std::vector<std::string> first = started;
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, ids(static_cast<int>(kRelayWorkers)));
  }
  open();
  EXPECT_TRUE(await([this] { return finished == kTasks; }));
  std::lock_guard<std::mutex> lock(mutex);
  // The peak never went past the bound across all 150 tasks.
  EXPECT_EQ(most, kRelayWorkers);
  // Every one ran, once (their order is pinned with one worker below).
  std::vector<std::string> all = started;
  std::sort(all.begin(), all.end());
  std::vector<std::string> expected = ids(kTasks);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all, expected);
}

TEST_F(RelayPoolTest, OneWorkerRunsTheTasksExactlyInTheirOrder) {
  const AuthTokens login = link();
  // With the gate open first, each task runs straight through, so the single worker takes them one
  // by one.
  open();
  {
    RelayThreads relays(context, gatedRunner(), recordRefusal(), 1);
    for (const std::string& id : ids(20)) relays.start(task(login, id, "node_aaaaaaaaaaaa", "task"));
    EXPECT_TRUE(await([this] { return finished == 20; }));
  }
  // Read after the pool's scope has ended, once every one of the 20 has finished.
  EXPECT_EQ(started, ids(20));
  EXPECT_EQ(most, 1u);
}

// A request from this node to itself must not wait behind other nodes' tasks.
TEST_F(RelayPoolTest, ATaskThisNodeRelayedToItselfRunsWhileOthersFillTheirLane) {
  const AuthTokens login = link();
  RelayThreads relays(context, gatedRunner(), recordRefusal());
  // Two more than the bound, so two tasks wait in the other nodes' queue.
  constexpr int others = static_cast<int>(kRelayWorkers) + 2;
  for (const std::string& id : ids(others)) relays.start(task(login, id, "node_aaaaaaaaaaaa", "task"));
  EXPECT_TRUE(await([this] { return running == kRelayWorkers; }));
  // The other nodes' lane is full and has a queue; the node's own request still runs.
  relays.start(task(login, "self", kThisNodeId, "inner task"));
  EXPECT_TRUE(await([this] { return std::find(started.begin(), started.end(), "self") != started.end(); }));
  open();
  EXPECT_TRUE(await([this] { return finished == static_cast<std::size_t>(others) + 1; }));
}

TEST_F(RelayPoolTest, TasksHandedOnTogetherToALaneWithOneIdleThreadRunTogether) {
  const AuthTokens login = link();
  RelayThreads relays(context, gatedRunner(), recordRefusal());
  // An earlier task ("self" passes the gate) leaves the lane with one thread, idle.
  relays.start(task(login, "self", "node_aaaaaaaaaaaa", "earlier task"));
  EXPECT_TRUE(await([this] { return finished == 1; }));
  // Past the task, the only wait of that thread is the one for the next task.
  pid_t earlier = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    earlier = threadOf["self"];
  }
  // The thread must be back waiting before the next tasks are handed on; otherwise the check below
  // could pass by timing alone.
  EXPECT_TRUE(test::eventually([earlier] { return threadSleeps(earlier); }))
      << "the lane's thread did not go back to waiting for a task";
  // Handed on back to back, as one poll does: the one idle thread takes one of them.
  for (const std::string& id : ids(static_cast<int>(kRelayWorkers)))
    relays.start(task(login, id, "node_aaaaaaaaaaaa", "task"));
  EXPECT_TRUE(await([this] { return running == kRelayWorkers; }));
  open();
  EXPECT_TRUE(await([this] { return finished == kRelayWorkers + 1; }));
}

TEST_F(RelayPoolTest, WaitingTasksDoNotStartOnceTheServerStops) {
  const AuthTokens login = link();
  {
    RelayThreads relays(context, gatedRunner(), recordRefusal());
    // Three more than the bound, so three tasks are still queued when shutdown begins.
    for (const std::string& id : ids(static_cast<int>(kRelayWorkers) + 3))
      relays.start(task(login, id, "node_aaaaaaaaaaaa", "task"));
    EXPECT_TRUE(await([this] { return running == kRelayWorkers; }));
    context.setShuttingDown(true);
    // A task handed on after shutdown begins is refused rather than queued.
    relays.start(task(login, "late", "node_aaaaaaaaaaaa", "task"));
    open();  // the running ones end as a stopped run would
  }
  std::lock_guard<std::mutex> lock(mutex);
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, ids(static_cast<int>(kRelayWorkers)));
  // Every one that did not start is refused, once, saying why.
  std::sort(refused.begin(), refused.end());
  std::vector<std::string> expected;
  for (int i = static_cast<int>(kRelayWorkers); i < static_cast<int>(kRelayWorkers) + 3; ++i)
    expected.push_back("r" + std::to_string(i) + ": the server is shutting down");
  // "late" sorts before any "r" id, so it belongs at the front of the sorted list.
  expected.insert(expected.begin(), "late: the server is shutting down");
  EXPECT_EQ(refused, expected);
}

TEST_F(PlatformThreadTest, TheServersThreadEndsPromptlyOnStop) {
  link();
  test::RunningServer running(
      servingConfig(),
      [](HttpServer&, PlatformState& platform) { platform.link().cyclePause = 20ms; });
  ASSERT_TRUE(running.ready);
  // Linked at start: the first cycle beats at once and polls again every pause.
  ASSERT_TRUE(test::eventually([&] { return platform.requestsTo(PlatformPaths::kRelayPoll).size() >= 3; }))
      << "fewer than 3 polls in " << test::kEventuallyLimit.count() << " ms";
  // Many polls but only one beat: the heartbeat interval had not passed yet.
  EXPECT_EQ(platform.requestsTo(PlatformPaths::kHeartbeat).size(), 1u);
  // The heartbeat reports the port the server actually bound, not the 0 it was given.
  EXPECT_EQ(platform.lastRequestTo(PlatformPaths::kHeartbeat).json()["port"], running.server.port());
  const auto began = std::chrono::steady_clock::now();
  running.server.stop();
  // stop() returns within 3 s even though the platform thread runs cycles continuously.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
}

// A platform call held by the platform ends soon after the server begins to stop,
// whichever call of the cycle it is.
TEST_F(PlatformThreadTest, EachHeldCallOfTheCycleEndsOnceTheServerStops) {
  const struct {
    const char* method;
    const char* path;
  } held[] = {
      {"GET", PlatformPaths::kSettings},
      {"POST", PlatformPaths::kHeartbeat},
      {"POST", PlatformPaths::kRelayPoll},
  };
  link();
  for (const auto& call : held) {
    // The previous row left shutting down set, and held requests and replies would carry over.
    context.setShuttingDown(false);
    platform.clearRequests();
    FakeReply hold = FakeReply::json(200, json::object());
    // The delay holds the call far longer than the 5 s the check allows.
    hold.delay = 60s;
    platform.enqueue(call.method, call.path, hold);
    PlatformCycle cycle = recordingCycle();
    // run() blocks on the held call, so it runs on its own thread while this one signals the stop.
    std::thread running([&cycle] { cycle.run(); });
    const bool reached = test::eventually([&] { return !platform.requestsTo(call.path).empty(); });
    context.setShuttingDown(true);
    const auto stoppedAt = std::chrono::steady_clock::now();
    running.join();
    // Asserted only after join, since returning early would leave a joinable std::thread, whose
    // destruction calls std::terminate.
    ASSERT_TRUE(reached) << call.path << " was never called";
    EXPECT_LT(std::chrono::steady_clock::now() - stoppedAt, 5s) << call.path << " held the stop";
  }
}

TEST_F(PlatformThreadTest, HeartbeatsKeepTheirScheduleWhileARelayedTaskRuns) {
  link();
  test::ChatStreamDelivery slow;
  // Each chat reply is held for 1.5 s, which keeps the relayed task running while cycles continue.
  slow.delay = 1500ms;
  test::serveChatStream(platform, test::kPlatformChatPath, test::ChatStreamScript().content("finally").done(),
                        slow);
  const std::string request = platform.queueRelayMessage(kThisNodeId, "node_aaaaaaaaaaaa", "a slow task");
  test::RunningServer running(
      servingConfig(),
      [](HttpServer&, PlatformState& platform) {
        platform.link().cyclePause = 20ms;
        // At these settings the fake should see about 15 beats in 1.5 s; the check below asks for
        // at least 8.
        platform.link().heartbeatInterval = 100ms;
      });
  ASSERT_TRUE(running.ready);
  // One deadline bounds both waits together.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (platform.requestsTo(test::kPlatformChatPath).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(platform.requestsTo(test::kPlatformChatPath).empty());
  // Beats are counted from the moment the task's chat began.
  const std::size_t beatsAtStart = platform.requestsTo(PlatformPaths::kHeartbeat).size();
  while (!platform.relayResponse(request) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(platform.relayResponse(request), "finally");
  // About one beat every 100 ms through the 1.5 s the model took.
  EXPECT_GE(platform.requestsTo(PlatformPaths::kHeartbeat).size() - beatsAtStart, 8u);
}

// A stop with more tasks polled than run: the running ones are stopped and answered as
// failed, the waiting ones are answered without running; each gets exactly one answer.
TEST_F(PlatformThreadTest, EveryPolledTaskGetsOneAnswerWhenTheServerStops) {
  link();
  test::ChatStreamDelivery slow;
  // 200 pieces at 200 ms each take 40 s, far past this test's limits, so every started task is
  // still streaming at the stop.
  slow.pieceDelay = 200ms;
  test::ChatStreamScript script;
  for (int i = 0; i < 200; ++i) script.content("word ");
  test::serveChatStream(platform, test::kPlatformChatPath, script.done(), slow);
  // Three times the bound: at most kRelayWorkers run, and the other two thirds wait in the queue.
  constexpr std::size_t kTasks = 3 * kRelayWorkers;
  std::vector<std::string> tasks;
  for (std::size_t i = 0; i < kTasks; ++i)
    tasks.push_back(platform.queueRelayMessage(kThisNodeId, "node_aaaaaaaaaaaa", "task " + std::to_string(i)));
  // Held by pointer so reset() can stop the server at a measured moment.
  auto running = std::make_unique<test::RunningServer>(
      servingConfig(),
      [](HttpServer&, PlatformState& platform) { platform.link().cyclePause = 20ms; });
  ASSERT_TRUE(running->ready);
  ASSERT_TRUE(test::eventually([&] { return platform.requestsTo(test::kPlatformChatPath).size() >= kRelayWorkers; }))
      << "the first tasks never began";
  const auto began = std::chrono::steady_clock::now();
  running.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 8s);
  // Exactly the bound ever reached the chat: no queued task started during the stop.
  EXPECT_EQ(platform.requestsTo(test::kPlatformChatPath).size(), kRelayWorkers);
  std::map<std::string, std::vector<std::string>> answers;
  for (const json& body : bodiesTo(PlatformPaths::kRelayRespond))
    answers[body["request_id"].get<std::string>()].push_back(body["response"].get<std::string>());
  std::size_t stopped = 0;
  std::size_t notRun = 0;
  for (const std::string& id : tasks) {
    ASSERT_EQ(answers[id].size(), 1u) << id;
    const std::string& answer = answers[id].front();
    // Tasks that never ran get exactly this text; stopped ones only share its prefix.
    if (answer == "Relay processing failed: the server is shutting down") {
      ++notRun;
    } else {
      EXPECT_EQ(answer.rfind("Relay processing failed: ", 0), 0u) << answer;
      ++stopped;
    }
  }
  EXPECT_EQ(stopped, kRelayWorkers);
  EXPECT_EQ(notRun, kTasks - kRelayWorkers);
}

TEST_F(PlatformThreadTest, ARelayedTaskThatRelaysToItsOwnNodeGetsTheAnswer) {
  link();
  using test::ChatStreamScript;
  // Tool arguments sending an inner task back to this node, with a 10 s timeout.
  const json inner = {{"node_id", kThisNodeId}, {"message", "inner task"}, {"timeout", 10}};
  // Queued in request order: the outer task's first turn calls relay_to_node, the inner task's
  // chat answers, and then the outer task's second turn finishes.
  platform.enqueue(
      "POST", test::kPlatformChatPath,
      test::chatStreamReply(ChatStreamScript().toolCall(0, "c1", "relay_to_node", inner.dump()).done()));
  platform.enqueue("POST", test::kPlatformChatPath,
                   test::chatStreamReply(ChatStreamScript().content("inner answer").done()));
  platform.enqueue("POST", test::kPlatformChatPath,
                   test::chatStreamReply(ChatStreamScript().content("outer done").done()));
  const std::string outer = platform.queueRelayMessage(kThisNodeId, "node_aaaaaaaaaaaa", "outer task");
  test::RunningServer running(
      servingConfig(),
      [](HttpServer&, PlatformState& platform) { platform.link().cyclePause = 20ms; });
  ASSERT_TRUE(running.ready);
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!platform.relayResponse(outer) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(platform.relayResponse(outer).value_or("(none)"), "outer done");
  // The inner request went back to this node and was answered while the outer one waited.
  const auto chats = platform.requestsTo(test::kPlatformChatPath);
  ASSERT_EQ(chats.size(), 3u);
  // The third chat request, the outer task's second turn, carries the inner answer back to the
  // model.
  EXPECT_NE(chats[2].body.find("inner answer"), std::string::npos);
}

}  // namespace
}  // namespace deze
