// run_shell, run_tests and custom Python tools: every program they start goes through
// runShellCommand, and every model-supplied text placed on a command line is quoted.
#include "executor/ShellTools.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "executor/ToolHandlers.h"
#include "executor/ToolExecutor.h"
#include "executor/ToolStop.h"
#include "files/FileIo.h"
#include "files/Paths.h"
#include "guard/StateFolderGuard.h"
#include "process/ProcessRunner.h"
#include "text/AsciiText.h"
#include "text/Utf8.h"

namespace deze {
namespace {

namespace fs = std::filesystem;

constexpr int kDefaultShellTimeoutSeconds = 60;
constexpr int kPythonProbeTimeoutSeconds = 5;
// A Makefile larger than this is not a Makefile anyone writes by hand; the marker
// texts are looked for in its first part only.
constexpr std::size_t kMaxMakefileBytes = 16u << 20;

// pytest itself when it is installed, else as a module of the Python the custom tools
// use (python3 first: many systems have no "python"); either way the exit code is the
// runner's own, so a failing suite reads as failing and runs once.
std::string pytestCommand() {
  return "if command -v pytest >/dev/null 2>&1; then pytest -v 2>/dev/null; else " + getPythonCommand() +
         " -m pytest -v 2>/dev/null; fi";
}

bool entryExists(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

// The Makefile is read through the guard of the file tools like every workspace file
// read for the model: one that leads into the program's own folder reads as empty.
std::string makeTestCommand(const fs::path& makefile) {
  const std::string text =
      readThroughGuard(StateFolderGuard(), makefile.string(), kMaxMakefileBytes).content.value_or("");
  if (text.find("test:") != std::string::npos) return "make test";
  if (text.find("check:") != std::string::npos) return "make check";
  return "make";
}

// The answer carries ctest's own exit code, so a failing suite reads as failing. A
// ctest too old to know --test-dir (it says so in its help) is run inside the build
// folder instead, which is where such a ctest looks for the tests.
std::string cmakeTestCommand(const fs::path& directory) {
  if (entryExists(directory / "build")) {
    return "cmake --build build 2>/dev/null && case \"$(ctest --help 2>/dev/null)\" in *--test-dir*) "
           "ctest --test-dir build 2>/dev/null;; *) cd build && ctest 2>/dev/null;; esac";
  }
  return "cmake -B build -S . 2>/dev/null && cmake --build build 2>/dev/null";
}

// Output of a command that ran is always shown, so bytes that are not UTF-8 become
// U+FFFD instead of making the whole answer unwritable.
std::string commandOutput(const ShellResult& result) { return sanitizeUtf8(result.output); }

// The model must know when it sees only the start of a command's output.
void noteOutputCut(nlohmann::json& answer, const ShellResult& result) {
  if (result.outputCut)
    answer["output_cut"] = "the output was longer than " + std::to_string(kMaxShellOutputBytes >> 20) +
                           " MiB: only its first " + std::to_string(kMaxShellOutputBytes >> 20) +
                           " MiB are shown, the rest was discarded";
}

// What run_shell and run_tests keep of a command's output: its start and, where errors
// and summaries usually stand, a longer end. Every answer goes to the model and into
// the session on every later turn, so it must stay far below the model's context.
constexpr std::size_t kShownHeadBytes = 16u << 10;
constexpr std::size_t kShownTailBytes = 32u << 10;

ShellRunOptions commandRunOptions(const ToolExecutor& executor) {
  ShellRunOptions options;
  options.stopFlag = executor.stopFlag;
  options.headBytes = kShownHeadBytes;
  options.tailBytes = kShownTailBytes;
  return options;
}

// The output as shown: the start, a line saying how much was left out, the end.
std::string shownCommandOutput(const ShellResult& result) {
  if (!result.outputCut) return commandOutput(result);
  return sanitizeUtf8(result.output + "\n[... " + std::to_string(result.omittedBytes) +
                      " bytes of output left out ...]\n" + result.outputTail);
}

// The answer of run_shell and run_tests, which differ only in "command".
nlohmann::json commandAnswer(const ShellResult& result) {
  nlohmann::json answer = {{"exit_code", result.exitCode}, {"stdout", shownCommandOutput(result)}};
  if (result.timedOut) answer["timed_out"] = true;
  if (result.outputCut) {
    const std::uint64_t total = result.output.size() + result.omittedBytes + result.outputTail.size();
    answer["output_cut"] = "the output was " + std::to_string(total) + " bytes long: only its first " +
                           std::to_string(kShownHeadBytes >> 10) + " KiB and its last " +
                           std::to_string(kShownTailBytes >> 10) + " KiB are shown";
  }
  return answer;
}

bool probeSucceeds(const std::string& candidate) {
  const ShellResult probe = runShellCommand("", candidate + " --version", kPythonProbeTimeoutSeconds);
  return !probe.timedOut && probe.exitCode == 0 && probe.output.find("Python") != std::string::npos;
}

bool writeArgumentFile(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

}  // namespace

std::string findPythonCommand() {
  const char* configured = std::getenv("DODARIRAD_EVUVOV");
  if (configured && *configured) return configured;
  for (const char* candidate : {"python3", "python"}) {
    if (probeSucceeds(candidate)) return candidate;
  }
  return "python3";
}

std::string getPythonCommand() {
  static std::mutex mutex;
  static std::string cachedPythonCmd;
  std::lock_guard<std::mutex> lock(mutex);
  if (cachedPythonCmd.empty()) cachedPythonCmd = findPythonCommand();
  return cachedPythonCmd;
}

std::string generateUuid() {
  static constexpr char hex[] = "0123456789abcdef";
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  static std::mt19937 rng{std::random_device{}()};
  std::string id(16, '0');
  for (char& c : id) c = hex[rng() & 0x0F];
  return id;
}

bool isDangerousCommand(const std::string& command) {
  const std::string lower = asciiLowered(command);
  const auto contains = [&lower](const char* part) { return lower.find(part) != std::string::npos; };
  if (contains("rm ") && contains("-rf")) return true;
  static constexpr std::array<const char*, 9> patterns = {"rm -rf", "sudo ", " sudo", "> /dev/",  ">/dev/",
                                                          "dd if=", "mkfs",  ":(){",  "chmod 777"};
  return std::any_of(patterns.begin(), patterns.end(), contains);
}

std::optional<std::string> detectTestCommand(const std::string& directory) {
  const fs::path dir(directory);
  if (entryExists(dir / "Makefile")) return makeTestCommand(dir / "Makefile");
  if (entryExists(dir / "Cargo.toml")) return std::string("cargo test");
  if (entryExists(dir / "package.json")) return std::string("npm test");
  if (entryExists(dir / "go.mod")) return std::string("go test ./...");
  if (entryExists(dir / "CMakeLists.txt")) return cmakeTestCommand(dir);
  if (entryExists(dir / "pyproject.toml") || entryExists(dir / "pytest.ini") ||
      entryExists(dir / "setup.py")) {
    return pytestCommand();
  }
  return std::nullopt;
}

std::string customToolsDirectory() {
  return stateDirectoryPath(userHomeDirectoryOrFallback()) + "/custom_tools";
}

std::string runCustomToolWithTimeout(const std::string& name, const std::string& argumentsJson,
                                     int timeoutSeconds, const std::atomic<bool>* stopFlag) {
  nlohmann::json arguments;
  try {
    arguments = nlohmann::json::parse(argumentsJson);
  } catch (const nlohmann::json::exception&) {
    return "{\"error\":\"invalid JSON arguments for custom tool\"}";
  }

  const std::string scriptName = name + ".py";
  const fs::path folder(customToolsDirectory());
  const fs::path script = folder / scriptName;
  // In a shared fallback home (no HOME) a folder others can plant files in is not
  // trusted: its scripts are treated as absent rather than run.
  if (!stateDirectoryTrusted(userHomeDirectoryOrFallback()) || !entryExists(script)) {
    return jsonAnswer({{"error", "Custom tool script not found: " + scriptName}});
  }

  const fs::path argumentFile = folder / (name + "_" + generateUuid() + ".json");
  writeArgumentFile(argumentFile, jsonAnswer(arguments));
  const std::string command =
      getPythonCommand() + " " + shellQuote(script.string()) + " " + shellQuote(argumentFile.string());
  ShellRunOptions options;
  options.stopFlag = stopFlag;
  const ShellResult result = runShellCommand(folder.string(), command, timeoutSeconds, options);
  std::error_code ignored;
  fs::remove(argumentFile, ignored);
  if (result.stopped) return stoppedAnswer();

  nlohmann::json answer = {{"exit_code", result.exitCode}};
  noteOutputCut(answer, result);
  if (result.timedOut) {
    answer["error"] = "Tool execution timed out (" + std::to_string(timeoutSeconds) + "s)";
    answer["timed_out"] = true;
    return jsonAnswer(answer);
  }
  const std::string output = commandOutput(result);
  if (result.exitCode != 0) {
    answer["error"] = "Tool exited with code " + std::to_string(result.exitCode);
    answer["output"] = output;
    return jsonAnswer(answer);
  }
  nlohmann::json parsed = nlohmann::json::parse(output, nullptr, /*allow_exceptions=*/false);
  answer["output"] = parsed.is_discarded() ? nlohmann::json(output) : std::move(parsed);
  return jsonAnswer(answer);
}

namespace handlers {

std::string runShellTool(ToolExecutor& executor, const Args& args) {
  const std::string command = getStringArg(args, "command", "");
  const std::string workingDir =
      resolveWorkspacePath(executor.workspace, getStringArg(args, "working_dir", "."));
  const int timeout = getIntArg(args, "timeout", kDefaultShellTimeoutSeconds);
  if (command.empty()) return fixedError("command required");

  if (isDangerousCommand(command) && executor.askUser) {
    const std::string reply =
        executor.askUser("Dangerous command detected: \"" + command + "\". Run anyway? (yes/no)");
    if (reply.find("yes") == std::string::npos) return fixedError("User declined to run dangerous command");
  }

  const ShellResult result = runShellCommand(workingDir, command, timeout, commandRunOptions(executor));
  if (result.stopped) return stoppedAnswer();
  return jsonAnswer(commandAnswer(result));
}

std::string runTestsTool(ToolExecutor& executor, const Args& args) {
  const std::string workingDir =
      resolveWorkspacePath(executor.workspace, getStringArg(args, "working_dir", "."));
  std::error_code ec;
  if (!fs::is_directory(workingDir, ec)) return jsonAnswer({{"error", "Working directory does not exist"}});

  const std::optional<std::string> command = detectTestCommand(workingDir);
  if (!command) {
    return jsonAnswer({{"error", "No supported test framework detected"},
                       {"hint", "Use run_shell with a specific command instead"}});
  }
  const ShellResult result =
      runShellCommand(workingDir, *command, kRunTestsTimeoutSeconds, commandRunOptions(executor));
  if (result.stopped) return stoppedAnswer();
  nlohmann::json answer = commandAnswer(result);
  answer["command"] = *command;
  return jsonAnswer(answer);
}

std::string customTool(ToolExecutor& executor, const std::string& name, const std::string& argumentsJson) {
  return runCustomToolWithTimeout(name, argumentsJson, kCustomToolTimeoutSeconds, executor.stopFlag);
}

}  // namespace handlers
}  // namespace deze
