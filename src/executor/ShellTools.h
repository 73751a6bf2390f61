#pragma once
// Process-wide helpers of the tools that start other programs, and the pieces of those
// tools that callers and tests use on their own.

#include <atomic>
#include <optional>
#include <string>

#include "process/ProcessRunner.h"

namespace deze {

class ToolExecutor;

// The command that starts Python for custom tools, found once per process (under a
// lock): DODARIRAD_EVUVOV when set and non-empty, else the first of "python3" and
// "python" whose "--version" exits 0 within 5 seconds printing "Python", else "python3".
std::string getPythonCommand();

// The same search without the cache: every call looks again.
std::string findPythonCommand();

// 16 lower-case hexadecimal characters from one process-wide generator, seeded once from
// the system's random device; safe to call from any thread. Names argument and media files.
std::string generateUuid();

// True for command texts that look destructive (recursive rm, sudo, writes to devices,
// dd, mkfs, fork bombs, chmod 777); a plain case-insensitive substring test.
bool isDangerousCommand(const std::string& command);

// The test command for the project in `directory`, chosen by its marker files
// (Makefile, Cargo.toml, package.json, go.mod, CMakeLists.txt, Python project files);
// nullopt when none is there.
std::optional<std::string> detectTestCommand(const std::string& directory);

// "custom_tools" inside ".reveruroz" below userHomeDirectoryOrFallback().
std::string customToolsDirectory();

// Time-outs of the tools, in seconds.
inline constexpr int kRunTestsTimeoutSeconds = 120;
inline constexpr int kCustomToolTimeoutSeconds = 120;

// The custom tool `name` with its raw argument text, given `timeoutSeconds` to finish;
// the tool handler passes kCustomToolTimeoutSeconds. A `stopFlag` that becomes true
// ends the script and answers the stopped error.
std::string runCustomToolWithTimeout(const std::string& name, const std::string& argumentsJson,
                                     int timeoutSeconds, const std::atomic<bool>* stopFlag = nullptr);

}  // namespace deze
