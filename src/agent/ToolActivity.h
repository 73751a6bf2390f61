#pragma once
// The human-readable result line the agent loop reports for every tool it ran. The
// lines are for people only: the model always receives the unabridged result.

#include <string>

namespace deze {

// Which limits the result line uses: Compact for chat views, Full for a terminal.
//   raw text of other tools: 200 / 65536 bytes;  shell "stdout": 500 / 65536 bytes;
//   read "content": 400 / 65536 bytes;  search matches: 8 / 200;  directory entries: 12 / 200.
// An error message is never cut. Every byte cut ends on a whole UTF-8 character.
//
// "[Tool] <name>: " followed by a per-tool digest of the JSON result. Never fails: a
// result that is not JSON, or whose members have unexpected types, gives the prefix
// and the raw result text cut at the general limit.
std::string formatToolResultForDisplay(const std::string& name, const std::string& result, bool full);

}  // namespace deze
