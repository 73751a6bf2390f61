/*
 * Converts Mode values to display names and parses text back ignoring case, with any unrecognised
 * text giving Question.
 */
#include "core/Records.h"

#include <cctype>

namespace deze {

std::string modeDisplayName(Mode mode) {
  switch (mode) {
    case Mode::Question: return "Question";
    case Mode::Plan: return "Plan";
    case Mode::Agent: return "Agent";
  }
  // Reached only for a value outside the three enumerators.
  return "Unknown";
}

Mode modeFromString(const std::string& text) {
  std::string lower;
  lower.reserve(text.size());
  for (unsigned char c : text) lower.push_back(static_cast<char>(std::tolower(c)));
  if (lower == "plan") return Mode::Plan;
  if (lower == "agent") return Mode::Agent;
  return Mode::Question;
}

}  // namespace deze
