#pragma once
// The path and query of a request target ("/a%20b?x=1&y").

#include <map>
#include <string>
#include <string_view>

namespace deze {

struct RequestTarget {
  std::string path;  // percent-decoded
  std::multimap<std::string, std::string> params;  // percent-decoded names and values
};

// Splits `target` at its first "?"; the query's "&"-separated parameters, each "name"
// or "name=value", are decoded (an empty name is skipped).
RequestTarget splitRequestTarget(std::string_view target);

}  // namespace deze
