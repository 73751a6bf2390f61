// Headless runs of the real program against the model service: one connection for all
// turns, a new one without an error when the service closed it, and an answer that is
// not an event stream failing the run.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/FakeXaiChat.h"
#include "support/ProgramHarness.h"
#include "support/TempDir.h"

namespace deze {
namespace {

using test::ChatStreamScript;
using test::FakeService;

constexpr int kTurns = 10;

// Nine turns that each read a file, then the answer.
std::vector<nlohmann::json> readingTurns(bool closeAfterReply) {
  std::vector<nlohmann::json> replies;
  for (int turn = 1; turn < kTurns; ++turn) {
    const nlohmann::json args = {{"path", "notes.txt"}};
    replies.push_back({{"chunks", ChatStreamScript()
                                      .content("Turn " + std::to_string(turn) + ". ")
                                      .toolCall(0, "call_" + std::to_string(turn), "read_file", args.dump())
                                      .usage(10, 1)
                                      .done()
                                      .pieces()},
                       {"close_after_reply", closeAfterReply}});
  }
  replies.push_back({{"chunks", ChatStreamScript().content("Done.").usage(10, 1).done().pieces()},
                     {"close_after_reply", closeAfterReply}});
  return replies;
}

class ConnectionReuseTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tmp.file("home"));
    tmp.write("ws/notes.txt", "some notes\n");
  }

  // Runs the program against a keep-alive fake; returns the fake's request log.
  std::vector<nlohmann::json> runTurns(bool closeAfterReply, test::ProgramResult& result) {
    FakeService fake(
        tmp.path(),
        {{"keep_alive", true},
         {"routes",
          {{{"method", "POST"}, {"path", test::kXaiChatPath}, {"replies", readingTurns(closeAfterReply)}}}}});
    result = test::runProgram(
        {"--mode", "agent", "--task", "Read the notes ten times"},
        {{"HOME", tmp.file("home")}, {"XAI_BASE_URL", fake.baseUrl()}, {"XAI_API_KEY", "k"}}, tmp.file("ws"));
    return fake.requests();
  }
};

TEST_F(ConnectionReuseTest, TenTurnsTravelOverOneConnection) {
  test::ProgramResult result;
  const auto requests = runTurns(false, result);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // The two model lists are asked for at once at start (so on two connections); the
  // turns that follow must all travel over one that is already open.
  std::vector<nlohmann::json> chats;
  for (const auto& request : requests)
    if (request["path"] == test::kXaiChatPath) chats.push_back(request);
  ASSERT_EQ(chats.size(), static_cast<std::size_t>(kTurns));
  EXPECT_LE(chats.front()["connections"], 2);
  EXPECT_EQ(chats.back()["connections"], chats.front()["connections"]) << "a turn opened a connection of its own";
}

TEST_F(ConnectionReuseTest, AConnectionClosedBetweenTurnsIsOpenedAgain) {
  test::ProgramResult result;
  const auto requests = runTurns(true, result);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err.find("Error"), std::string::npos) << result.err;
  // The fake answers its scripted turns in order; one that went out on a connection as
  // it closed may be spent without reaching the program, so only the ends are certain.
  EXPECT_NE(result.out.find("Turn 1. "), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("Done."), std::string::npos) << result.out;
  std::size_t chats = 0;
  for (const auto& request : requests) chats += request["path"] == test::kXaiChatPath;
  // A request that met a connection closing under it is sent again on a new one.
  EXPECT_GE(chats, static_cast<std::size_t>(kTurns));
  // The closed connections were replaced by new ones.
  EXPECT_GT(requests.back()["connections"].get<int>(), kTurns / 2);
}

TEST_F(ConnectionReuseTest, AnHtmlPageAnsweredWithStatus200FailsTheRun) {
  FakeService fake(
      tmp.path(),
      {{"routes",
        {{{"method", "POST"},
          {"path", test::kXaiChatPath},
          {"replies",
           {{{"status", 200},
             {"content_type", "text/html"},
             {"body",
              "<html><head><title>Hotel Wi-Fi</title></head><body>Log in first</body></html>"}}}}}}}});
  const test::ProgramResult result = test::runProgram(
      {"--task", "Hello"},
      {{"HOME", tmp.file("home")}, {"XAI_BASE_URL", fake.baseUrl()}, {"XAI_API_KEY", "k"}}, tmp.file("ws"));
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.err.find("Error: The model service's answer (HTTP 200) is not an event stream. It begins: "
                            "Hotel Wi-Fi Log in first"),
            std::string::npos)
      << result.err;
}

}  // namespace
}  // namespace deze
