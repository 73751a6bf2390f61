#pragma once
// Scripts xAI's Responses endpoint (live web and X search) and plain web pages on a
// FakeXaiServer or any FakeHttpServer.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/FakeXaiServer.h"

namespace deze::test {

inline constexpr const char* kResponsesPath = "/v1/responses";

class FakeXaiSearch {
 public:
  explicit FakeXaiSearch(FakeHttpServer& server) : server_(server) {}

  // A Responses answer as xAI writes it: one "message" item whose "output_text" parts
  // are `texts`, and top-level "citations" unless it is null.
  static nlohmann::json answer(const std::vector<std::string>& texts, const nlohmann::json& citations);

  // POST /v1/responses answers `reply` from now on.
  void answerSearch(const FakeReply& reply);
  void answerSearch(const nlohmann::json& body) { answerSearch(FakeReply::json(200, body)); }

  // The search requests received, in order.
  std::vector<RecordedRequest> searchRequests() const { return server_.requestsTo(kResponsesPath); }

  // GET `path` answers `reply`; returns the page's full URL.
  std::string servePage(const std::string& path, const FakeReply& reply);
  std::string servePage(const std::string& path, const std::string& html) {
    return servePage(path, FakeReply::text(200, html, "text/html"));
  }

 private:
  FakeHttpServer& server_;
};

}  // namespace deze::test
