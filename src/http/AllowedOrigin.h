#pragma once
// The one other web origin whose pages may read the API's answers: its check and its
// reading from the saved serve settings. The server's configuration record, with its
// defaults, is settings/RunSettings.h; the saved serve settings and what they change are
// settings/ServeSettings.h.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace deze {

// The web origin whose pages may read the API's answers: the text member
// "allowed_origin" of the serve settings, or "" (only the server's own page) when it
// is absent, not text, empty or not one origin (refused with a warning).
std::string allowedOriginFromSettings(const nlohmann::json& settings);

// Exactly one origin: scheme "http" or "https", "://", a host name, IPv4 address or
// bracketed IPv6 address, and an optional ":port"; nothing after it.
bool isValidWebOrigin(std::string_view origin);

}  // namespace deze
