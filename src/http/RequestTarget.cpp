#include "http/RequestTarget.h"

#include "core/HttpUrl.h"

namespace deze {

RequestTarget splitRequestTarget(std::string_view target) {
  RequestTarget split;
  const std::size_t question = target.find('?');
  split.path = percentDecoded(target.substr(0, question));
  if (question == std::string_view::npos) return split;
  std::string_view rest = target.substr(question + 1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const std::size_t equals = pair.find('=');
    const std::string_view name = pair.substr(0, equals);
    if (name.empty()) continue;
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
    split.params.emplace(percentDecoded(name), percentDecoded(value));
  }
  return split;
}

}  // namespace deze
