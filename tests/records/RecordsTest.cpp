#include "records/Records.h"

#include <gtest/gtest.h>

namespace deze {
namespace {

TEST(RecordsTest, ModeNames) {
  EXPECT_EQ(modeDisplayName(Mode::Question), "Question");
  EXPECT_EQ(modeDisplayName(Mode::Plan), "Plan");
  EXPECT_EQ(modeDisplayName(Mode::Agent), "Agent");
  EXPECT_EQ(modeDisplayName(static_cast<Mode>(3)), "Unknown");
  EXPECT_EQ(modeDisplayName(static_cast<Mode>(-1)), "Unknown");
}

TEST(RecordsTest, ModeFromTextIgnoresCaseAndDefaultsToQuestion) {
  EXPECT_EQ(modeFromString("AGENT"), Mode::Agent);
  EXPECT_EQ(modeFromString("Plan"), Mode::Plan);
  EXPECT_EQ(modeFromString("question"), Mode::Question);
  EXPECT_EQ(modeFromString(""), Mode::Question);
  EXPECT_EQ(modeFromString("Unknown"), Mode::Question);
}

TEST(RecordsTest, DefaultSessionIsEmpty) {
  SessionData data;
  EXPECT_TRUE(data.messages.empty());
  EXPECT_EQ(data.mode, Mode::Question);
  EXPECT_EQ(data.totalPromptTokens, 0u);
  EXPECT_EQ(data.totalCompletionTokens, 0u);
  EXPECT_TRUE(data.projectNotes.empty());
  EXPECT_TRUE(data.todos.empty());
}

}  // namespace
}  // namespace deze
