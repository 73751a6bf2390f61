/*
 * Tests ModelRegistry, a catalogue of models kept across calls: a built-in list that fetchFromApi
 * can replace with models read from two listings of a fake xAI service or from a cache file in the
 * home directory. Each test gets its home in a temporary directory, points XAI_BASE_URL at the
 * fake server and resets the registry before and after, since otherwise one test's list would stay
 * for the next. The tests cover the listing shapes read, how the two lists are joined, answers
 * that yield no list, cache age, redirects, and listings that never end or nest without end.
 */
#include "agent/ModelRegistry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/EndlessAnswers.h"
#include "support/FakeXaiChat.h"
#include "support/FakeXaiServer.h"
#include "support/IsolatedHome.h"
#include "support/TempDir.h"

namespace deze {
namespace {

// The ids of the catalogue in its order.
std::vector<std::string> catalogueIds() {
  std::vector<std::string> ids;
  for (const ModelConfig& model : ModelRegistry::listAll()) ids.push_back(model.id);
  return ids;
}

using nlohmann::json;
using test::FakeReply;
using test::FakeXaiServer;
using test::ModelListShape;

// Every test gets its own home, a fake xAI service and a catalogue not yet filled.
class ModelRegistryTest : public test::TempDirTest {
 protected:
  // resetForTesting drops whatever an earlier test filled in; XAI_BASE_URL makes fetchFromApi ask
  // the fake server.
  void SetUp() override {
    env.set("XAI_BASE_URL", server.baseUrl());
    ModelRegistry::resetForTesting();
  }
  // Reset again so no list is left for the next test in this process.
  void TearDown() override { ModelRegistry::resetForTesting(); }

  std::string cacheFile() const { return tmp.file(".reveruroz/models-cache.json"); }

  // Sets the file's access and modification times ageSeconds into the past; the tests treat an age
  // of 24 hours as fresh and 26 hours as stale.
  void writeCache(const json& content, std::time_t ageSeconds) {
    tmp.write(".reveruroz/models-cache.json", content.dump(2));
    const std::time_t stamp = std::time(nullptr) - ageSeconds;
    utimbuf times{stamp, stamp};
    ASSERT_EQ(::utime(cacheFile().c_str(), &times), 0);
  }

  // The first answer serves the model listing, the second the language-model listing, both with
  // status 200.
  void serveLists(const json& models, const json& languageModels) {
    test::serveModelLists(server, FakeReply::json(200, models), FakeReply::json(200, languageModels));
  }

