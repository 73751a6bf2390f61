#pragma once
// The serving program as a child process of a benchmark, with what /proc tells of it
// (CPU time, memory, threads, descriptors), and a free loopback port to serve on.

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace deze::bench {

struct ProcessFigures {
  double cpuSeconds = 0;
  double residentMb = 0;
  long threads = 0;
  long descriptors = 0;
};

inline ProcessFigures figuresOf(pid_t pid) {
  ProcessFigures figures;
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream stat(base + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  figures.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::ifstream status(base + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) figures.residentMb = std::stod(line.substr(6)) / 1024.0;
    if (line.rfind("Threads:", 0) == 0) figures.threads = std::stol(line.substr(8));
  }
  std::error_code ec;
  for (std::filesystem::directory_iterator it(base + "/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++figures.descriptors;
  return figures;
}

inline int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The program under test as a child process with its own environment, ended with
// SIGTERM (and reaped) when the benchmark ends.
class ServerProcess {
 public:
  ServerProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                const std::string& logPath) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(log, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ~ServerProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Whether the server on `port` answers GET /api/status within about 10 s.
inline bool waitUntilServing(int port) {
  for (int i = 0; i < 200; ++i) {
    httplib::Client probe("127.0.0.1", port);
    probe.set_connection_timeout(0, 200000);
    if (const auto res = probe.Get("/api/status"); res && res->status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Benchmarks talk to servers of their own on loopback: no proxy may stand in between.
inline void dropProxySettings() {
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::unsetenv(name);
}

// As many descriptors as the system lets this process have: a flood holds thousands.
inline void raiseDescriptorLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// The program serving the workspace <root>/ws with HOME at <root>/home (both made here) on
// a free loopback port, its output in <root>/server.log; `env` is added to HOME.
class ServedFolder {
 public:
  ServedFolder(const std::string& program, const std::filesystem::path& root,
               std::map<std::string, std::string> env)
      : port(madeFolders(root) ? freePort() : 0),
        log((root / "server.log").string()),
        process({program, "--workspace", (root / "ws").string(), "serve", "--host", "127.0.0.1", "--port",
                 std::to_string(port)},
                withHome(std::move(env), root), log) {}

  // Whether it answers within about 10 s; says where its log is when it does not.
  bool serving() const {
    if (waitUntilServing(port)) return true;
    std::fprintf(stderr, "the server did not start (log: %s)\n", log.c_str());
    return false;
  }

  const int port;
  const std::string log;
  ServerProcess process;

 private:
  static bool madeFolders(const std::filesystem::path& root) {
    std::filesystem::create_directories(root / "home");
    std::filesystem::create_directories(root / "ws");
    return true;
  }
  static std::map<std::string, std::string> withHome(std::map<std::string, std::string> env,
                                                     const std::filesystem::path& root) {
    env["HOME"] = (root / "home").string();
    return env;
  }
};

}  // namespace deze::bench
