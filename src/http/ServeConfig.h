#pragma once
// What the server checks of its configuration: the one other web origin whose pages
// may read the API's answers. The configuration record itself, with its defaults, is
// core/RunSettings.h; the saved serve settings and what they change are
// credentials/ServeSettings.h (included for the callers that apply them).

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/RunSettings.h"
#include "credentials/ServeSettings.h"

namespace deze {

// The web origin whose pages may read the API's answers: the text member
// "allowed_origin" of the serve settings, or "" (only the server's own page) when it
// is absent, not text, empty or not one origin (refused with a warning).
std::string allowedOriginFromSettings(const nlohmann::json& settings);

// Exactly one origin: scheme "http" or "https", "://", a host name, IPv4 address or
// bracketed IPv6 address, and an optional ":port"; nothing after it.
bool isValidWebOrigin(std::string_view origin);

}  // namespace deze
