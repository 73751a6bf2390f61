#include "executor/ToolResultBound.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "text/JsonText.h"
#include "text/Utf8.h"

namespace deze {
namespace {

using nlohmann::json;

// Room kept for the "result_cut" member and the marker lines.
constexpr std::size_t kNoteRoom = 512;
// Texts shorter than this are not worth shortening: the marker line alone is 40 bytes.
constexpr std::size_t kShortestCutText = 1024;

// The last bytes of `text`, at most maxBytes, starting on a whole character.
std::string_view utf8Suffix(std::string_view text, std::size_t maxBytes) {
  std::size_t start = text.size() > maxBytes ? text.size() - maxBytes : 0;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return text.substr(start);
}

std::string leftOutLine(std::size_t bytes) {
  return "\n[... " + std::to_string(bytes) + " bytes left out ...]\n";
}

// The start (a third) and the end (two thirds, where results and errors usually stand)
// of `text` in at most `keep` bytes, around the line saying how much was left out.
std::string startAndEnd(std::string_view text, std::size_t keep) {
  const std::string head = utf8Prefix(text, keep / 3);
  const std::string_view tail = utf8Suffix(text.substr(head.size()), keep - head.size());
  return head + leftOutLine(text.size() - head.size() - tail.size()) + std::string(tail);
}

void collectStrings(json& value, std::vector<json*>& strings) {
  if (value.is_string()) {
    strings.push_back(&value);
  } else if (value.is_structured()) {
    for (auto& element : value) collectStrings(element, strings);
  }
}

std::string cutNote(std::size_t originalBytes, std::size_t limit, const char* how) {
  return "the tool's answer was " + std::to_string(originalBytes) + " bytes, more than the " +
         std::to_string(limit) + " one answer may send to the model: " + how;
}

// Shortens the longest texts of the object until it fits; empty when it cannot.
std::string boundObject(json object, std::size_t originalBytes, std::size_t limit) {
  std::vector<json*> strings;
  collectStrings(object, strings);
  std::sort(strings.begin(), strings.end(), [](const json* a, const json* b) {
    return a->get_ref<const std::string&>().size() > b->get_ref<const std::string&>().size();
  });
  object["result_cut"] = cutNote(originalBytes, limit, "its longest texts were shortened to their start and end");
  std::string text = compactJson(object);
  for (json* value : strings) {
    // The rest are shorter still: the answer is made of many small parts.
    if (value->get_ref<const std::string&>().size() < kShortestCutText) break;
    const std::string original = value->get<std::string>();
    // Escapes make some texts longer when written, so the share kept follows the
    // written size; a few tries settle an uneven text.
    for (int attempt = 0; attempt < 4 && text.size() > limit; ++attempt) {
      const std::size_t written = compactJson(*value).size();
      const std::size_t excess = text.size() - limit;
      const std::size_t current = value->get_ref<const std::string&>().size();
      if (written <= excess + kNoteRoom) {
        *value = leftOutLine(original.size());
      } else {
        const double bytesPerWrittenByte = static_cast<double>(current) / static_cast<double>(written);
        *value = startAndEnd(original,
                             static_cast<std::size_t>(static_cast<double>(written - excess - kNoteRoom) *
                                                      bytesPerWrittenByte));
      }
      text = compactJson(object);
    }
    if (text.size() <= limit) break;
  }
  return text.size() <= limit ? text : std::string();
}

}  // namespace

std::string boundToolResult(const std::string& result, std::size_t limit) {
  if (result.size() <= limit) return result;
  const std::optional<json> parsed = parseJson(result);
  if (parsed && parsed->is_object()) {
    std::string bounded = boundObject(*parsed, result.size(), limit);
    if (!bounded.empty()) return bounded;
  }
  // Not an object, or one made of many small parts: its text, cut, in an object. Escapes
  // can make the written form longer than the text, so the part kept shrinks until the
  // answer fits.
  const std::string text = sanitizeUtf8(result);
  const std::string note = cutNote(result.size(), limit, "its start and end follow as text");
  std::string bounded;
  for (std::size_t keep = limit > kNoteRoom ? limit - kNoteRoom : 0;; keep /= 2) {
    bounded = compactJson(json{{"result_cut", note}, {"result_text", startAndEnd(text, keep)}});
    if (bounded.size() <= limit || keep == 0) return bounded;
  }
}

}  // namespace deze
