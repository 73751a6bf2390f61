// The real program against the stand-alone fake service, with a temporary HOME and
// workspace: output, exit codes and the files left behind.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "net/HttpClient.h"
#include "settings/RunSettings.h"
#include "support/FakeXaiChat.h"
#include "support/ProgramHarness.h"
#include "support/TempDir.h"

namespace deze {
namespace {

using test::ChatStreamScript;
using test::FakeService;
using test::ProgramResult;

// Wraps a script's pieces as one fake reply for the stand-alone service.
nlohmann::json streamReply(const ChatStreamScript& script) { return {{"chunks", script.pieces()}}; }

// Successive chat requests get successive entries of replies; the five-request task below depends
// on that order.
nlohmann::json chatRoute(const std::vector<nlohmann::json>& replies) {
  return {{"method", "POST"}, {"path", test::kXaiChatPath}, {"replies", replies}};
}

// Four turns: write a file, edit it, run a shell command on it, read it back; then answer.
std::vector<nlohmann::json> fileTaskReplies() {
  // Each tool turn sends some text, one call whose arguments are dumped to a JSON string, a usage
  // report and the end marker.
  auto call = [](int turn, const std::string& name, const nlohmann::json& args) {
    return streamReply(ChatStreamScript()
                           .content("Turn " + std::to_string(turn) + " of the task. ")
                           .toolCall(0, "call_" + std::to_string(turn), name, args.dump())
                           .usage(100, 10)
                           .done());
  };
  // The fifth reply has no tool call, which ends the run.
  return {call(1, "write_file", {{"path", "notes/a.txt"}, {"content", "alpha beta\n"}}),
          call(2, "edit_file",
               {{"path", "notes/a.txt"}, {"edits", {{{"search", "beta"}, {"replace", "gamma"}}}}}),
          call(3, "run_shell", {{"command", "cat notes/a.txt > notes/copy.txt"}}),
          call(4, "read_file", {{"path", "notes/copy.txt"}}),
          streamReply(ChatStreamScript().reasoning("checking").content("Finished.").usage(200, 20).done())};
}

class EndToEndTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(workspace());
  }
  std::string home() const { return tmp.file("home"); }
  std::string workspace() const { return tmp.file("ws"); }
  // Without a fake, the base URL points at an unused port so any request is refused. An empty key
  // leaves XAI_API_KEY unset.
  std::map<std::string, std::string> env(const FakeService* fake, const std::string& key = "test-key") const {
    std::map<std::string, std::string> vars = {{"HOME", home()}};
    if (fake)
      vars["XAI_BASE_URL"] = fake->baseUrl();
    else
      vars["XAI_BASE_URL"] = "http://127.0.0.1:" + std::to_string(test::FakeHttpServer::unusedPort());
    if (!key.empty()) vars["XAI_API_KEY"] = key;
    return vars;
  }
  // Runs the program in the test workspace, with input fed to it as piped standard input.
  ProgramResult run(const std::vector<std::string>& args, const std::map<std::string, std::string>& vars,
                    const std::string& input = "") {
    return test::runProgram(args, vars, workspace(), input);
  }
  // Keeps only chat requests, since the program may also call other paths on the same fake.
  std::vector<nlohmann::json> chatRequests(const FakeService& fake) const {
    std::vector<nlohmann::json> chats;
    for (const auto& request : fake.requests()) {
      if (request["path"] == test::kXaiChatPath) chats.push_back(request);
    }
    return chats;
  }
};

TEST_F(EndToEndTest, TextFormatRunsToolsOverSeveralTurnsAndLeavesTheFiles) {
  FakeService fake(tmp.path(), {{"routes", {chatRoute(fileTaskReplies())}}});
  const ProgramResult result = run({"--mode", "agent", "--task", "Make the notes"}, env(&fake));
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // The edit turned "beta" into "gamma", and the shell turn copied the edited file.
  EXPECT_EQ(tmp.read("ws/notes/a.txt"), "alpha gamma\n");
  EXPECT_EQ(tmp.read("ws/notes/copy.txt"), "alpha gamma\n");
  // Each turn's text is a paragraph of its own.
  EXPECT_EQ(result.out,
            "Turn 1 of the task. \n\nTurn 2 of the task. \n\nTurn 3 of the task. \n\nTurn 4 of the task. \n\n"
            "<thought>checking</thought>Finished.\n");

  // There are four tool turns plus the final answer. The last request's history ends with the
  // result of call_4, which carries the copied file's text.
  const auto chats = chatRequests(fake);
  ASSERT_EQ(chats.size(), 5u);
  EXPECT_EQ(chats[0]["headers"]["Authorization"], "Bearer test-key");
  const auto last = nlohmann::json::parse(chats[4]["body"].get<std::string>());
  const auto& messages = last["messages"];
  EXPECT_EQ(messages[0]["role"], "system");
  EXPECT_EQ(messages[1]["content"], "Make the notes");
  EXPECT_EQ(messages.back()["role"], "tool");
  EXPECT_EQ(messages.back()["tool_call_id"], "call_4");
  EXPECT_NE(messages.back()["content"].get<std::string>().find("alpha gamma"), std::string::npos);
}

