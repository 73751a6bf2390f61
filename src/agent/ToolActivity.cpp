#include "agent/ToolActivity.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>

#include "text/Utf8.h"

namespace deze {
namespace {

using nlohmann::json;

struct Limits {
  std::size_t general;      // raw result text
  std::size_t shellOutput;  // "stdout" of run_shell / run_tests
  std::size_t content;      // "content" of read_file / read_project_notes
  std::size_t matches;      // elements of "matches" shown
  std::size_t entries;      // elements of "entries" shown
};

constexpr Limits kCompact{200, 500, 400, 8, 12};
constexpr Limits kFull{65536, 65536, 65536, 200, 200};

// Thrown for a member of the wrong type; the caller then shows the fallback line.
struct UnexpectedShape : std::exception {
  const char* what() const noexcept override { return "unexpected tool result shape"; }
};

// The first `limit` bytes (on a whole character) and `marker` when something was cut.
std::string cutText(std::string_view text, std::size_t limit, std::string_view marker) {
  if (text.size() <= limit) return std::string(text);
  return utf8Prefix(text, limit) + std::string(marker);
}

const std::string& textMember(const json& object, const char* key) {
  const json& value = object.at(key);
  if (!value.is_string()) throw UnexpectedShape();
  return value.get_ref<const std::string&>();
}

// "exit_code" as a decimal 32-bit integer: fractions cut toward zero, booleans 0 or 1,
// values beyond the range clamped.
std::int32_t exitCodeMember(const json& object) {
  const json& value = object.at("exit_code");
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (!value.is_number()) throw UnexpectedShape();
  constexpr double kMin = std::numeric_limits<std::int32_t>::min();
  constexpr double kMax = std::numeric_limits<std::int32_t>::max();
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    return n > static_cast<std::uint64_t>(kMax) ? static_cast<std::int32_t>(kMax)
                                                : static_cast<std::int32_t>(n);
  }
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if (n < static_cast<std::int64_t>(kMin)) return static_cast<std::int32_t>(kMin);
    if (n > static_cast<std::int64_t>(kMax)) return static_cast<std::int32_t>(kMax);
    return static_cast<std::int32_t>(n);
  }
  double d = value.get<double>();
  if (d != d) return 0;  // NaN cannot come from JSON text, but stay defined
  if (d <= kMin) return static_cast<std::int32_t>(kMin);
  if (d >= kMax) return static_cast<std::int32_t>(kMax);
  return static_cast<std::int32_t>(d);
}

// Every line of the output indented by four spaces; empty lines stay empty.
std::string indentedBlock(std::string_view text) {
  std::string block;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\n', start);
    bool endedAtLineFeed = end != std::string_view::npos;
    std::string_view piece = text.substr(start, endedAtLineFeed ? end - start : std::string_view::npos);
    if (!piece.empty()) {
      if (!block.empty()) block += '\n';
      block += "    ";
      block += piece;
    } else if (endedAtLineFeed) {
      block += '\n';
    }
    if (!endedAtLineFeed) break;
    start = end + 1;
  }
  return block;
}

std::string shellLine(const json& value, const std::string& prefix, const Limits& limits) {
  std::string line = prefix;
  if (!value.is_object()) return line;
  if (value.contains("exit_code")) line += "exit " + std::to_string(exitCodeMember(value));
  if (value.contains("stdout")) {
    std::string block = indentedBlock(cutText(textMember(value, "stdout"), limits.shellOutput, "\n    ..."));
    if (!block.empty()) line += "\n" + block;
  }
  return line;
}

// The "matches" / "entries" array, or null when the member is null or an empty object
// (shown as nothing). Any other non-array value is an unexpected shape.
const json* listMember(const json& object, const char* key) {
  const json& value = object.at(key);
  if (value.is_null() || (value.is_object() && value.empty())) return nullptr;
  if (!value.is_array()) throw UnexpectedShape();
  for (const json& element : value) {
    if (!element.is_string()) throw UnexpectedShape();
  }
  return &value;
}

std::string listLine(const json& list, const std::string& prefix, std::size_t shown,
                     const char* firstSeparator, const char* separator, const char* moreMarker) {
  std::string line = prefix;
  for (std::size_t i = 0; i < list.size() && i < shown; ++i) {
    line += i == 0 ? firstSeparator : separator;
    line += list[i].get_ref<const std::string&>();
  }
  if (list.size() > shown) line += moreMarker;
  return line;
}

std::string formatParsed(const std::string& name, const std::string& result, const json& value,
                         const std::string& prefix, const Limits& limits) {
  if (value.is_object() && value.contains("error")) return prefix + "error: " + textMember(value, "error");

  if (name == "edit_file") {
    std::string line = prefix;
    if (!value.is_object()) return line;
    if (value.contains("status")) line += "ok";
    if (value.contains("path")) line += " (" + textMember(value, "path") + ")";
    return line;
  }
  if (name == "run_shell" || name == "run_tests") return shellLine(value, prefix, limits);
  if (name == "read_file" || name == "read_project_notes") {
    if (!value.is_object() || !value.contains("content")) return prefix;
    return prefix + "\n" + cutText(textMember(value, "content"), limits.content, "\n...");
  }
  if (name == "search_files" && value.is_object() && value.contains("matches")) {
    const json* matches = listMember(value, "matches");
    return matches ? listLine(*matches, prefix, limits.matches, "\n    ", "\n    ", "\n    ...") : prefix;
  }
  if (name == "list_directory" && value.is_object() && value.contains("entries")) {
    const json* entries = listMember(value, "entries");
    return entries ? listLine(*entries, prefix, limits.entries, "\n    ", " ", " ...") : prefix;
  }
  return prefix + cutText(result, limits.general, "...");
}

}  // namespace

std::string formatToolResultForDisplay(const std::string& name, const std::string& result, bool full) {
  const Limits& limits = full ? kFull : kCompact;
  const std::string prefix = "[Tool] " + name + ": ";
  try {
    json value = json::parse(result);
    return formatParsed(name, result, value, prefix, limits);
  } catch (const std::exception&) {
    return prefix + cutText(result, limits.general, "...");
  }
}

}  // namespace deze
