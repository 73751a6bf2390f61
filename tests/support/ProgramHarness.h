#pragma once
// Runs the real program and the stand-alone fake service in end-to-end tests.

#include <sys/types.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "process/ProcessRunner.h"

namespace deze::test {

// The fake of xAI and the platform as a child process, answering from a script
// (see tests/support/fake_service/FakeServiceMain.cpp for its form).
class FakeService {
 public:
  FakeService(const std::string& folder, const nlohmann::json& script);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const { return port_; }
  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Every request received so far, one JSON object each (method, path, query, headers, body).
  std::vector<nlohmann::json> requests() const;

 private:
  std::string logPath_;
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int port_ = 0;
};

struct ProgramResult {
  int exitCode = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs the built program with `args` (each quoted for the shell) in `workingDir`, with
// `env` set on top of a minimal environment (PATH, no proxies) and `input` as standard
// input (given through a file, so standard input is never a terminal).
ProgramResult runProgram(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                         const std::string& workingDir, const std::string& input = "",
                         int timeoutSeconds = 60);

// The program started in the background (for serving runs); stopped and reaped on
// destruction. Standard output and error go to `outputPath`.
class BackgroundProgram {
 public:
  BackgroundProgram(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                    const std::string& workingDir, const std::string& outputPath);
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  // The program's own process id (the shell that starts it execs into it).
  pid_t pid() const { return pid_; }
  // Waits up to `timeoutSeconds` for the program to end: its exit code, 128 + the signal
  // that ended it, or -1 when it is still running.
  int waitForExit(int timeoutSeconds);

 private:
  pid_t pid_ = -1;
};

// The shell command that runs the built program with `args` and `env` (as runProgram
// does), for tests that add redirections or pipes of their own.
std::string programCommandLine(const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env);

// The path of a program built in the top build folder (quorvexai, fake_service).
std::string builtProgram(const std::string& name);

// Quotes a text for the POSIX shell.
using deze::shellQuote;

}  // namespace deze::test
