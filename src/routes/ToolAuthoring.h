#pragma once
// The pure pieces of custom-tool authoring: how a tool's name is made, the prompts
// sent to the model, how the model's reply is cut down to its JSON object, and the
// names of the files a test run writes.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace deze {

// Longer names break file creation and the model API's function names.
inline constexpr std::size_t kMaxCustomToolNameBytes = 64;
// A name derived from a description uses at most this much of it.
inline constexpr std::size_t kDerivedNameSourceBytes = 50;

// The custom tool name for a generation request. An empty `givenName` derives one from
// the first 50 bytes of `description` (spaces become "_", ASCII letters are lowered);
// either way every byte other than an ASCII letter, digit or underscore is dropped and
// "custom_" is put in front unless the name already begins with it. nullopt when a
// given name ends up longer than kMaxCustomToolNameBytes.
std::optional<std::string> customToolNameFor(std::string_view description, std::string_view givenName);

// Whether `name` is not empty and holds only ASCII letters, digits and underscores.
bool holdsOnlyNameCharacters(std::string_view name);

// The answer text of a model reply: everything outside "<thought>" ... "</thought>".
std::string withoutThoughts(std::string_view reply);

// The reply without its reasoning, cut from its first "{" to its last "}" when both
// are there in that order; otherwise the reply without its reasoning as it is.
std::string cutToJsonObject(std::string_view reply);

// The prompt that asks the model for a tool script, its parameter schema and its
// one-line description.
std::string toolGenerationPrompt(const std::string& name, const std::string& description);

// The prompt that asks the model for sample input of a tool; `parametersJson` is the
// parameter schema written compactly.
std::string mockInputPrompt(const std::string& name, const std::string& description,
                            const std::string& parametersJson);

// The file a test run of tool `name` writes its input to, before the unique part is
// filled in: it holds "-" and ends in ".test-input", so it can never be one of a tool's
// own files, and the start-up loader (which reads only ".json" files) passes it by.
std::string testInputFileName(const std::string& name, const std::string& uniquePart);

// The Python command of the tool test runs, found once and then kept. Two first runs
// at once look only once: the second waits for the first one's answer.
class PythonCommandCache {
 public:
  std::string get();

 private:
  std::mutex mutex_;
  std::string cachedPyCmd_;
};

// Test output longer than this is cut (on a whole character) and marked.
inline constexpr std::size_t kMaxTestOutputBytes = 4u << 20;
inline constexpr std::string_view kTestOutputCutMarker = "\n[output truncated]";

// What a test run printed, as text that can go into JSON: invalid bytes replaced,
// cut after kMaxTestOutputBytes with the marker appended. `cutByRunner` marks output
// that the process runner itself already stopped collecting.
std::string boundedTestOutput(std::string_view output, bool cutByRunner);

}  // namespace deze
