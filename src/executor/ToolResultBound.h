#pragma once
// The bound on what one tool answer sends to the model. Every answer goes into the
// conversation, is sent again on every later turn and is saved with the session, so an
// answer the size of a large command output would make every later request of the
// session exceed the model's context.

#include <cstddef>
#include <string>

namespace deze {

// The most bytes of one tool answer that reach the model (about 16,000 tokens).
inline constexpr std::size_t kMaxToolResultBytes = 64u << 10;

// `result` unchanged when it holds at most `limit` bytes. Otherwise a JSON object keeps
// its members, its longest texts shortened to their start and end around a line saying
// how many bytes were left out, and gains "result_cut" saying so; any other answer (or
// an object that still does not fit) becomes {"result_cut": ..., "result_text": start and
// end of the answer's text}. The bounded answer is valid JSON of at most `limit` bytes
// (for limits of a few KiB and more).
std::string boundToolResult(const std::string& result, std::size_t limit = kMaxToolResultBytes);

}  // namespace deze
