#include "http/RequestTarget.h"

#include "net/HttpUrl.h"
#include "text/AsciiText.h"

namespace deze {

namespace {

// The length of an "http://" or "https://" prefix (of any case); 0 for another start.
std::size_t absoluteSchemeLength(std::string_view target) {
  for (const std::string_view scheme : {std::string_view("http://"), std::string_view("https://")})
    if (startsWithNoCase(target, scheme)) return scheme.size();
  return 0;
}

void splitQuery(std::string_view query, RequestTarget& split) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t equals = pair.find('=');
    const std::string_view name = pair.substr(0, equals);
    if (name.empty()) continue;
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
    split.params.emplace(percentDecoded(name), percentDecoded(value));
  }
}

// The path and query of an origin-form target (or of an absolute one's rest).
void splitPathAndQuery(std::string_view target, RequestTarget& split) {
  const std::size_t question = target.find('?');
  split.path = percentDecoded(target.substr(0, question));
  if (question != std::string_view::npos) splitQuery(target.substr(question + 1), split);
}

}  // namespace

RequestTarget splitRequestTarget(std::string_view target) {
  RequestTarget split;
  if (target.starts_with('/')) {
    splitPathAndQuery(target, split);
    return split;
  }
  if (target == "*") {
    split.form = TargetForm::Asterisk;
    split.path = "*";
    return split;
  }
  const std::size_t scheme = absoluteSchemeLength(target);
  if (scheme == 0) {
    split.form = TargetForm::Invalid;
    return split;
  }
  const std::string_view rest = target.substr(scheme);
  const std::size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view authority = rest.substr(0, authorityEnd);
  // RFC 9110 4.2.1: an http URI names a host; user information in it is refused
  // (4.2.4), so that "http://trusted@other/" cannot pass for the first name.
  if (authority.empty() || authority.find('@') != std::string_view::npos) {
    split.form = TargetForm::Invalid;
    return split;
  }
  split.form = TargetForm::Absolute;
  split.authority = std::string(authority);
  const std::string_view pathAndQuery = rest.substr(authorityEnd);
  if (pathAndQuery.starts_with('#')) {
    split.form = TargetForm::Invalid;
    return split;
  }
  splitPathAndQuery(pathAndQuery, split);
  if (split.path.empty()) split.path = "/";
  return split;
}

}  // namespace deze
