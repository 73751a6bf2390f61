#pragma once
// Runs a piece of a test in a child process as another user of the machine (the tests
// run as the superuser), and hands back the text it produced.

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

namespace deze::test {

// Forks, becomes `uid` (group and supplementary groups too) in the child, runs `body`
// there and returns the text it returned; nullopt when the child could not become the
// user or did not end within `limit` (it is killed then).
template <typename Body>
std::optional<std::string> outputOfChildAs(uid_t uid, Body body, std::chrono::milliseconds limit) {
  int ends[2];
  if (::pipe(ends) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    const std::string text = body();
    const ssize_t written = ::write(ends[1], text.data(), text.size());
    ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 3);
  }
  ::close(ends[1]);
  std::optional<std::string> text = std::string();
  char buffer[4096];
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{ends[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
      text.reset();
      break;
    }
    const ssize_t got = ::read(ends[0], buffer, sizeof buffer);
    if (got <= 0) break;
    text->append(buffer, static_cast<std::size_t>(got));
  }
  ::close(ends[0]);
  if (child > 0) {
    ::kill(child, SIGKILL);  // gone already unless it hung
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) text.reset();
  }
  return text;
}

}  // namespace deze::test
