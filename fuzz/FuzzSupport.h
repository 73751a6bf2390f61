#pragma once
// What every fuzz target shares: a check that ends the run with its reason (libFuzzer
// then keeps the input), a private scratch folder, and split points derived from the
// input itself, so that a reader fed in pieces can be compared with one fed whole.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace deze::fuzz {

// Ends the process, so that libFuzzer records the input as a finding.
[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz oracle failed: %s\n", what);
  if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void check(bool holds, const char* what, std::string_view detail = {}) {
  if (!holds) fail(what, detail);
}

// A fresh folder for this process below TMPDIR (else /tmp), removed when it ends.
const std::string& scratchDir();

// Removes everything inside `dir` and creates it again, empty.
void resetDir(const std::string& dir);

// Writes `content` to `path`, creating the folders on the way; aborts on failure.
void writeFile(const std::string& path, std::string_view content, unsigned mode = 0600);

// Cut positions (ascending, inside (0, size)) drawn from a generator seeded by the
// bytes, so the same input always gives the same pieces.
std::vector<std::size_t> cutsFor(std::string_view bytes, std::size_t maxCuts = 16);

// Every position inside a text of `size` bytes: pieces of one byte each.
std::vector<std::size_t> everyByte(std::size_t size);

// Hands `bytes` to `feed` in the pieces that the ascending `cuts` mark.
template <typename Feed>
void feedInPieces(std::string_view bytes, const std::vector<std::size_t>& cuts, Feed&& feed) {
  std::size_t at = 0;
  for (const std::size_t cut : cuts) {
    feed(bytes.substr(at, cut - at));
    at = cut;
  }
  feed(bytes.substr(at));
}

// Sets HOME, TMPDIR and the proxy variables for a run that must stay inside the scratch
// folder and talk to 127.0.0.1 only.
void confineEnvironment(const std::string& home);

}  // namespace deze::fuzz
