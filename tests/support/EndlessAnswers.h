#pragma once
// A fake of every outside service at once that answers each request, whatever its
// method and path, with a body that never ends or that nests without end: for tests and
// benchmarks of the bounds the program keeps on outside answers. Each answer is
// close-delimited (no length, no chunks), so only the client's own bound ends it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace deze::test {

class LoopbackListener;

enum class EndlessBody {
  Brackets,        // "[[[[..." without end: JSON nesting that never closes
  LongString,      // {"data":"xxxx... without end
  DeepNesting,     // 3 MiB of "[" then the matching "]": within the size bound, far past the depth bound
  ContentEvents,   // an event stream of content deltas without end
  ArgumentEvents,  // an event stream of one tool call's argument deltas without end
  NestedEvent,     // an event stream whose first event nests 3 MiB deep, then a short answer
  EmptyToolCalls,  // an event stream of tool-call deltas without end, each a new call with no text
};

// One event line of `count` tool-call deltas of the indices from `firstIndex` on, each
// with nothing but its index (`{"index": N}`): every one a new call without any text.
std::string emptyToolCallsEvent(std::uint64_t firstIndex, std::size_t count);

class EndlessAnswers {
 public:
  explicit EndlessAnswers(EndlessBody body, int status = 200);
  ~EndlessAnswers();
  EndlessAnswers(const EndlessAnswers&) = delete;
  EndlessAnswers& operator=(const EndlessAnswers&) = delete;

  void setBody(EndlessBody body) { body_.store(body); }
  std::string baseUrl() const;
  int port() const;
  // Requests whose head arrived, and the body bytes sent in all answers so far.
  std::size_t requests() const { return requests_.load(); }
  std::uint64_t bytesSent() const { return bytesSent_.load(); }
  // Connections still being answered.
  int answering() const { return answering_.load(); }

 private:
  void answer(int fd, const std::atomic<bool>& stopping);

  std::atomic<EndlessBody> body_;
  int status_;
  std::atomic<std::size_t> requests_{0};
  std::atomic<std::uint64_t> bytesSent_{0};
  std::atomic<int> answering_{0};
  std::unique_ptr<LoopbackListener> listener_;
};

}  // namespace deze::test
