/*
 * Runs built programs as child processes for end-to-end tests. FakeService forks the fake service
 * with a script file and a request-log path, reads its port from its first output line, and later
 * parses the log back into JSON. runProgram and BackgroundProgram build their command with
 * programCommand, which clears the environment and quotes each word. runProgram waits through a
 * shell with files for all three standard streams. BackgroundProgram keeps the forked pid and
 * stops it on destruction.
 */
#include "support/ProgramHarness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "process/ProcessRunner.h"

namespace deze::test {
namespace {

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace

std::string builtProgram(const std::string& name) { return std::string(DEZE_BINARY_DIR) + "/" + name; }

FakeService::FakeService(const std::string& folder, const nlohmann::json& script)
    : logPath_(folder + "/fake-requests.jsonl") {
  const std::string scriptPath = folder + "/fake-script.json";
  // The script is written before the fork, so it is complete when the child starts reading it.
  std::ofstream(scriptPath) << script.dump(2);

  int toChild[2], fromChild[2];
  // O_CLOEXEC keeps these ends out of every exec. The child's dup2 copies do not carry the flag,
  // so only its stdin and stdout survive the exec.
  if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const std::string program = builtProgram("fake_service");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(toChild[0], STDIN_FILENO);
    ::dup2(fromChild[1], STDOUT_FILENO);
    ::execl(program.c_str(), program.c_str(), scriptPath.c_str(), logPath_.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  // The write end of the child's stdin stays open. The destructor closes it first, then polls 100
  // times at 20 ms, about 2 s, before SIGKILL.
  stdinFd_ = toChild[1];

  std::string line;
  char c;
  while (::read(fromChild[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(fromChild[0]);
  // For example, "PORT 40123" gives 40123 from substr(5). If the exec fails, the child exits with
  // 127 and its stdout closes, so the line is empty and this throws.
  if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("fake_service did not start: " + line);
  port_ = std::stoi(line.substr(5));
}

FakeService::~FakeService() {
  if (stdinFd_ >= 0) ::close(stdinFd_);
  if (pid_ > 0) {
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      ::usleep(20000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
}

std::vector<nlohmann::json> FakeService::requests() const {
  std::vector<nlohmann::json> list;
  // The whole log is read again on every call, and blank lines are skipped.
  std::istringstream in(readWhole(logPath_));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) list.push_back(nlohmann::json::parse(line));
  }
  return list;
}

namespace {

std::string programCommand(const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env) {
  // The shell is replaced by env, and env -i starts from an empty environment. Only PATH and the
  // given variables reach the program. Variable names are not quoted, so each must be a plain
  // shell name.
  std::string command = "exec env -i PATH=" + shellQuote("/usr/local/bin:/usr/bin:/bin");
  for (const auto& [name, value] : env) command += " " + name + "=" + shellQuote(value);
  command += " " + shellQuote(builtProgram("quorvexai"));
  for (const auto& arg : args) command += " " + shellQuote(arg);
  return command;
}

}  // namespace

std::string programCommandLine(const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env) {
  return programCommand(args, env);
}

int BackgroundProgram::waitForExit(int timeoutSeconds) {
  if (pid_ <= 0) return -1;
  // There are timeoutSeconds × 50 polls of 20 ms each. A timeout of zero or less returns -1
  // without checking.
  for (int i = 0; i < timeoutSeconds * 50; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Clearing pid_ stops the destructor from signalling a process that has already been reaped.
      pid_ = -1;
      // For example, death by SIGTERM (15) gives 143.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    ::usleep(20000);
  }
  return -1;
}

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& env,
                                     const std::string& workingDir, const std::string& outputPath) {
  // The output file is truncated by ">". Standard input is /dev/null, so the program never waits
  // on a terminal.
  const std::string command = "cd " + shellQuote(workingDir) + " && " + programCommand(args, env) +
                              " </dev/null >" + shellQuote(outputPath) + " 2>&1";
  pid_ = ::fork();
  // If fork fails, pid_ stays negative, and both waitForExit and the destructor then do nothing.
  if (pid_ == 0) {
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
}

BackgroundProgram::~BackgroundProgram() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // After SIGTERM there is a grace of 150 × 20 ms, about 3 s, before SIGKILL.
  for (int i = 0; i < 150; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
    ::usleep(20000);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
}

ProgramResult runProgram(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                         const std::string& workingDir, const std::string& input, int timeoutSeconds) {
  // These file names are fixed, so only one run at a time may use a given working folder.
  const std::string outPath = workingDir + "/.program-stdout";
  const std::string errPath = workingDir + "/.program-stderr";
  const std::string inPath = workingDir + "/.program-stdin";
  std::ofstream(inPath, std::ios::binary) << input;

  std::string command = programCommand(args, env);
  command += " <" + shellQuote(inPath) + " >" + shellQuote(outPath) + " 2>" + shellQuote(errPath);

  const ShellResult shell = runShellCommand(workingDir, command, timeoutSeconds);
  ProgramResult result;
  // A timed-out run reports -1, the same as the default exit code.
  result.exitCode = shell.timedOut ? -1 : shell.exitCode;
  result.out = readWhole(outPath);
  result.err = readWhole(errPath);
  ::unlink(outPath.c_str());
  ::unlink(errPath.c_str());
  ::unlink(inPath.c_str());
  return result;
}

}  // namespace deze::test