  FakeXaiServer server;
  // Built after server and from tmp's path, so the cache file lands inside the temporary
  // directory.
  test::IsolatedHome env{tmp.path()};
};

// The id is printed beside each mismatch, so a failure inside a loop names its model.
void expectModel(const ModelConfig& model, const std::string& id, std::uint64_t context, std::uint64_t output,
                 bool reasoning) {
  EXPECT_EQ(model.id, id);
  EXPECT_EQ(model.contextWindow, context) << id;
  EXPECT_EQ(model.maxOutputTokens, output) << id;
  EXPECT_EQ(model.reasoning, reasoning) << id;
}

// The built-in catalogue in order, as id, context window, output tokens and reasoning: the
// reasoning ones get 81920 output tokens, the others 65536.
const std::vector<ModelConfig> kBuiltIn = {
    {"deze-4.20-multi-agent-beta-0309", 131072, 81920, true},
    {"deze-4.20-beta-0309-reasoning", 131072, 81920, true},
    {"deze-4.20-beta-0309-non-reasoning", 131072, 65536, false},
    {"deze-4.20-multi-agent-experimental-beta-0304", 131072, 81920, true},
    {"deze-4-fast-reasoning", 131072, 81920, true},
    {"deze-4-fast-non-reasoning", 131072, 65536, false},
    {"deze-4-1-fast-reasoning", 131072, 81920, true},
    {"deze-4-1-fast-non-reasoning", 131072, 65536, false},
    {"deze-4-0709", 131072, 65536, false},
};

// An unknown id is made up, not refused: 131072 tokens of context, and as the cases show it counts
// as reasoning, with 81920 output tokens, only when it has a lowercase reasoning that is not
// non-reasoning.
TEST_F(ModelRegistryTest, BuiltInListAndMadeUpEntries) {
  const auto& all = ModelRegistry::listAll();
  ASSERT_EQ(all.size(), kBuiltIn.size());
  for (std::size_t i = 0; i < kBuiltIn.size(); ++i) {
    const auto& row = kBuiltIn[i];
    expectModel(all[i], row.id, row.contextWindow, row.maxOutputTokens, row.reasoning);
    expectModel(ModelRegistry::get(row.id), row.id, row.contextWindow, row.maxOutputTokens, row.reasoning);
  }
  EXPECT_EQ(catalogueIds().front(), "deze-4.20-multi-agent-beta-0309");

  const std::vector<std::pair<std::string, bool>> unknown = {
      {"future-reasoning-model", true},
      {"future-non-reasoning-model", false},
      {"plain-model", false},
      {"DEZE-4-FAST-REASONING", false},  // the reasoning rule compares case-sensitively
  };
  for (const auto& [id, reasoning] : unknown) {
    expectModel(ModelRegistry::get(id), id, 131072, reasoning ? 81920 : 65536, reasoning);
  }
}

TEST_F(ModelRegistryTest, ReadsEveryListShapeAndWritesTheCache) {
  const std::vector<json> models = {
      {{"id", "deze-4-fast-non-reasoning"}},
      {{"id", "big-reasoning"},
       {"context_window", 262144},
       {"max_tokens", 1000},
       {"max_output_tokens", 2000}},
      {{"id", "lister"}, {"reasoning", true}, {"max_tokens", 4096}},
      {{"id", ""}},
  };
  // The three listing shapes modelListBody builds; the cache file is removed first so the answer,
  // not the cache, fills the list.
  for (const auto shape : {ModelListShape::Data, ModelListShape::Models, ModelListShape::BareArray}) {
    ModelRegistry::resetForTesting();
    std::remove(cacheFile().c_str());
    serveLists(test::modelListBody(models, shape), json::object());
    ModelRegistry::fetchFromApi("user-key");

    const auto& all = ModelRegistry::listAll();
    // The element with an empty id is dropped, so three of the four remain.
    ASSERT_EQ(all.size(), 3u) << static_cast<int>(shape);
    expectModel(all[0], "deze-4-fast-non-reasoning", 131072, 65536, false);
    // max_output_tokens wins over max_tokens (2000, not 1000), and an id with reasoning in it
    // counts as reasoning without a flag.
    expectModel(all[1], "big-reasoning", 262144, 2000, true);
    expectModel(all[2], "lister", 131072, 4096, true);
    // Built-in ids missing from the lists keep their built-in values.
    expectModel(ModelRegistry::get("deze-4-0709"), "deze-4-0709", 131072, 65536, false);
  }

  // The key given to fetchFromApi is sent as a bearer token.
  const auto requests = server.requestsTo(test::kXaiModelsPath);
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().header("Authorization"), "Bearer user-key");