TEST_F(EndToEndTest, ProgressLinesAndTheAnswerAreEscapedIntoAPipe) {
  // A model-chosen tool name and a model-chosen file name carry terminal escape sequences.
  const std::string evil = "\x1b]0;owned\x07x\x1b[2J";
  const std::vector<nlohmann::json> replies{
      streamReply(ChatStreamScript().toolCall(0, "call_1", "tool" + evil, "{}").usage(1, 1).done()),
      streamReply(ChatStreamScript()
                      .toolCall(0, "call_2", "read_file", nlohmann::json{{"path", "no" + evil}}.dump())
                      .usage(1, 1)
                      .done()),
      streamReply(ChatStreamScript().content("answer \x1b[31mred\x1b[0m").usage(1, 1).done())};
  FakeService fake(tmp.path(), {{"routes", {chatRoute(replies)}}});
  const ProgramResult result = run({"--mode", "agent", "--task", "go"}, env(&fake));
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // Standard error is a pipe here: its lines still carry no raw escape or bell.
  EXPECT_EQ(result.err.find('\x1b'), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find('\x07'), std::string::npos) << result.err;
  // Each raw escape or bell byte must show as its printable \x1b or \x07 spelling.
  EXPECT_NE(result.err.find("[Tool] tool\\x1b]0;owned\\x07x\\x1b[2J"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("no\\x1b]0;owned"), std::string::npos) << result.err;
  // The answer too: a later `cat` of what the pipe carried must not run them either.
  EXPECT_EQ(result.out, "answer \\x1b[31mred\\x1b[0m\n");
}

// Each output line must parse as one JSON event, and the run must end with a successful done
// event.
TEST_F(EndToEndTest, StreamJsonWritesOneEventPerLine) {
  FakeService fake(tmp.path(), {{"routes", {chatRoute(fileTaskReplies())}}});
  const ProgramResult result =
      run({"--mode", "agent", "--format", "stream-json", "--task", "Make the notes"}, env(&fake));
  ASSERT_EQ(result.exitCode, 0) << result.err;

  std::vector<nlohmann::json> events;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) events.push_back(nlohmann::json::parse(line));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (nlohmann::json{{"type", "done"}, {"success", true}}));

  std::vector<std::string> kinds;
  for (const auto& e : events) kinds.push_back(e["type"]);
  // Up to 8 bytes are held back in case a marker starts there: the tool start releases
  // them, and the turn's usage, which came after them, follows.
  const std::vector<std::string> firstTurn = {"content_delta", "content_delta", "usage", "tool_start",
                                              "tool_done"};
  ASSERT_GE(kinds.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(kinds.begin(), kinds.begin() + 5), firstTurn);
  EXPECT_EQ(events[0]["content"].get<std::string>() + events[1]["content"].get<std::string>(),
            "Turn 1 of the task. ");
  // A usage event carries only the type and the two token counts.
  EXPECT_EQ(events[2],
            (nlohmann::json{{"type", "usage"}, {"prompt_tokens", 100}, {"completion_tokens", 10}}));
  EXPECT_EQ(events[3]["name"], "write_file");
  EXPECT_EQ(events[3]["tool_call_id"], "call_1");
  EXPECT_EQ(events[3]["arguments"]["path"], "notes/a.txt");
  EXPECT_EQ(events[4]["success"], true);
  // The final turn's reasoning and answer.
  const auto thinking = std::find_if(events.begin(), events.end(),
                                     [](const nlohmann::json& e) { return e["type"] == "thinking_delta"; });
  ASSERT_NE(thinking, events.end());
  EXPECT_EQ((*thinking)["content"], "checking");
  EXPECT_EQ((*(thinking + 1))["type"], "thinking_done");
  std::string finalText;
  for (auto it = thinking + 2; it != events.end(); ++it) {
    if ((*it)["type"] == "content_delta") finalText += (*it)["content"].get<std::string>();
  }
  EXPECT_EQ(finalText, "Finished.");
  // The last turn's usage comes after the last of its text, just before "done".
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[events.size() - 3]["type"], "content_delta");
  EXPECT_EQ(events[events.size() - 2],
            (nlohmann::json{{"type", "usage"}, {"prompt_tokens", 200}, {"completion_tokens", 20}}));
  // Text tool lines do not reach stderr in this format.
  EXPECT_EQ(result.err.find("write_file"), std::string::npos);
}

