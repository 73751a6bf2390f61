/*
 * Builds custom tool names, the two model prompts, and trims model replies and test output for the
 * tool routes. customToolNameFor filters a given name, or derives one from the description, and
 * then adds the prefix. cutToJsonObject builds on withoutThoughts, which runs the reply through a
 * ThoughtSplitter. PythonCommandCache holds its mutex across the lookup, and boundedTestOutput
 * cuts output only on a character boundary.
 */
#include "routes/ToolAuthoring.h"

#include <algorithm>

#include "agent/ThoughtSplitter.h"
#include "executor/ShellTools.h"
#include "text/AsciiText.h"
#include "text/Utf8.h"

namespace deze {

namespace {

constexpr std::string_view kCustomPrefix = "custom_";

bool isNameCharacter(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string keepNameCharacters(std::string_view text) {
  std::string kept;
  for (const unsigned char c : text)
    if (isNameCharacter(c)) kept += static_cast<char>(c);
  return kept;
}

std::string nameFromDescription(std::string_view description) {
  // Taking a substr of a shorter description just takes all of it. A cut inside a multi-byte
  // character does no harm, because every non-ASCII byte is dropped later.
  std::string source = asciiLowered(description.substr(0, kDerivedNameSourceBytes));
  // Only spaces become underscores, before filtering, so "Fetch Weather!" gives "fetch_weather!",
  // and then "custom_fetch_weather". Tabs and newlines are dropped rather than turned into
  // underscores.
  std::replace(source.begin(), source.end(), ' ', '_');
  return std::string(kCustomPrefix) + keepNameCharacters(source);
}

}  // namespace

bool holdsOnlyNameCharacters(std::string_view name) {
  if (name.empty()) return false;
  for (const unsigned char c : name)
    if (!isNameCharacter(c)) return false;
  return true;
}

std::optional<std::string> customToolNameFor(std::string_view description, std::string_view givenName) {
  const bool given = !givenName.empty();
  std::string name = given ? keepNameCharacters(givenName) : nameFromDescription(description);
  // A name holding "custom_" further in still gets the prefix.
  if (!name.starts_with(kCustomPrefix)) name = std::string(kCustomPrefix) + name;
  // Only given names are checked, and the prefix counts toward the limit: a 60-byte given name
  // becomes 67 bytes and is refused. A derived name is at most 7 + 50 = 57 bytes.
  if (given && name.size() > kMaxCustomToolNameBytes) return std::nullopt;
  return name;
}

std::string withoutThoughts(std::string_view reply) {
  std::string answer;
  // Only the first callback is set, so only the text passed to it is kept.
  ThoughtSplitter splitter({[&answer](const std::string& text) { answer += text; }, {}, {}});
  splitter.feed(reply);
  // The flush passes text the splitter still holds after the single feed on to the answer.
  splitter.flush();
  return answer;
}

std::string cutToJsonObject(std::string_view reply) {
  std::string answer = withoutThoughts(reply);
  const auto first = answer.find('{');
  const auto last = answer.rfind('}');
  // "Sure: {\"a\":1} done" gives "{\"a\":1}". Text with no braces, or "} then {", comes back
  // unchanged.
  if (first == std::string::npos || last == std::string::npos || last < first) return answer;
  return answer.substr(first, last - first + 1);
}

std::string toolGenerationPrompt(const std::string& name, const std::string& description) {
  return "Generate a Python tool script. Requirements:\n"
         "1. The script reads a JSON input file path from sys.argv[1], loads it and processes the data\n"
         "2. It must output ONLY valid JSON to stdout (no other text, logs, etc)\n"
         "3. The output JSON must have a \"result\" key with the tool's output\n"
         "4. Proper error handling: on error output {\"error\": \"description\"}\n"
         "5. The script is self-contained and may import the standard library and common pip packages\n"
         "\n"
         "Tool name: " +
         name + "\nTool description: " + description +
         "\n"
         "\n"
         "Also generate a JSON object with:\n"
         "- \"parameters\": an OpenAI function-calling style JSON Schema for the input parameters\n"
         "- \"description\": a one-line description for the tool\n"
         "- \"script\": the full Python script content\n"
         "\n"
         "Respond with ONLY a JSON object containing the \"parameters\", \"description\" and \"script\" "
         "keys. No markdown fences.";
}

std::string mockInputPrompt(const std::string& name, const std::string& description,
                            const std::string& parametersJson) {
  return "Generate realistic mock/test input data for this tool.\nTool name: " + name +
         "\nDescription: " + description + "\nParameter schema: " + parametersJson +
         "\n\nRespond with ONLY a JSON object matching the parameter schema. No markdown fences.";
}

std::string testInputFileName(const std::string& name, const std::string& uniquePart) {
  // "custom_x" with unique part "u1" gives "custom_x-u1.test-input".
  return name + "-" + uniquePart + ".test-input";
}

std::string PythonCommandCache::get() {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty result counts as not found yet, so the lookup runs again on the next call.
  if (cachedPyCmd_.empty()) cachedPyCmd_ = findPythonCommand();
  return cachedPyCmd_;
}

std::string boundedTestOutput(std::string_view output, bool cutByRunner) {
  // The cut is judged on the raw size, so the marker is added whenever the output exceeded the
  // limit, whatever sanitizing does to the length.
  const bool cut = cutByRunner || output.size() > kMaxTestOutputBytes;
  std::string text = sanitizeUtf8(output.substr(0, utf8SafeLength(output, kMaxTestOutputBytes)));
  if (cut) text += kTestOutputCutMarker;
  return text;
}

}  // namespace deze
