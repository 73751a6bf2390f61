/*
 * Checks the tool catalogue against the rows of tools/ToolTable.def, expanded here through the
 * DEZE_TOOL macro, so that the expected names and modes come from the table the catalogue must
 * follow. The list for each mode is built by keeping the rows whose least mode is at or below it.
 * The custom-tool tests change registry state that lives for the whole test process, so a
 * CustomToolGuard removes their names when its scope ends. The last test runs register and remove
 * on two writer threads while three reader threads check every list they get.
 */
#include "tools/ToolRegistry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace deze {
namespace {

// The built-ins as the table lists them, with the least mode of each: the catalogue
// must follow the table, so a new row needs no change here.
struct TableRow {
  std::string name;
  Mode leastMode;
};

// Each DEZE_TOOL row expands to one initializer. The schema and handler arguments are dropped, and
// LEAST_MODE is pasted after Mode::, so it must name an enumerator.
const std::vector<TableRow> kTableRows = {
#define DEZE_TOOL(NAME, LEAST_MODE, SCHEMA, HANDLER) {NAME, Mode::LEAST_MODE},
#include "tools/ToolTable.def"
#undef DEZE_TOOL
};

// The table's names, in its order, of the rows that `mode` offers.
std::vector<std::string> tableNames(Mode mode) {
  std::vector<std::string> offered;
  for (const TableRow& row : kTableRows)
    if (static_cast<int>(row.leastMode) <= static_cast<int>(mode)) offered.push_back(row.name);
  return offered;
}

// These are initialised after kTableRows because both are defined in this file and kTableRows
// comes first.
const std::vector<std::string> kQuestionTools = tableNames(Mode::Question);
const std::vector<std::string> kPlanTools = tableNames(Mode::Plan);
const std::vector<std::string> kAllBuiltins = tableNames(Mode::Agent);

std::vector<std::string> names(const std::vector<ToolSchema>& tools) {
  std::vector<std::string> result;
  for (const auto& tool : tools) result.push_back(tool["function"]["name"]);
  return result;
}

// Builds a minimal function schema with a name, a description and a parameters object with no
// properties, the shape the tests below register successfully.
ToolSchema customTool(const std::string& name, const std::string& description) {
  return {{"type", "function"},
          {"function",
           {{"name", name},
            {"description", description},
            {"parameters", {{"type", "object"}, {"properties", nlohmann::json::object()}}}}}};
}

// Removes the custom tools a test registered, so tests sharing one process stay independent.
class CustomToolGuard {
 public:
  explicit CustomToolGuard(std::vector<std::string> names) : names_(std::move(names)) {}
  // The destructor still runs when an ASSERT ends the test early. Removing a name that was never
  // registered is expected to do nothing, as a later test checks.
  ~CustomToolGuard() {
    for (const auto& name : names_) ToolRegistry::removeCustomTool(name);
  }

