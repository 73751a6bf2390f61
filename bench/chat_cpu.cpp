// The serving program's own CPU time per chat, read from /proc while it runs as a child
// process: sequential text chats (one short streamed answer each, from the in-process
// fake chat service) first on fresh sessions in an empty home, then on one session that
// holds 1,000 messages (each chat loads it, sends it whole to the model and saves it
// again).
// Goals: at most 3 ms per chat on fresh sessions; on the long session within twice that.
//
//   build/bench/bench_chat_cpu [program]   (default: the quorvexai of this build)
// CPU_CHATS=<n> sets the chats of each phase (default 300); CPU_PHASE=fresh or long runs
// that phase alone (for a profile of one of them, the program given as a wrapper that
// starts it under a profiler).

#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "ServedProgram.h"
#include "stores/SessionManager.h"
#include "support/ChatStreamClient.h"
#include "support/FakeXaiChat.h"
#include "support/FakeXaiServer.h"
#include "support/ProgramHarness.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using deze::test::ChatStreamScript;

constexpr int kLongSessionMessages = 1000;

// A session of `count` alternating user and assistant messages of a few lines each.
bool writeLongSession(const std::string& sessionsDir, const std::string& name, int count) {
  deze::SessionData record;
  record.mode = deze::Mode::Agent;
  for (int i = 0; i < count; ++i) {
    deze::Message message;
    message.role = i % 2 == 0 ? "user" : "assistant";
    message.content = "message " + std::to_string(i) + ": " + std::string(200, 'x');
    record.messages.push_back(std::move(message));
  }
  return deze::SessionManager(sessionsDir).save(name, record);
}

// One chat; false unless it ended with its "done" and the terminating chunk.
bool chat(int port, const std::string& message, const std::string& session) {
  deze::test::ChatStreamClient client(port, nlohmann::json{{"message", message}, {"session", session}}.dump());
  if (!client.readHeaders(std::chrono::seconds(30)) || client.status != 200) return false;
  std::string events;
  while (const auto chunk = client.nextChunk(std::chrono::seconds(30))) events += *chunk;
  return client.terminated && events.find("\"type\":\"done\"") != std::string::npos;
}

// Server CPU milliseconds per chat over `chats` chats, each on `sessionOf(i)`.
template <typename SessionOf>
double cpuPerChat(pid_t server, int port, int chats, SessionOf sessionOf, int& failed) {
  const double before = deze::bench::figuresOf(server).cpuSeconds;
  for (int i = 0; i < chats; ++i)
    if (!chat(port, "say hello " + std::to_string(i), sessionOf(i))) ++failed;
  return (deze::bench::figuresOf(server).cpuSeconds - before) * 1000.0 / chats;
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);
  deze::bench::dropProxySettings();
  const std::string program = argc > 1 ? argv[1] : deze::test::builtProgram("quorvexai");
  const int chats = std::getenv("CPU_CHATS") ? std::atoi(std::getenv("CPU_CHATS")) : 300;
  deze::test::TempDir home;
  deze::test::FakeXaiServer xai;
  deze::test::serveChatStream(xai, deze::test::kXaiChatPath,
                              ChatStreamScript().content("Hello there, ").content("a short answer.").usage(40, 6).done());
  const deze::bench::ServedFolder served(program, home.path(), {{"XAI_API_KEY", "bench-key"}, {"XAI_BASE_URL", xai.baseUrl()}});
  if (!served.serving()) return 1;
  const int port = served.port;
  std::printf("server CPU per chat of %s, %d chats a phase\n", program.c_str(), chats);
  int failed = 0;
  // A few chats first, so that start-up work (the first model list, lazy set-ups) is not
  // counted.
  cpuPerChat(served.process.pid(), port, 10, [](int i) { return "warm" + std::to_string(i); }, failed);
  const std::string phase = std::getenv("CPU_PHASE") ? std::getenv("CPU_PHASE") : "";
  double fresh = 0;
  if (phase != "long") {
    fresh = cpuPerChat(served.process.pid(), port, chats, [](int i) { return "fresh" + std::to_string(i); }, failed);
    std::printf("fresh sessions:          %.2f ms per chat (goal: at most 3 ms)\n", fresh);
  }
  if (phase == "fresh") return failed == 0 ? 0 : 1;
  xai.clearRequests();
  const std::string sessionsDir = home.file("home/.reveruroz/sessions");
  if (!writeLongSession(sessionsDir, "long", kLongSessionMessages)) {
    std::fprintf(stderr, "could not write the long session\n");
    return 1;
  }
  // Written again before each chat (by this process, outside the server's figure), so
  // that every chat finds the same 1,000 messages.
  bool written = true;
  const double longSession = cpuPerChat(
      served.process.pid(), port, chats,
      [&](int) {
        xai.clearRequests();  // the fake keeps every request it saw
        written = written && writeLongSession(sessionsDir, "long", kLongSessionMessages);
        return std::string("long");
      },
      failed);
  if (!written) std::fprintf(stderr, "the long session could not be written again\n");
  std::printf("one %d-message session: %.2f ms per chat", kLongSessionMessages, longSession);
  if (fresh > 0) std::printf(" (%.1fx a fresh one; goal: at most 2x)", longSession / fresh);
  std::printf("\n");
  std::printf("failed chats: %d\n", failed);
  return failed == 0 ? 0 : 1;
}