// In json format the answer goes to stdout and a summary object closes stderr. The summary starts
// at the last "{\n". Its totals are 5 + 7 = 12 for one turn.
TEST_F(EndToEndTest, JsonSummaryAndResumedSessionAddToStoredTotals) {
  const auto oneAnswer = streamReply(ChatStreamScript().content("Hi").usage(5, 7).done());
  FakeService fake(tmp.path(), {{"routes", {chatRoute({oneAnswer})}}});

  ProgramResult first = run({"--format", "json", "-s", "work", "--task", "hello"}, env(&fake));
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(first.out, "Hi\n");
  const auto summaryStart = first.err.rfind("{\n");
  ASSERT_NE(summaryStart, std::string::npos) << first.err;
  EXPECT_EQ(nlohmann::json::parse(first.err.substr(summaryStart)), (nlohmann::json{{"success", true},
                                                                                   {"prompt_tokens", 5},
                                                                                   {"completion_tokens", 7},
                                                                                   {"total_tokens", 12},
                                                                                   {"session", "work"}}));

  // The same session name resumes the stored session, so the totals double to 10 and 14 and are
  // written back to the session file.
  ProgramResult second = run({"--format", "json", "-s", "work", "--task", "again"}, env(&fake));
  ASSERT_EQ(second.exitCode, 0) << second.err;
  const auto summary = nlohmann::json::parse(second.err.substr(second.err.rfind("{\n")));
  EXPECT_EQ(summary["prompt_tokens"], 10);
  EXPECT_EQ(summary["completion_tokens"], 14);

  const auto stored = nlohmann::json::parse(tmp.read("home/.reveruroz/sessions/work/session.json"));
  EXPECT_EQ(stored["total_prompt_tokens"], 10);
  // The second request continued the stored conversation.
  const auto chats = chatRequests(fake);
  ASSERT_EQ(chats.size(), 2u);
  const auto body = nlohmann::json::parse(chats[1]["body"].get<std::string>());
  std::vector<std::string> users;
  for (const auto& m : body["messages"]) {
    if (m["role"] == "user") users.push_back(m["content"]);
  }
  EXPECT_EQ(users, (std::vector<std::string>{"hello", "again"}));
}

TEST_F(EndToEndTest, TaskFromPipedInput) {
  FakeService fake(tmp.path(),
                   {{"routes", {chatRoute({streamReply(ChatStreamScript().content("ok").done())})}}});
  // Blank lines around piped input are trimmed and inner ones kept: "\nline a\n\nline b\n" is sent
  // as "line a\n\nline b".
  ProgramResult result = run({"--non-interactive"}, env(&fake), "\nline a\n\nline b\n");
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const auto chats = chatRequests(fake);
  ASSERT_EQ(chats.size(), 1u);
  const auto body = nlohmann::json::parse(chats[0]["body"].get<std::string>());
  EXPECT_EQ(body["messages"][1]["content"], "line a\n\nline b");

  // Input holding only line breaks counts as no task.
  ProgramResult empty = run({"--non-interactive"}, env(&fake), "\n\n");
  EXPECT_EQ(empty.exitCode, 1);
  EXPECT_NE(empty.err.find("Error: --non-interactive requires -t <task> or piped stdin"), std::string::npos);
}

TEST_F(EndToEndTest, FailuresExitWithOne) {
  FakeService fake(
      tmp.path(),
      {{"routes", {chatRoute({{{"status", 401}, {"body", {{"error", "Incorrect API key provided"}}}}})}}});
  // The 401's message must reach stderr along with its status, and the run exits with 1.
  ProgramResult badKey = run({"--task", "hi"}, env(&fake, "wrong"));
  EXPECT_EQ(badKey.exitCode, 1);
  EXPECT_NE(badKey.err.find("Error: HTTP 401"), std::string::npos) << badKey.err;
  EXPECT_NE(badKey.err.find("Incorrect API key"), std::string::npos) << badKey.err;

  // With no key and a refused base URL, the run must still fail with the no-key text.
  ProgramResult noKey = run({"--task", "hi"}, env(nullptr, ""));
  EXPECT_EQ(noKey.exitCode, 1);
  EXPECT_NE(noKey.err.find("No API key. Set XAI_API_KEY, run: quorvexai --set-api-key <key>, or: quorvexai "
                           "--set-platform-key <key>"),
            std::string::npos)
      << noKey.err;
}