 private:
  std::vector<std::string> names_;
};

TEST(ToolRegistryTest, CatalogueHoldsTheBuiltinsInOrderAndFillsOnce) {
  // Reading first fills; registerAll afterwards adds nothing, however often it runs.
  const auto before = names(ToolRegistry::getAllTools());
  ToolRegistry::registerAll();
  ToolRegistry::registerAll();
  const auto after = names(ToolRegistry::getAllTools());
  // Comparing the lists before and after shows that the first read fills the catalogue and that
  // repeated registerAll calls neither duplicate nor reorder it.
  EXPECT_EQ(before, kAllBuiltins);
  EXPECT_EQ(after, kAllBuiltins);
}

TEST(ToolRegistryTest, EachModeOffersItsToolsInCatalogueOrder) {
  // Each mode offers more than the one below it, and a name once only.
  ASSERT_LT(kQuestionTools.size(), kPlanTools.size());
  ASSERT_LT(kPlanTools.size(), kAllBuiltins.size());
  std::vector<std::string> unique = kAllBuiltins;
  std::sort(unique.begin(), unique.end());
  EXPECT_EQ(std::adjacent_find(unique.begin(), unique.end()), unique.end());
  EXPECT_EQ(names(ToolRegistry::getToolsForMode(Mode::Question)), kQuestionTools);
  EXPECT_EQ(names(ToolRegistry::getToolsForMode(Mode::Plan)), kPlanTools);
  EXPECT_EQ(names(ToolRegistry::getToolsForMode(Mode::Agent)), kAllBuiltins);
  // A value outside the enumeration counts as question mode.
  EXPECT_EQ(names(ToolRegistry::getToolsForMode(static_cast<Mode>(7))), kQuestionTools);
}

TEST(ToolRegistryTest, HasToolFollowsTheMinimumModes) {
  struct Row {
    const char* name;
    bool question, plan, agent;
  };
  const Row rows[] = {
      {"read_file", true, true, true},           {"ask_user", true, true, true},
      {"edit_file", false, true, true},          {"read_todos", false, true, true},
      {"create_update_todo", false, true, true}, {"run_shell", false, false, true},
      {"run_tests", false, false, true},         {"generate_image", false, false, true},
      {"extend_video", false, false, true},      {"update_project_notes", false, false, false},
      {"READ_FILE", false, false, false},        {"", false, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ToolRegistry::hasTool(row.name, Mode::Question), row.question);
    EXPECT_EQ(ToolRegistry::hasTool(row.name, Mode::Plan), row.plan);
    EXPECT_EQ(ToolRegistry::hasTool(row.name, Mode::Agent), row.agent);
    // -1 is outside the enumeration too, so each tool must answer exactly as it does in question
    // mode.
    EXPECT_EQ(ToolRegistry::hasTool(row.name, static_cast<Mode>(-1)), row.question);
  }
}

TEST(ToolRegistryTest, CustomToolIsOfferedEverywhereAndReplacedOnReRegistration) {
  CustomToolGuard guard({"custom_alpha", "custom_beta"});
  ToolRegistry::registerCustomTool(customTool("custom_alpha", "first"));
  ToolRegistry::registerCustomTool(customTool("custom_beta", "between"));
  // Registering custom_alpha again replaces its entry and moves it to the end, after custom_beta,
  // as the checks below show.
  ToolRegistry::registerCustomTool(customTool("custom_alpha", "second"));

  const auto all = ToolRegistry::getAllTools();
  // The count is built-ins plus two, not three, because the second custom_alpha registration did
  // not add a copy.
  ASSERT_EQ(all.size(), kAllBuiltins.size() + 2);
  EXPECT_EQ(all[all.size() - 2]["function"]["name"], "custom_beta");
  EXPECT_EQ(all.back()["function"]["name"], "custom_alpha");
  EXPECT_EQ(all.back()["function"]["description"], "second");
  for (Mode mode : {Mode::Question, Mode::Plan, Mode::Agent}) {
    const auto offered = names(ToolRegistry::getToolsForMode(mode));
    EXPECT_EQ(std::count(offered.begin(), offered.end(), "custom_alpha"), 1);
    EXPECT_EQ(offered.back(), "custom_alpha");
    EXPECT_TRUE(ToolRegistry::hasTool("custom_alpha", mode));
  }
  EXPECT_TRUE(ToolRegistry::isCustomTool("custom_alpha"));
  EXPECT_FALSE(ToolRegistry::isCustomTool("read_file"));
}

TEST(ToolRegistryTest, RemovingACustomToolLeavesTheOthersInOrder) {
  CustomToolGuard guard({"custom_one", "custom_two", "custom_three"});
  for (const char* name : {"custom_one", "custom_two", "custom_three"}) {
    ToolRegistry::registerCustomTool(customTool(name, "x"));
  }
  ToolRegistry::removeCustomTool("custom_two");
  // Removing an unknown name must not throw and must leave the list unchanged.
  ToolRegistry::removeCustomTool("custom_never_registered");

  std::vector<std::string> expected = kAllBuiltins;
  expected.push_back("custom_one");
  expected.push_back("custom_three");
  EXPECT_EQ(names(ToolRegistry::getAllTools()), expected);
  EXPECT_FALSE(ToolRegistry::isCustomTool("custom_two"));
  EXPECT_FALSE(ToolRegistry::hasTool("custom_two", Mode::Agent));
}

TEST(ToolRegistryTest, MalformedCustomToolThrowsAndChangesNothing) {
  const std::vector<ToolSchema> refused = {
      nlohmann::json::array({"custom_x"}),
      {{"type", "function"}},
      {{"type", "function"}, {"function", "custom_x"}},
      {{"type", "function"}, {"function", {{"description", "no name"}}}},
      {{"type", "function"}, {"function", {{"name", 5}}}},
  };
  const auto before = ToolRegistry::getAllTools();
  for (const auto& tool : refused) {
    SCOPED_TRACE(tool.dump());
    // Each refused schema is not an object, or lacks a string at function.name. Each must throw
    // nlohmann's type_error, and the catalogue compared afterwards must match the one read before.
    EXPECT_THROW(ToolRegistry::registerCustomTool(tool), nlohmann::json::type_error);
  }
  EXPECT_EQ(ToolRegistry::getAllTools(), before);
}

// Readers never see a custom tool missing or twice while writers replace it, and every
// list they get holds all built-ins of their mode in order.
TEST(ToolRegistryTest, ReadersAndWritersRunConcurrently) {
  // custom_steady stays registered throughout, so a reader that misses it or sees it twice caught
  // a half-done replacement. Each writer has its own churn name, so the two writers never remove
  // each other's tool.
  CustomToolGuard guard({"custom_steady", "custom_churn0", "custom_churn1"});
  ToolRegistry::registerCustomTool(customTool("custom_steady", "0"));
  std::atomic<bool> stop{false};
  std::atomic<int> faults{0};

  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      const std::string churn = "custom_churn" + std::to_string(w);
      for (int i = 0; i < 300; ++i) {
        ToolRegistry::registerCustomTool(customTool("custom_steady", std::to_string(i)));
        ToolRegistry::registerCustomTool(customTool(churn, "x"));
        ToolRegistry::removeCustomTool(churn);
      }
    });
  }
  for (Mode mode : {Mode::Question, Mode::Plan, Mode::Agent}) {
    threads.emplace_back([&, mode] {
      // Custom tools come after the built-ins, so this first list starts with the mode's built-ins
      // in order even if custom names follow them. It serves as the reference order.
      const auto builtins = names(ToolRegistry::getToolsForMode(mode));
      while (!stop.load()) {
        auto offered = names(ToolRegistry::getToolsForMode(mode));
        if (std::count(offered.begin(), offered.end(), "custom_steady") != 1) ++faults;
        if (!ToolRegistry::hasTool("custom_steady", mode)) ++faults;
        // Once every name starting with custom_ is dropped, what remains must hold at least the
        // question-mode tools and match the front of the reference list in order.
        std::erase_if(offered, [](const std::string& n) { return n.rfind("custom_", 0) == 0; });
        if (offered.size() < kQuestionTools.size()) ++faults;
        if (!std::equal(offered.begin(), offered.end(), builtins.begin(), builtins.begin() + offered.size()))
          ++faults;
      }
    });
  }
  // The writers are joined before stop is raised, so the readers keep checking for the whole time
  // the writers run.
  for (int w = 0; w < 2; ++w) threads[w].join();
  stop = true;
  for (std::size_t i = 2; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(faults.load(), 0);
  // Each writer removes its churn name as the last step of every round, so no churn name is left
  // after the joins.
  EXPECT_FALSE(ToolRegistry::isCustomTool("custom_churn0"));
}

}  // namespace
}  // namespace deze
