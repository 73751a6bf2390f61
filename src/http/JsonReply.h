#pragma once
// How routes answer: JSON bodies with content type "application/json", failures as
// {"error": message}.

#include <nlohmann/json.hpp>
#include <string>

#include "http/HttpReply.h"

namespace deze {

// Answers `value` compactly (invalid UTF-8 replaced) with the given status.
void replyJson(HttpReply& res, int status, const nlohmann::json& value);
// Answers {"error": message}.
void replyError(HttpReply& res, int status, const std::string& message);
// Answers text that already is JSON.
void replyJsonText(HttpReply& res, int status, std::string body);

}  // namespace deze