// A run's turns read as written, one after the other: in text and in json format the
// answer after a tool call starts a paragraph of its own instead of running on.
TEST_F(EndToEndTest, TextOutputOfATwoTurnRun) {
  const std::vector<nlohmann::json> replies = {
      streamReply(ChatStreamScript()
                      .content("I'll write the file.")
                      .toolCall(0, "call_1", "write_file",
                                nlohmann::json{{"path", "hello.txt"}, {"content", "hi\n"}}.dump())
                      .usage(10, 2)
                      .done()),
      streamReply(ChatStreamScript().content("Done: hello.txt holds the greeting.").usage(12, 3).done())};
  // Text and json format must give the same stdout: the second turn's answer is set off by a blank
  // line.
  for (const std::string format : {"text", "json"}) {
    SCOPED_TRACE(format);
    std::filesystem::create_directories(tmp.file(format));
    // Each format gets its own fake directory, so the two runs keep their recorded requests apart.
    FakeService fake(tmp.file(format), {{"routes", {chatRoute(replies)}}});
    const ProgramResult result = run({"--mode", "agent", "--format", format, "--task", "greet"}, env(&fake));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "I'll write the file.\n\nDone: hello.txt holds the greeting.\n");
  }
}

// A failed run in stream-json ends with its reason, not only with "success": false.
TEST_F(EndToEndTest, StreamJsonFailureEndsWithItsReason) {
  FakeService fake(
      tmp.path(),
      {{"routes", {chatRoute({{{"status", 401}, {"body", {{"error", "Incorrect API key provided"}}}}})}}});
  const ProgramResult result = run({"--format", "stream-json", "--task", "hi"}, env(&fake, "wrong"));
  EXPECT_EQ(result.exitCode, 1);
  std::vector<nlohmann::json> events;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) events.push_back(nlohmann::json::parse(line));
  ASSERT_FALSE(events.empty()) << result.err;
  const nlohmann::json& done = events.back();
  EXPECT_EQ(done["type"], "done");
  EXPECT_EQ(done["success"], false);
  // The error must start with the HTTP status and also quote the service's message.
  const std::string error = done.value("error", "");
  EXPECT_EQ(error.rfind("HTTP 401", 0), 0u) << done;
  EXPECT_NE(error.find("Incorrect API key"), std::string::npos) << done;
}

// An xAI address whose model listing never ends: the start reads a few MiB of it, goes
// on with the built-in list and runs the chat.
TEST_F(EndToEndTest, AnEndlessModelListingDoesNotHoldUpTheRun) {
  // A 64 KiB chunk repeated a million times makes a listing of tens of gigabytes. The run must
  // give up after 4 MiB, finish within 20 s, and write no models cache.
  const nlohmann::json endless = {{"chunks", {"{\"id\":\"m\"}," + std::string(64 * 1024, ' ')}},
                                  {"repeat_chunks", 1000000}, {"content_type", "application/json"}};
  FakeService fake(tmp.path(),
                   {{"routes",
                     {{{"method", "GET"}, {"path", "/v1/models"}, {"replies", {endless}}},
                      {{"method", "GET"}, {"path", "/v1/language-models"}, {"replies", {endless}}},
                      chatRoute({streamReply(ChatStreamScript().content("hello back").done())})}}});
  const auto start = std::chrono::steady_clock::now();
  const ProgramResult result = run({"chat", "hello"}, env(&fake));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "hello back\n");
  EXPECT_NE(result.err.find("longer than 4 MiB"), std::string::npos) << result.err;
  EXPECT_FALSE(std::filesystem::exists(home() + "/.reveruroz/models-cache.json"));
}

