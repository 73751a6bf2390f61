/*
 * Tests the tool authoring routes. /api/tools/generate asks a fake chat server for a tool object,
 * writes a .py and a .json file and registers custom_<name>. /api/tools lists tools,
 * /api/tools/mock asks the model for sample input, and DELETE /api/tools/<name> removes custom
 * tools. Each test first scripts the fake server's streamed reply with modelAnswers or
 * modelWrites, then posts. It checks the reply, the files under .reveruroz/custom_tools, the
 * listing and the request the fake server recorded. The cases cover streams cut into small pieces,
 * dropped reasoning, failures that register nothing, failed writes, reloading after a restart,
 * wrongly shaped bodies and deletion.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "routes/ToolAuthoring.h"
#include "routes/ToolRoutesFixture.h"
#include "support/FakeXaiChat.h"

namespace deze {
namespace {

using nlohmann::json;
using test::ChatStreamScript;

// This is the model the routes send when the request names none, and it is compared with the
// "model" of the recorded request.
constexpr const char* kDefaultToolModel = "deze-4.20-beta-0309-non-reasoning";

class ToolRoutes : public test::ToolRoutesTest {
 protected:
  // The model answers every chat with `script`, cut into pieces of `pieceSize` bytes.
  void modelAnswers(const ChatStreamScript& script, std::size_t pieceSize = 0) {
    // Small piece sizes (3, 4, 5) split the stream inside JSON tokens and inside multi-byte UTF-8
    // characters.
    test::serveChatStream(xai, test::kXaiChatPath, script, {.pieceSize = pieceSize});
  }
  // A generation reply with `tool` as the object the model wrote.
  void modelWrites(const json& tool) { modelAnswers(ChatStreamScript().content(tool.dump()).done()); }

  json listed() const { return get("/api/tools").json(); }
  // The returned pointer points into `list` and is valid only while that list lives. It is nullptr
  // when no entry has the name.
  static const json* entryOf(const json& list, const std::string& name) {
    for (const auto& entry : list)
      if (entry["name"] == name) return &entry;
    return nullptr;
  }
};

TEST_F(ToolRoutes, GenerateWritesBothFilesRegistersAndSendsOnePlainRequest) {
  // The non-ASCII characters check that multi-byte text survives the 3-byte pieces unchanged.
  const std::string script =
      "import json, sys\n# Température en °C: 20 €\nprint(json.dumps({\"result\": 1}))";
  const json tool = {{"parameters", {{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}}},
                     {"description", "Gets the weather – fast"},
                     {"script", script}};
  const std::string object = tool.dump();
  // Prose around the object, the object split over two text pieces, and the stream cut
  // into pieces of 3 bytes (so inside the multi-byte characters as well).
  const std::size_t half = object.find("Temp");
  // The split at "Temp" puts the cut inside a JSON string. The prose before the first brace and
  // after the object must be dropped.
  modelAnswers(ChatStreamScript()
                   .content("Here is your tool:\n")
                   .content(object.substr(0, half))
                   .content(object.substr(half) + "\nEnjoy!")
                   .done(),
               3);
  start();

  // This timestamp bounds created_at from below.
  const auto before = std::chrono::system_clock::now();
  const auto answer = post("/api/tools/generate", json{{"description", "Fetch Weather Data!"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The name comes from the description: "Fetch Weather Data!" becomes fetch_weather_data, with
  // "custom_" in front.
  const std::string name = "custom_fetch_weather_data";
  const std::string scriptPath = toolFile(name + ".py");
  // The reply carries the model's description, not the one in the request.
  EXPECT_EQ(answer.json(), (json{{"name", name},
                                 {"description", "Gets the weather – fast"},
                                 {"parameters", tool["parameters"]},
                                 {"script", script},
                                 {"script_path", scriptPath}}));

  // The script exactly as written, the description file with its five members.
  EXPECT_EQ(tmp.read(".reveruroz/custom_tools/" + name + ".py"), script);
  const std::string descriptionText = tmp.read(".reveruroz/custom_tools/" + name + ".json");
  const json description = json::parse(descriptionText);
  // Re-dumping the parsed file with indent 2 gives the same text, so the file was written with
  // two-space indentation.
  EXPECT_EQ(descriptionText, description.dump(2));
  EXPECT_EQ(description["name"], name);
  EXPECT_EQ(description["description"], "Gets the weather – fast");
  EXPECT_EQ(description["parameters"], tool["parameters"]);
  EXPECT_EQ(description["script_path"], scriptPath);
  // created_at counts seconds since the epoch and must fall within 60 seconds after `before`.
  const auto createdAt = description["created_at"].get<std::int64_t>();
  const auto beforeSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  EXPECT_GE(createdAt, beforeSeconds);
  EXPECT_LE(createdAt, beforeSeconds + 60);

  // Listed last, as the only custom tool; every entry is enabled.
  const json list = listed();
  // At least one built-in tool comes before the custom one.
  ASSERT_GT(list.size(), 1u);
  EXPECT_EQ(list.back(), (json{{"name", name},
                               {"description", "Gets the weather – fast"},
                               {"parameters", tool["parameters"]},
                               {"is_custom", true},
                               {"enabled", true}}));
  // Every entry before the last is a built-in, and all are enabled.
  for (std::size_t i = 0; i + 1 < list.size(); ++i) {
    EXPECT_FALSE(list[i]["is_custom"].get<bool>()) << list[i]["name"];
    EXPECT_TRUE(list[i]["enabled"].get<bool>());
  }

  // One streamed request: the default model, the token limit, one user message, no tools.
  const auto requests = xai.requestsTo(test::kXaiChatPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer test-key");
  const json sent = requests[0].json();
  EXPECT_EQ(sent["model"], kDefaultToolModel);
  EXPECT_EQ(sent["max_tokens"], 65536);
  EXPECT_EQ(sent["stream"], true);
  // The prompt uses the derived name together with the request's original description.
  EXPECT_EQ(
      sent["messages"],
      (json::array({{{"role", "user"}, {"content", toolGenerationPrompt(name, "Fetch Weather Data!")}}})));
  EXPECT_FALSE(sent.contains("tools"));
  EXPECT_FALSE(sent.contains("tool_choice"));
}

// The reasoning holds braces of its own. If it were searched along with the content, the cut would
// start at its '{' and the parse would fail.
TEST_F(ToolRoutes, ReasoningIsDroppedBeforeTheReplyIsCut) {
  modelAnswers(ChatStreamScript()
                   .reasoning("The user wants {a tool}; maybe a dict like {\"x\": 1")
                   .content("Answer: {\"script\": \"print(1)\"} -- that is all")
                   .done(),
               5);
  start();
  // The name "think" is given without the prefix and becomes custom_think.
  const auto answer = post("/api/tools/generate", json{{"description", "d"}, {"name", "think"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json()["script"], "print(1)");
  EXPECT_EQ(tmp.read(".reveruroz/custom_tools/custom_think.py"), "print(1)");
}

TEST_F(ToolRoutes, GenerateFailuresRegisterNothing) {
  struct Case {
    const char* what;
    std::string body;
    std::function<void(test::FakeXaiServer&)> model;  // empty: no request expected
    std::string key = "test-key";
    int status;
    json expected;
  };
  const auto scripted = [](ChatStreamScript script) {
    return [script](test::FakeXaiServer& xai) { test::serveChatStream(xai, test::kXaiChatPath, script); };
  };
  const std::string noJson = "I can't \"do\" that.\nSorry";
  // The name of 58 bytes plus "custom_" (7 bytes) makes 65, one more than the limit. The no-brace
  // case shows that reasoning comes back in "raw" wrapped in <thought> tags ahead of the content.
  const Case cases[] = {
      {"not JSON", "{oops", {}, "test-key", 400, {{"error", "invalid JSON"}}},
      {"no description", R"({"name":"custom_x"})", {}, "test-key", 400, {{"error", "description required"}}},
      {"empty description",
       R"({"description":""})",
       {},
       "test-key",
       400,
       {{"error", "description required"}}},
      {"name too long",
       json{{"description", "d"}, {"name", std::string(58, 'n')}}.dump(),
       {},
       "test-key",
       400,
       {{"error", "tool name too long (at most 64 bytes)"}}},
      {"no key", R"({"description":"d","name":"x"})", {}, "", 500, {{"error", "no API key configured"}}},
      {"401 with a JSON body",
       R"({"description":"d","name":"x"})",
       [](test::FakeXaiServer& xai) {
         // The message from the error body is carried into the answer, marked with error_kind
         // "refused".
         xai.on("POST", test::kXaiChatPath, test::chatErrorReply(401, "Incorrect API key provided"));
       },
       "test-key",
       500,
       {{"error", "LLM generation failed: HTTP 401: Incorrect API key provided"}, {"error_kind", "refused"}}},
      {"empty reply",
       R"({"description":"d","name":"x"})",
       scripted(ChatStreamScript().done()),
       "test-key",
       500,
       {{"error", "LLM generation failed"}}},
      {"no brace, reasoning kept in raw",
       R"({"description":"d","name":"x"})",
       scripted(ChatStreamScript().reasoning("hmm {").content(noJson).done()),
       "test-key",
       500,
       {{"error", "Failed to parse LLM response as JSON"}, {"raw", "<thought>hmm {</thought>" + noJson}}},
      {"no script",
       R"({"description":"d","name":"x"})",
       scripted(ChatStreamScript().content(R"({"description":"x","parameters":{}})").done()),
       "test-key",
       500,
       {{"error", "LLM did not generate a script"}}},
      {"script not text",
       R"({"description":"d","name":"x"})",
       scripted(ChatStreamScript().content(R"j({"script":["print(1)"]})j").done()),
       "test-key",
       500,
       {{"error", "LLM did not generate a script"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Requests are cleared per case so that the count below covers only this case.
    xai.clearRequests();
    if (c.model) c.model(xai);
    // Each case starts a new server with its own key, where an empty key means none is configured.
    start({}, c.key);
    const auto answer = postRaw("/api/tools/generate", c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.json(), c.expected) << answer.body;
    // A request reaches the model only in the cases that script it. Earlier checks fail with no
    // call.
    EXPECT_EQ(xai.requestsTo(test::kXaiChatPath).size(), c.model ? 1u : 0u);
    EXPECT_FALSE(ToolRegistry::isCustomTool("custom_x"));
    EXPECT_TRUE(toolFolderEntries().empty());
  }
}

// The model always writes a valid script here, so only the file system can fail.
TEST_F(ToolRoutes, AFailedFileWriteAnswers500AndRegistersNothing) {
  modelWrites({{"script", "print(1)"}});
  start();
  struct Case {
    const char* what;
    std::string blocked;  // made a folder, so that the file cannot be written
    std::string error;
  };
  const Case cases[] = {
      {"description file", "custom_blocked.json", "could not write custom_blocked.json"},
      {"script file", "custom_blocked.py", "could not write custom_blocked.py"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The folder is emptied so that only this case's blocked path exists.
    std::filesystem::remove_all(customToolsDirectory());
    std::filesystem::create_directories(toolFile(c.blocked));
    const auto answer = post("/api/tools/generate", json{{"description", "d"}, {"name", "blocked"}});
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.json(), (json{{"error", c.error}}));
    EXPECT_FALSE(ToolRegistry::isCustomTool("custom_blocked"));
    // The failed tool is neither registered nor listed.
    EXPECT_EQ(entryOf(listed(), "custom_blocked"), nullptr);
  }

  // A tool folder that cannot be made is a failure too.
  std::filesystem::remove_all(customToolsDirectory());
  // A file where the tool folder belongs makes creating that folder fail.
  tmp.write(".reveruroz/custom_tools", "a file in the way");
  const auto answer = post("/api/tools/generate", json{{"description", "d"}, {"name", "blocked"}});
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.json(), (json{{"error", "could not create the custom tool folder"}}));
  EXPECT_FALSE(ToolRegistry::isCustomTool("custom_blocked"));
}

TEST_F(ToolRoutes, GeneratedToolsComeBackAfterARestartInTheirLatestForm) {
  start();
  // Without a description the request's stands; parameters that are not an object are
  // replaced by an empty one before anything is written.
  modelWrites({{"script", "print('a')"}, {"parameters", json::array({"x"})}});
  // The model gives no description and an array for parameters, so the request's description
  // stands and the parameters become {}.
  ASSERT_EQ(post("/api/tools/generate", json{{"description", "first tool"}, {"name", "a"}}).status, 200);
  // A description that is not text (7) is ignored, and text parameters become {}.
  modelWrites({{"script", "print('b')"}, {"parameters", "text"}, {"description", 7}});
  const auto second = post("/api/tools/generate", json{{"description", "second tool"}, {"name", "b"}});
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(second.json()["parameters"], json::object());
  EXPECT_EQ(second.json()["description"], "second tool");
  // Generating "a" again replaces both files and moves it to the end.
  modelWrites({{"script", "print('a2')"}, {"description", "first, again"}});
  // A name that already carries "custom_" is not prefixed again, so this replaces custom_a.
  ASSERT_EQ(post("/api/tools/generate", json{{"description", "x"}, {"name", "custom_a"}}).status, 200);

  // The custom entries are kept in listing order.
  const auto customTail = [this] {
    json tail = json::array();
    for (const auto& entry : listed())
      if (entry["is_custom"].get<bool>()) tail.push_back(entry);
    return tail;
  };
  // custom_b comes first, because generating custom_a again moved it to the end.
  const json expected = json::array({{{"name", "custom_b"},
                                      {"description", "second tool"},
                                      {"parameters", json::object()},
                                      {"is_custom", true},
                                      {"enabled", true}},
                                     {{"name", "custom_a"},
                                      {"description", "first, again"},
                                      {"parameters", json::object()},
                                      {"is_custom", true},
                                      {"enabled", true}}});
  EXPECT_EQ(customTail(), expected);
  EXPECT_EQ(tmp.read(".reveruroz/custom_tools/custom_a.py"), "print('a2')");
  EXPECT_EQ(json::parse(tmp.read(".reveruroz/custom_tools/custom_b.json"))["parameters"], json::object());

  // A new server loads both from their files.
  server.reset();
  // The in-memory registry is emptied, so the new server can only learn the tools from their
  // files.
  forgetCustomTools();
  start();
  json reloaded = customTail();
  // The names are sorted in descending order to match `expected`, since the order of tools loaded
  // from files is not checked.
  std::sort(reloaded.begin(), reloaded.end(),
            [](const json& l, const json& r) { return l["name"] > r["name"]; });
  EXPECT_EQ(reloaded, expected);
}

TEST_F(ToolRoutes, MockPassesJsonThroughAndReportsWhatFailed) {
  start();
  const json parameters = {{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}};
  const json request = {{"name", "custom_w"}, {"description", "weather"}, {"parameters", parameters}};

  // The reasoning's braces are ignored. The object inside the prose comes back re-dumped compactly
  // as the raw body.
  modelAnswers(ChatStreamScript()
                   .reasoning("{not this}")
                   .content("Here you go:\n{\n  \"city\": \"Paris\",\n  \"days\": 3\n}\nThanks")
                   .done(),
               4);
  auto answer = post("/api/tools/mock", request);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"city":"Paris","days":3})");
  const auto requests = xai.requestsTo(test::kXaiChatPath);
  ASSERT_EQ(requests.size(), 1u);
  const json sent = requests[0].json();
  EXPECT_EQ(sent["model"], kDefaultToolModel);
  EXPECT_EQ(sent["max_tokens"], 65536);
  // The schema in the prompt is the parameters' compact dump.
  EXPECT_EQ(sent["messages"],
            (json::array({{{"role", "user"},
                           {"content", mockInputPrompt("custom_w", "weather", parameters.dump())}}})));
  EXPECT_FALSE(sent.contains("tools"));

  // A reply that is not JSON comes back escaped, whole, with the error.
  const std::string prose = "I would say \"Paris\"\nand\t3 days \\ ok";
  // The quotes, newline, tab and backslash check that "raw" carries the reply unchanged through
  // JSON escaping.
  modelAnswers(ChatStreamScript().content(prose).done());
  // The request's "model" overrides the default. A request with no parameters puts an empty schema
  // in the prompt.
  answer = post("/api/tools/mock", json{{"name", "custom_w"}, {"model", "other-model"}});
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.json(), (json{{"error", "failed to parse mock data"}, {"raw", prose}}));
  EXPECT_EQ(xai.requestsTo(test::kXaiChatPath).back().json()["model"], "other-model");
  EXPECT_NE(xai.requestsTo(test::kXaiChatPath)
                .back()
                .json()["messages"][0]["content"]
                .get<std::string>()
                .find("\nParameter schema: {}\n"),
            std::string::npos);

  // An error answer names the client's message.
  xai.on("POST", test::kXaiChatPath, test::chatErrorReply(401, "bad key"));
  // A failed model call still answers 200 for mock, with an empty "raw".
  answer = post("/api/tools/mock", request);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.json(),
            (json{{"error", "LLM generation failed: HTTP 401: bad key"}, {"error_kind", "refused"}, {"raw", ""}}));

  EXPECT_EQ(postRaw("/api/tools/mock", "not json").json(), (json{{"error", "invalid JSON"}}));
  // Without a key the mock route answers 500 with its own wording, unlike generate.
  start({}, "");
  answer = post("/api/tools/mock", request);
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.json(), (json{{"error", "no API key"}}));
}

TEST_F(ToolRoutes, RequestsOfTheWrongShapeFailWithoutABody) {
  start();
  // These bodies parse as JSON but have the wrong shape: an array, a number as description, a
  // number as name.
  const char* bodies[] = {R"([1,2])", R"({"description": 5})", R"({"description":"d","name":3})"};
  for (const char* body : bodies) {
    const auto answer = postRaw("/api/tools/generate", body);
    EXPECT_EQ(answer.status, 500) << body;
    EXPECT_EQ(answer.body, "") << body;
  }
  EXPECT_EQ(postRaw("/api/tools/mock", R"({"name": false})").status, 500);
  EXPECT_EQ(postRaw("/api/tools/test", R"("custom_x")").status, 500);
}

TEST_F(ToolRoutes, DeleteRemovesOnlyCustomTools) {
  modelWrites({{"script", "print(1)"}});
  start();
  ASSERT_EQ(post("/api/tools/generate", json{{"description", "d"}, {"name", "gone"}}).status, 200);
  ASSERT_TRUE(ToolRegistry::isCustomTool("custom_gone"));
  ASSERT_EQ(toolFolderEntries(), (std::set<std::string>{"custom_gone.json", "custom_gone.py"}));

  const json refused = {{"error", "cannot delete built-in tool"}};
  // The paths are a built-in, an unknown custom name, a name with the suffix and an encoded space.
  // All get the same refusal.
  for (const char* path : {"/api/tools/read_file", "/api/tools/custom_unknown", "/api/tools/custom_gone.py",
                           "/api/tools/custom%20gone"}) {
    const auto answer = del(path);
    EXPECT_EQ(answer.status, 400) << path;
    EXPECT_EQ(answer.json(), refused) << path;
  }
  // value() defaults to true, so this passes only if read_file is listed with is_custom false.
  EXPECT_EQ(entryOf(listed(), "read_file")->value("is_custom", true), false);

  auto answer = del("/api/tools/custom_gone");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"ok":true})");
  EXPECT_FALSE(ToolRegistry::isCustomTool("custom_gone"));
  EXPECT_EQ(entryOf(listed(), "custom_gone"), nullptr);
  // Both the script and the description file are removed.
  EXPECT_TRUE(toolFolderEntries().empty());

  // A second delete of the same name is refused like any name that is not a custom tool.
  answer = del("/api/tools/custom_gone");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.json(), refused);
}

}  // namespace
}  // namespace deze
