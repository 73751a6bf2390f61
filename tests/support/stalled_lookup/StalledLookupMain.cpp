// Runs requests whose name lookup never gets an answer, inside the private network and
// mount namespaces that `unshare -rnm` gives it: the loopback is brought up, a UDP
// socket on 127.0.0.1:53 takes the queries and never answers, and a resolv.conf naming
// it is mounted over the system's. Prints one line per case:
//   <case> <milliseconds> <failure kind> <error words>
// where the time runs from the stop (the raised flag, or the start for the time-out) to
// the request's return. Usage: stalled_lookup <folder for resolv.conf>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "files/UniqueFd.h"
#include "net/HttpClient.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUnresolvable = "http://stalled-lookup.test/models";

bool fail(const char* what) {
  std::fprintf(stderr, "stalled_lookup: %s: %s\n", what, std::strerror(errno));
  return false;
}

bool bringUpLoopback() {
  const deze::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (!fd || ::ioctl(fd.get(), SIOCGIFFLAGS, &request) != 0) return fail("reading the loopback's flags");
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (::ioctl(fd.get(), SIOCSIFFLAGS, &request) != 0) return fail("bringing the loopback up");
  return true;
}

// A name server that takes every query and answers none.
deze::UniqueFd silentNameServer() {
  deze::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    fail("binding 127.0.0.1:53");
    return {};
  }
  return fd;
}

bool useNameServerOnLoopback(const std::string& folder) {
  const std::string file = folder + "/resolv.conf";
  // Long waits, so that no give-up of the resolver ends a case before the client does.
  std::ofstream(file) << "nameserver 127.0.0.1\noptions timeout:30 attempts:2\n";
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("making mounts private");
  if (::mount(file.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
    return fail("mounting resolv.conf");
  return true;
}

long long millisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

void report(const char* name, long long ms, const deze::HttpResponse& response) {
  std::printf("%s %lld %d %s\n", name, ms, static_cast<int>(response.failure), response.error.c_str());
  std::fflush(stdout);
}

void stopByFlag() {
  std::atomic<bool> stop{false};
  Clock::time_point raised;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    raised = Clock::now();
    stop = true;
  });
  deze::HttpRequest request;
  request.url = kUnresolvable;
  request.timeoutSeconds = 120;
  request.cancelFlag = &stop;
  const deze::HttpResponse response = deze::httpPerform(request);
  stopper.join();
  report("cancel", millisecondsSince(raised), response);
}

void stopByTimeOut() {
  deze::HttpRequest request;
  request.url = kUnresolvable;
  request.timeoutSeconds = 1;
  const auto start = Clock::now();
  const deze::HttpResponse response = deze::httpPerform(request);
  report("timeout", millisecondsSince(start), response);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: stalled_lookup <folder>\n");
    return 2;
  }
  deze::setUpHttpClient();
  if (!bringUpLoopback() || !useNameServerOnLoopback(argv[1])) return 1;
  const deze::UniqueFd nameServer = silentNameServer();
  if (!nameServer) return 1;
  ::unsetenv("http_proxy");
  ::unsetenv("all_proxy");
  ::unsetenv("ALL_PROXY");
  stopByFlag();
  stopByTimeOut();
  return 0;
}
