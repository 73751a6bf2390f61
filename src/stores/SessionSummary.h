#pragma once
// What the sessions list shows of each saved session, read without building the
// conversations.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace deze {

struct SessionSummary {
  std::string name;                  // the session's folder name
  std::uint64_t size = 0;            // bytes of its "session.json"; 0 when unreadable
  std::int64_t modifiedSeconds = 0;  // last write of "session.json" (Unix seconds); 0 when unreadable
  std::int64_t messageCount = 0;     // elements of its "messages" array; 0 when there is none
};

// The number of elements of the top-level "messages" array of a JSON document; 0 when
// the text is not valid JSON, not an object or has no "messages" array.
std::int64_t countSessionMessages(std::string_view json);

// One summary per folder of `sessionsDir` that holds "session.json", in the order the
// folder lists them. A missing or unreadable folder gives none; a failure on one entry
// skips that entry. Never throws.
std::vector<SessionSummary> listSessionSummaries(const std::string& sessionsDir);

}  // namespace deze
