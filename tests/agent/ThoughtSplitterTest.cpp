/*
 * Tests ThoughtSplitter, which receives streamed text through feed in arbitrary chunks. Plain text
 * goes to one callback, text between <thought> and </thought> goes to a second, and a third marks
 * the end of each thought; flush ends the stream. Recorder stores these calls as tagged strings
 * and merges adjacent pieces, so chunk boundaries drop out of the comparisons.
 */
#include "agent/ThoughtSplitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace deze {
namespace {

// Records the splitter's output as "C:text", "T:text" and "D" entries.
struct Recorder {
  std::vector<std::string> events;
  ThoughtSplitter splitter{ThoughtSplitter::Sink{[this](const std::string& t) { events.push_back("C:" + t); },
                                                 [this](const std::string& t) { events.push_back("T:" + t); },
                                                 [this] { events.push_back("D"); }}};

  // Concatenates consecutive pieces of one kind, so split positions do not matter.
  std::vector<std::string> merged() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      // "D" entries never merge with anything, so each thought end stays a separate event.
      if (!out.empty() && e != "D" && out.back() != "D" && out.back()[0] == e[0]) {
        out.back() += e.substr(2);
      } else {
        out.push_back(e);
      }
    }
    return out;
  }
};

TEST(ThoughtSplitterTest, EverySplitPositionGivesTheSameText) {
  const std::string stream = "Intro <thought>step one</thought>Answer <thought>more</thought> end";
  const std::vector<std::string> expected = {"C:Intro ", "T:step one", "D",     "C:Answer ",
                                             "T:more",   "D",          "C: end"};
  // a covers every position and b every seventh position from a, so the tags are cut at many
  // offsets across the three feeds.
  for (size_t a = 0; a <= stream.size(); ++a) {
    for (size_t b = a; b <= stream.size(); b += 7) {
      Recorder r;
      r.splitter.feed(stream.substr(0, a));
      r.splitter.feed(stream.substr(a, b - a));
      r.splitter.feed(stream.substr(b));
      r.splitter.flush();
      ASSERT_EQ(r.merged(), expected) << "split at " << a << " and " << b;
    }
  }
}

TEST(ThoughtSplitterTest, FlushInsideAThoughtEndsIt) {
  Recorder r;
  r.splitter.feed("<thought>partial");
  // A flush inside an open thought emits the partial thought text followed by its end, and leaves
  // the splitter outside a thought.
  r.splitter.flush();
  EXPECT_EQ(r.merged(), (std::vector<std::string>{"T:partial", "D"}));
  EXPECT_FALSE(r.splitter.inThought());
}

}  // namespace
}  // namespace deze
