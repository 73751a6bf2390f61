#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "stores/SessionSummary.h"
#include "support/TempDir.h"

namespace deze {
namespace {

std::map<std::string, std::int64_t> countsByName(const std::string& dir) {
  std::map<std::string, std::int64_t> counts;
  for (const SessionSummary& summary : listSessionSummaries(dir)) counts[summary.name] = summary.messageCount;
  return counts;
}

// Repeated listings reuse what they counted, but never a count of an older file.
TEST(SessionSummaryListing, ARepeatedListingSeesEveryChangedFile) {
  test::TempDir tmp;
  tmp.write("a/session.json", R"({"messages":[1,2]})");
  tmp.write("b/session.json", R"({"messages":[1,2,3]})");
  tmp.write("c/notes.txt", "no session here");
  const std::map<std::string, std::int64_t> first{{"a", 2}, {"b", 3}};
  EXPECT_EQ(countsByName(tmp.path()), first);
  EXPECT_EQ(countsByName(tmp.path()), first);

  // Replaced the way the store writes (a new file renamed over the old one).
  tmp.write("a/session.json.tmp", R"({"messages":[1,2,3,4,5]})");
  ASSERT_EQ(std::rename(tmp.file("a/session.json.tmp").c_str(), tmp.file("a/session.json").c_str()), 0);
  // Rewritten in place with the same size.
  tmp.write("b/session.json", R"({"messages":[[1,2]]})");
  const std::map<std::string, std::int64_t> changed{{"a", 5}, {"b", 1}};
  EXPECT_EQ(countsByName(tmp.path()), changed);

  std::filesystem::remove_all(tmp.file("b"));
  tmp.write("d/session.json", R"({"messages":[]})");
  const std::map<std::string, std::int64_t> after{{"a", 5}, {"d", 0}};
  EXPECT_EQ(countsByName(tmp.path()), after);
}

}  // namespace
}  // namespace deze
