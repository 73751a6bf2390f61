#pragma once
// The server's live token counters: every chat since start, and split by the route
// that bills it. The counters saturate: a sum past the largest value stays there.

#include <atomic>
#include <cstdint>
#include <string>

#include "records/Saturating.h"

namespace deze {

class TokenCounters {
 public:
  struct Snapshot {
    std::uint64_t prompt = 0;
    std::uint64_t completion = 0;
    std::uint64_t promptPlatform = 0;
    std::uint64_t completionPlatform = 0;
    std::uint64_t promptXai = 0;
    std::uint64_t completionXai = 0;

    // Prompt and completion tokens together, saturated like the counters.
    std::uint64_t total() const { return saturatingAdd(prompt, completion); }
  };

  // Adds one report; `billing` "platform" counts on the platform's side, anything else
  // on the xAI side.
  void add(const std::string& billing, std::uint64_t promptTokens, std::uint64_t completionTokens) {
    saturatingAddTo(prompt_, promptTokens);
    saturatingAddTo(completion_, completionTokens);
    if (billing == "platform") {
      saturatingAddTo(promptPlatform_, promptTokens);
      saturatingAddTo(completionPlatform_, completionTokens);
    } else {
      saturatingAddTo(promptXai_, promptTokens);
      saturatingAddTo(completionXai_, completionTokens);
    }
  }

  Snapshot snapshot() const {
    return {prompt_.load(),    completion_.load(),   promptPlatform_.load(), completionPlatform_.load(),
            promptXai_.load(), completionXai_.load()};
  }

 private:
  std::atomic<std::uint64_t> prompt_{0};
  std::atomic<std::uint64_t> completion_{0};
  std::atomic<std::uint64_t> promptPlatform_{0};
  std::atomic<std::uint64_t> completionPlatform_{0};
  std::atomic<std::uint64_t> promptXai_{0};
  std::atomic<std::uint64_t> completionXai_{0};
};

}  // namespace deze