TEST_F(EndToEndTest, OneShotCommands) {
  // In the table, 131072 tokens show as 128k and 81920 as 80k, that is divided by 1024.
  const nlohmann::json models = {
      {"data", {{{"id", "deze-test-reasoning"}, {"context_window", 131072}, {"max_output_tokens", 81920}}}}};
  FakeService fake(tmp.path(),
                   {{"routes",
                     {{{"method", "GET"}, {"path", "/v1/language-models"}, {"replies", {{{"body", models}}}}},
                      {{"method", "GET"}, {"path", "/v1/models"}, {"replies", {{{"body", models}}}}}}}});

  ProgramResult json = run({"--list-models-json"}, env(&fake));
  ASSERT_EQ(json.exitCode, 0) << json.err;
  const auto listed = nlohmann::json::parse(json.out);
  ASSERT_TRUE(listed.is_array());
  bool found = false;
  for (const auto& m : listed) found = found || m["id"] == "deze-test-reasoning";
  EXPECT_TRUE(found) << json.out;

  // The list now comes from the cache file: a table, and no further request.
  const auto requestsBefore = fake.requests().size();
  // The listing comes from the cache written by the first run, so no request is added.
  // --set-api-key is not acted on here: no config file appears.
  ProgramResult table = run({"--list-models", "--set-api-key", "ignored"}, env(&fake));
  ASSERT_EQ(table.exitCode, 0);
  EXPECT_EQ(table.out.rfind("Available models:\n\n", 0), 0u) << table.out;
  EXPECT_NE(table.out.find("deze-test-reasoning"), std::string::npos);
  EXPECT_NE(table.out.find("128k      80k         yes"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("\nDefault: deze-4.20-beta-0309-reasoning\n"), std::string::npos);
  EXPECT_EQ(fake.requests().size(), requestsBefore);
  EXPECT_FALSE(std::filesystem::exists(home() + "/.reveruroz/config.json"));

  // A stored key lands in config.json with owner-only read and write permissions.
  ProgramResult store = run({"--set-api-key", "sk-test"}, env(nullptr, ""));
  ASSERT_EQ(store.exitCode, 0) << store.err;
  EXPECT_EQ(store.out, "API key saved. You can now run quorvexai without setting XAI_API_KEY.\n");
  struct stat info {};
  ASSERT_EQ(::stat((home() + "/.reveruroz/config.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(nlohmann::json::parse(tmp.read("home/.reveruroz/config.json"))["api_key"], "sk-test");
}

TEST_F(EndToEndTest, ServePrintsItsBannerAndAnswers) {
  const int port = test::FakeHttpServer::unusedPort();
  HttpResponse answer;
  {
    test::BackgroundProgram server({"serve", "--host", "127.0.0.1", "--port", std::to_string(port)},
                                   env(nullptr, ""), workspace(), tmp.file("serve.out"));
    // Polls up to 200 times, 50 ms apart, with a 2 s timeout per request, until the server answers
    // with any status.
    for (int i = 0; i < 200 && answer.status == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      HttpRequest request;
      request.url = "http://127.0.0.1:" + std::to_string(port) + "/";
      request.timeoutSeconds = 2;
      answer = httpPerform(request);
    }
  }
  EXPECT_GT(answer.status, 0);
  // The banner file is read only after the BackgroundProgram block has closed.
  EXPECT_NE(tmp.read("serve.out").find("running at http://localhost:" + std::to_string(port)),
            std::string::npos)
      << tmp.read("serve.out");
}

// The start note of a server whose saved settings hold a model: it says whether the
// saved model took the place of one given with --model or of the default.
TEST_F(EndToEndTest, ServesStartNoteTellsAGivenModelFromTheDefault) {
  tmp.write("home/.reveruroz/settings.json", R"({"model":"saved-model"})");
  ASSERT_EQ(::chmod(tmp.file("home/.reveruroz").c_str(), 0700), 0);
  struct Case {
    std::vector<std::string> extra;  // options after the serving ones
    std::string note;
  };
  // The note names what the saved model replaced: the built-in default, or the model given with
  // --model.
  const Case cases[] = {
      {{}, "in use: model \"saved-model\" (in place of the default \"" + std::string(kDefaultModel) + "\")"},
      {{"--model", "cli-model"},
       "in use: model \"saved-model\" (in place of the command line's \"cli-model\")"},
  };
  for (const Case& c : cases) {
    const int port = test::FakeHttpServer::unusedPort();
    std::vector<std::string> args = {"serve", "--host", "127.0.0.1", "--port", std::to_string(port)};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    std::filesystem::remove(tmp.file("serve.out"));
    std::string output;
    {
      test::BackgroundProgram server(args, env(nullptr, ""), workspace(), tmp.file("serve.out"));
      // Polls the output file for up to 20 s until the banner appears.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (output.find("running at") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        output = tmp.read("serve.out");
      }
    }
    ASSERT_NE(output.find("running at"), std::string::npos) << "no banner within 20 s: " << output;
    EXPECT_NE(output.find("Saved settings (settings.json) " + c.note + "\n"), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace deze
