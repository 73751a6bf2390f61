/*
 * Converts a Mode to its display name, and reads a Mode back from text without regard to case.
 */
#include "records/Records.h"

#include "text/AsciiText.h"

namespace deze {

std::string modeDisplayName(Mode mode) {
  switch (mode) {
    case Mode::Question: return "Question";
    case Mode::Plan: return "Plan";
    case Mode::Agent: return "Agent";
  }
  return "Unknown";
}

Mode modeFromString(const std::string& text) {
  const std::string lower = asciiLowered(text);
  if (lower == "plan") return Mode::Plan;
  if (lower == "agent") return Mode::Agent;
  // Empty or unrecognised text falls back to Question, as "question" itself does.
  return Mode::Question;
}

}  // namespace deze