  // The cache keeps the output limit under max_tokens, while listModelsJson names it
  // max_output_tokens.
  const json cache = json::parse(tmp.read(".reveruroz/models-cache.json"));
  EXPECT_EQ(
      cache[1],
      json({{"context_window", 262144}, {"id", "big-reasoning"}, {"max_tokens", 2000}, {"reasoning", true}}));
  // The cache is written without a final line feed.
  EXPECT_NE(tmp.read(".reveruroz/models-cache.json").back(), '\n');
  const json listed = json::parse(ModelRegistry::listModelsJson());
  EXPECT_EQ(listed[1], json({{"context_window", 262144},
                             {"id", "big-reasoning"},
                             {"max_output_tokens", 2000},
                             {"reasoning", true}}));
}

// The model listing comes first; an id repeated in the language-model listing keeps its first
// entry, so a keeps 10 output tokens, not 99.
TEST_F(ModelRegistryTest, BothListsJoinedFirstOccurrenceWins) {
  serveLists(test::modelListBody({{{"id", "a"}, {"max_tokens", 10}}, {{"id", "b"}}}, ModelListShape::Data),
             test::modelListBody({{{"id", "a"}, {"max_tokens", 99}}, {{"id", "c"}}}, ModelListShape::Models));
  ModelRegistry::fetchFromApi("k");
  EXPECT_EQ(catalogueIds(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ModelRegistry::get("a").maxOutputTokens, 10u);
}

TEST_F(ModelRegistryTest, UnreadableAnswersLeaveTheBuiltInList) {
  // Pairs of answers from which neither listing yields a model: the built-in list stays and no
  // cache file is written.
  const std::vector<std::pair<FakeReply, FakeReply>> answers = {
      {FakeReply::json(200, {{"data", {{"id", "x"}}}}), FakeReply::json(200, {{"data", {{"id", "y"}}}})},
      {FakeReply::text(200, "not json"), FakeReply::json(500, {{"error", "down"}})},
      {FakeReply::json(200, json::array({1, 2})), FakeReply::json(200, json::object())},
  };
  for (const auto& [models, languageModels] : answers) {
    ModelRegistry::resetForTesting();
    test::serveModelLists(server, models, languageModels);
    ModelRegistry::fetchFromApi("k");
    EXPECT_EQ(ModelRegistry::listAll().size(), kBuiltIn.size());
  }
  struct stat info {};
  EXPECT_NE(::stat(cacheFile().c_str(), &info), 0) << "nothing is cached";

  // A broken element ends the list; what came before it stays.
  ModelRegistry::resetForTesting();
  // The element whose id is a number ends the reading, so lost, after it, is dropped as well.
  serveLists(json::array({{{"id", "kept"}}, {{"id", 5}}, {{"id", "lost"}}}), json::object());
  ModelRegistry::fetchFromApi("k");
  EXPECT_EQ(catalogueIds(), (std::vector<std::string>{"kept"}));

  // So does a token count that does not fit (negative, fractional, beyond 64 bits),
  // which would otherwise wrap or be converted with undefined behaviour.
  for (const json& badCount : {json(-1), json(1e30), json(2.5)}) {
    for (const char* key : {"context_window", "max_tokens", "max_output_tokens"}) {
      ModelRegistry::resetForTesting();
      std::remove(cacheFile().c_str());  // the list must come from the answer, not from the cache
      // 1.0e3 is a whole number written as a float and is taken as 1000, unlike 2.5 or -1.
      serveLists(json::array({{{"id", "kept"}, {"max_tokens", 1.0e3}}, {{"id", "lost"}, {key, badCount}}}),
                 json::object());
      ModelRegistry::fetchFromApi("k");
      ASSERT_EQ(catalogueIds(), (std::vector<std::string>{"kept"})) << key << " " << badCount;
      EXPECT_EQ(ModelRegistry::listAll()[0].maxOutputTokens, 1000u);
    }
  }
}

// A cache 24 hours old is used without any request; fields it lacks take the made-up values of an
// id without reasoning: 131072 and 65536.
TEST_F(ModelRegistryTest, FreshCacheIsUsedWithoutAnyRequest) {
  writeCache(
      json::array({{{"id", "cached-model"}, {"context_window", 5}, {"max_tokens", 6}, {"reasoning", true}},
                   {{"id", "defaults"}}}),
      24 * 3600);
  serveLists(test::modelListBody({{{"id", "fetched"}}}, ModelListShape::Data), json::object());
  ModelRegistry::fetchFromApi("k");
  EXPECT_EQ(server.requestCount(), 0u);
  ASSERT_EQ(ModelRegistry::listAll().size(), 2u);
  expectModel(ModelRegistry::listAll()[0], "cached-model", 5, 6, true);
  expectModel(ModelRegistry::listAll()[1], "defaults", 131072, 65536, false);

  // A second call in the same process does nothing, cache or not.
  std::remove(cacheFile().c_str());
  ModelRegistry::fetchFromApi("k");
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_EQ(ModelRegistry::listAll().size(), 2u);
}

// A cache 26 hours old, or a fresh one with an empty array, is not used: each listing is asked for
// once and the cache is rewritten with the answer.
TEST_F(ModelRegistryTest, StaleOrEmptyCacheIsRefetched) {
  serveLists(test::modelListBody({{{"id", "fetched"}}}, ModelListShape::Data), json::object());
  const std::vector<std::pair<json, std::time_t>> caches = {
      {json::array({{{"id", "old-model"}}}), 26 * 3600},
      {json::array(), 60},
  };
  for (const auto& [content, age] : caches) {
    ModelRegistry::resetForTesting();
    server.clearRequests();
    writeCache(content, age);
    ModelRegistry::fetchFromApi("k");
    EXPECT_EQ(server.requestsTo(test::kXaiModelsPath).size(), 1u);
    EXPECT_EQ(server.requestsTo(test::kXaiLanguageModelsPath).size(), 1u);
    EXPECT_EQ(catalogueIds(), (std::vector<std::string>{"fetched"}));
    EXPECT_EQ(json::parse(tmp.read(".reveruroz/models-cache.json"))[0]["id"], "fetched");
  }
}

// Without a key nothing is asked for, nothing is cached and the built-in list stays.
TEST_F(ModelRegistryTest, NoKeyAndNoFreshCacheKeepsTheBuiltInList) {
  serveLists(test::modelListBody({{{"id", "fetched"}}}, ModelListShape::Data), json::object());
  ModelRegistry::fetchFromApi("");
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_EQ(ModelRegistry::listAll().size(), kBuiltIn.size());
  struct stat info {};
  EXPECT_NE(::stat(cacheFile().c_str(), &info), 0);
}

// The model listing moves to another path over http and is followed; the language-model listing
// moves to https on the same port and adds nothing, so only moved is listed.
TEST_F(ModelRegistryTest, RedirectsAreFollowedOnlyWithinTheScheme) {
  server.on("GET", test::kXaiModelsPath, FakeReply::redirect(server.baseUrl() + "/moved/models"));
  server.on("GET", "/moved/models",
            FakeReply::json(200, test::modelListBody({{{"id", "moved"}}}, ModelListShape::Data)));
  server.on("GET", test::kXaiLanguageModelsPath,
            FakeReply::redirect("https://127.0.0.1:" + std::to_string(server.port()) + "/moved/models"));
  ModelRegistry::fetchFromApi("k");
  EXPECT_EQ(catalogueIds(), (std::vector<std::string>{"moved"}));
}

// A listing that never ends is no list: its reading stops after a few MiB, the other
// list still counts, and the two lists are waited for together, not one after the other.
TEST_F(ModelRegistryTest, AnEndlessListingIsNotReadToItsEnd) {
  // Each chunk is one element followed by 64 KiB of blanks, repeated so often that the array never
  // closes.
  FakeReply endless = FakeReply::stream({"{\"id\":\"m\"}," + std::string(64 * 1024, ' ')}, "application/json");
  endless.repeatChunks = std::size_t{1} << 30;  // far more than anybody would read
  test::serveModelLists(server, endless,
                        FakeReply::json(200, test::modelListBody({{{"id", "listed"}}}, ModelListShape::Data)));
  const auto start = std::chrono::steady_clock::now();
  ModelRegistry::fetchFromApi("k");
  // Reading stops well within ten seconds, and the endless listing adds nothing, not even its m
  // elements.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(catalogueIds(), (std::vector<std::string>{"listed"}));

  // Two lists that take their time each: the start waits for them together.
  ModelRegistry::resetForTesting();
  std::remove(cacheFile().c_str());
  FakeReply slow = FakeReply::json(200, test::modelListBody({{{"id", "slow"}}}, ModelListShape::Data));
  slow.delay = std::chrono::seconds(2);  // one after the other would take 4 s
  test::serveModelLists(server, slow, slow);
  const auto together = std::chrono::steady_clock::now();
  ModelRegistry::fetchFromApi("k");
  // 3.9 s lies below the 4 s of two waits in a row and above the 2 s of one.
  EXPECT_LT(std::chrono::steady_clock::now() - together, std::chrono::milliseconds(3900));
  EXPECT_EQ(catalogueIds(), (std::vector<std::string>{"slow"}));
}

TEST_F(ModelRegistryTest, ListsNestedWithoutEndAddNoModelsAndCacheNothing) {
  for (const test::EndlessBody body : {test::EndlessBody::DeepNesting, test::EndlessBody::Brackets}) {
    SCOPED_TRACE(static_cast<int>(body));
    ModelRegistry::resetForTesting();
    test::EndlessAnswers lists(body);
    // The base URL moves to the endless server; each round starts from a cleared registry.
    env.set("XAI_BASE_URL", lists.baseUrl());
    ModelRegistry::fetchFromApi("k");
    // Both listings are asked for once, and neither adds a model or a cache file.
    EXPECT_EQ(lists.requests(), 2u);
    EXPECT_EQ(ModelRegistry::listAll().size(), kBuiltIn.size());
    EXPECT_FALSE(std::filesystem::exists(cacheFile()));
  }
}

}  // namespace
}  // namespace deze
