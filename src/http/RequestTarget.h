#pragma once
// The path and query of a request target: the origin form ("/a%20b?x=1&y") or the
// absolute form ("http://host:port/a?x=1", which a server must take too), whose
// authority then stands for the request's Host.

#include <map>
#include <string>
#include <string_view>

namespace deze {

enum class TargetForm {
  Origin,    // "/path?query"
  Absolute,  // "http://authority/path?query" (or "https://")
  Asterisk,  // "*", the whole server (an OPTIONS request's)
  Invalid,   // anything else, such as a path without its leading "/": answered 400
};

struct RequestTarget {
  TargetForm form = TargetForm::Origin;
  std::string path;  // percent-decoded; "/" for an absolute target with an empty path
  std::multimap<std::string, std::string> params;  // percent-decoded names and values
  std::string authority;  // of an absolute target, as sent ("host:port")
};

// Splits `target` into its form, path and query; the query's "&"-separated parameters,
// each "name" or "name=value", are decoded (an empty name is skipped). An absolute target
// without a host or with user information is Invalid; so is "*" for any method but OPTIONS
// (which the caller checks: this function does not know the method).
RequestTarget splitRequestTarget(std::string_view target);

}  // namespace deze
