#include "support/ForeignFlood.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace deze::test {

namespace {

constexpr int kAddressesEach = 40;
constexpr std::size_t kLongHeadBytes = 60 * 1024;
constexpr rlim_t kChildOpenFiles = 8192;

// What one child uses, all made before the fork: a child forked from a process with
// threads allocates nothing (a lock another thread held at the fork stays held in it).
struct FloodPlan {
  FloodKind kind = FloodKind::Silent;
  uid_t uid = 0;
  sockaddr_in to{};
  std::vector<sockaddr_in> from;
  std::string head;  // what SlowHead and LongHead send
  std::size_t startBytes = 0;  // of the head, sent at once
  std::vector<pollfd> slots;
  std::vector<std::size_t> sent;
};

int openFrom(const FloodPlan& plan, std::size_t index) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const sockaddr_in& from = plan.from[index % plan.from.size()];
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
      (::connect(fd, reinterpret_cast<const sockaddr*>(&plan.to), sizeof plan.to) != 0 && errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void resetAndClose(int fd) {
  const linger abortive{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  ::close(fd);
}

// One round over the child's connections: what each sends, and a new one for each the
// server closed (or, churning, for each reset).
void floodRound(FloodPlan& plan, std::size_t& opened, bool& slowByteDue) {
  for (std::size_t i = 0; i < plan.slots.size(); ++i) {
    pollfd& slot = plan.slots[i];
    if (slot.fd < 0) {
      slot.fd = openFrom(plan, opened++);
      plan.sent[i] = 0;
      slot.events = plan.kind == FloodKind::Silent ? POLLIN : static_cast<short>(POLLIN | POLLOUT);
      slot.revents = 0;
      continue;
    }
    const short seen = slot.revents;
    slot.revents = 0;
    if (plan.kind == FloodKind::Churn) {
      if (seen & (POLLOUT | POLLIN | POLLHUP | POLLERR)) {
        resetAndClose(slot.fd);
        slot.fd = -1;
      }
      continue;
    }
    bool closed = (seen & (POLLIN | POLLHUP | POLLERR)) != 0;
    const bool slow = plan.kind == FloodKind::SlowHead;
    const bool begun = plan.sent[i] > 0;
    const bool sendNow = slow && begun ? slowByteDue : (seen & POLLOUT) != 0;
    if (!closed && sendNow && plan.kind != FloodKind::Silent && plan.sent[i] < plan.head.size()) {
      const std::size_t left = plan.head.size() - plan.sent[i];
      const std::size_t piece = slow ? (begun ? 1 : plan.startBytes) : left;
      const ssize_t n = ::send(slot.fd, plan.head.data() + plan.sent[i], std::min(piece, left), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) plan.sent[i] += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN) closed = true;
      // A slow head's later bytes go by the clock, not by the room to send them.
      if (slow || plan.sent[i] >= plan.head.size()) slot.events = POLLIN;
    }
    if (closed) {
      ::close(slot.fd);
      slot.fd = -1;
    }
  }
  slowByteDue = false;
}

[[noreturn]] void runChild(FloodPlan& plan, int ready, int hold) {
  ::alarm(60);  // never outlives a broken test
  const rlimit files{kChildOpenFiles, kChildOpenFiles};
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (::setgroups(0, nullptr) != 0 || ::setgid(plan.uid) != 0 || ::setuid(plan.uid) != 0) ::_exit(2);
  std::size_t opened = 0;
  bool slowByteDue = false;
  bool told = false;
  int rounds = 0;
  for (;;) {
    pollfd stop{hold, POLLIN, 0};
    if (::poll(&stop, 1, 0) != 0) break;  // the parent let go (or closed the pipe)
    floodRound(plan, opened, slowByteDue);
    if (!told) {
      [[maybe_unused]] const ssize_t sent = ::write(ready, "y", 1);
      told = true;
    }
    std::vector<pollfd>& slots = plan.slots;
    ::poll(slots.data(), slots.size(), 20);
    if (++rounds % 10 == 0) slowByteDue = true;
  }
  ::_exit(0);
}

}  // namespace

ForeignFlood::ForeignFlood(int port, const std::vector<FloodClient>& clients) {
  int ready[2];
  int hold[2];
  if (::pipe(ready) != 0 || ::pipe(hold) != 0) return;
  std::vector<FloodPlan> plans;
  for (std::size_t k = 0; k < clients.size(); ++k) {
    FloodPlan plan;
    plan.kind = clients[k].kind;
    plan.uid = clients[k].uid;
    plan.to.sin_family = AF_INET;
    plan.to.sin_port = htons(static_cast<std::uint16_t>(port));
    plan.to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < kAddressesEach; ++i) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      // 127.<1 + child / 250>.<2 + child % 250>.<1..40>: apart from the owner's 127.0.0.1.
      const auto child = static_cast<unsigned>(k);
      from.sin_addr.s_addr =
          htonl(0x7f000000u | ((child / 250u) << 16) | ((2u + child % 250u) << 8) | static_cast<unsigned>(i + 1));
      plan.from.push_back(from);
    }
    plan.head = "GET /ping HTTP/1.1\r\nHost: localhost\r\nX-Pad: ";
    plan.startBytes = plan.head.size();
    if (plan.kind == FloodKind::LongHead) plan.head += std::string(kLongHeadBytes, 'a');
    if (plan.kind == FloodKind::SlowHead) plan.head += std::string(4096, 'a');
    plan.slots.assign(static_cast<std::size_t>(clients[k].held), pollfd{-1, 0, 0});
    plan.sent.assign(static_cast<std::size_t>(clients[k].held), 0);
    plans.push_back(std::move(plan));
  }
  for (FloodPlan& plan : plans) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      runChild(plan, ready[1], hold[0]);
    }
    if (pid > 0) children_.push_back(pid);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  ready_.reset(ready[0]);
  hold_.reset(hold[1]);
}

ForeignFlood::~ForeignFlood() {
  hold_.reset();
  for (const pid_t pid : children_) {
    bool ended = false;
    for (int waited = 0; waited < 5000 && !ended; waited += 10) {
      ended = ::waitpid(pid, nullptr, WNOHANG) == pid;
      if (!ended) ::usleep(10'000);
    }
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
}

bool ForeignFlood::running(std::chrono::milliseconds wait) {
  std::size_t reported = 0;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (reported < children_.size() && std::chrono::steady_clock::now() < deadline) {
    pollfd waiter{ready_.get(), POLLIN, 0};
    if (::poll(&waiter, 1, 100) <= 0) continue;
    char bytes[64];
    const ssize_t got = ::read(ready_.get(), bytes, sizeof bytes);
    if (got <= 0) break;
    reported += static_cast<std::size_t>(std::count(bytes, bytes + got, 'y'));
  }
  return !children_.empty() && reported == children_.size();
}

}  // namespace deze::test
