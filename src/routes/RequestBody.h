#pragma once
// How the routes read what a client posts: one bounded JSON parse for every body, and
// the refusal of the bodies a plain HTML form can send.

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "http/HttpReply.h"
#include "http/IncomingRequest.h"

namespace deze {

// Whether a Content-Type value names a body that a plain HTML form can send
// (application/x-www-form-urlencoded, multipart/form-data, text/plain), parameters and
// letter case aside.
bool isFormContentType(std::string_view contentType);

// True, after answering 415, when the request is a POST sent as a form: no page of
// another site can draw a form that posts to a route that takes JSON or no body, as
// such a post needs no permission of the browser's.
bool refusedAsForm(const IncomingRequest& req, HttpReply& res);

// The request body parsed as JSON within the bounds of all outside JSON, or nullopt
// after answering 400 "invalid JSON". A valid JSON value that is not an object comes
// back as it is; reading members from it is the route's matter.
std::optional<nlohmann::json> jsonBodyOf(const IncomingRequest& req, HttpReply& res);

}  // namespace deze
