#include "support/FakeXaiSearch.h"

namespace deze::test {

nlohmann::json FakeXaiSearch::answer(const std::vector<std::string>& texts, const nlohmann::json& citations) {
  nlohmann::json content = nlohmann::json::array();
  for (const auto& text : texts) content.push_back({{"type", "output_text"}, {"text", text}});
  nlohmann::json body = {
      {"id", "resp_fake"},
      {"output", nlohmann::json::array({{{"type", "web_search_call"}, {"status", "completed"}},
                                        {{"type", "message"}, {"role", "assistant"}, {"content", content}}})},
  };
  if (!citations.is_null()) body["citations"] = citations;
  return body;
}

void FakeXaiSearch::answerSearch(const FakeReply& reply) { server_.on("POST", kResponsesPath, reply); }

std::string FakeXaiSearch::servePage(const std::string& path, const FakeReply& reply) {
  server_.on("GET", path, reply);
  return server_.baseUrl() + path;
}

}  // namespace deze::test
