/*
 * Builds scripted chat-completion streams as server-sent events and serves them from a
 * FakeHttpServer, along with error bodies and model lists. ChatStreamScript collects one text
 * event per call, each a data event or a raw line. pieces re-cuts the joined events into
 * fixed-size chunks. chatStreamReply wraps those chunks in a streamed FakeReply with the
 * delivery's delays and drop setting.
 */
#include "support/FakeXaiChat.h"

#include <algorithm>

namespace deze::test {
namespace {

using nlohmann::json;

// Every delta chunk carries one choice at index 0 and the same fixed id.
json deltaPayload(const json& delta) {
  return {{"id", "chatcmpl-fake"},
          {"object", "chat.completion.chunk"},
          {"choices", json::array({{{"index", 0}, {"delta", delta}}})}};
}

}  // namespace

void ChatStreamScript::addData(const std::string& payloadText) {
  // The line end is chosen when the event is added, so crlf affects only events added after it.
  // Each data event ends with two line ends, the blank line that separates events.
  const char* end = crlf_ ? "\r\n" : "\n";
  events_.push_back("data: " + payloadText + end + end);
}

ChatStreamScript& ChatStreamScript::content(const std::string& text) {
  return payload(deltaPayload({{"content", text}}));
}

ChatStreamScript& ChatStreamScript::reasoning(const std::string& text) {
  return payload(deltaPayload({{"reasoning_content", text}}));
}

ChatStreamScript& ChatStreamScript::toolCall(std::uint64_t index, const std::string& id,
                                             const std::string& name, const std::string& arguments) {
  // The opening piece of a tool call carries its id, type and name along with the given arguments.
  json call = {{"index", index},
               {"id", id},
               {"type", "function"},
               {"function", {{"name", name}, {"arguments", arguments}}}};
  return payload(deltaPayload({{"tool_calls", json::array({call})}}));
}

ChatStreamScript& ChatStreamScript::toolArguments(std::uint64_t index, const std::string& piece) {
  // Continuation pieces carry only the index and an argument fragment, with no id or name, so they
  // are tied to the call opened under the same index.
  json call = {{"index", index}, {"function", {{"arguments", piece}}}};
  return payload(deltaPayload({{"tool_calls", json::array({call})}}));
}

ChatStreamScript& ChatStreamScript::usage(std::uint64_t prompt, std::uint64_t completion,
                                          std::uint64_t reasoning, UsageShape shape) {
  json counts;
  // The Completions shape gives prompt, completion and total tokens: prompt 10 and completion 5
  // give a total of 15. The other shape names input and output tokens and nests reasoning. In both
  // shapes reasoning appears only when it is above zero.
  if (shape == UsageShape::Completions) {
    counts = {
        {"prompt_tokens", prompt}, {"completion_tokens", completion}, {"total_tokens", prompt + completion}};
    if (reasoning > 0) counts["reasoning_tokens"] = reasoning;
  } else {
    counts = {{"input_tokens", prompt}, {"output_tokens", completion}};
    if (reasoning > 0) counts["output_tokens_details"] = {{"reasoning_tokens", reasoning}};
  }
  // Usage chunks have an empty choices array.
  return payload({{"id", "chatcmpl-fake"}, {"choices", json::array()}, {"usage", counts}});
}

ChatStreamScript& ChatStreamScript::usageNull() {
  // A delta with empty content whose usage member is present but null.
  json value = deltaPayload({{"content", ""}});
  value["usage"] = nullptr;
  return payload(value);
}

ChatStreamScript& ChatStreamScript::payload(const json& value) {
  addData(value.dump());
  return *this;
}

ChatStreamScript& ChatStreamScript::line(const std::string& text) {
  // A raw line with no data prefix and a single line end, for lines that are not complete events.
  events_.push_back(text + (crlf_ ? "\r\n" : "\n"));
  return *this;
}

ChatStreamScript& ChatStreamScript::done() {
  // The end marker is sent as plain text rather than a JSON payload.
  addData("[DONE]");
  return *this;
}

ChatStreamScript& ChatStreamScript::crlf(bool on) {
  crlf_ = on;
  return *this;
}

ChatStreamScript& ChatStreamScript::withoutFinalLineEnd() {
  cutFinalLineEnd_ = true;
  return *this;
}

std::vector<std::string> ChatStreamScript::pieces(std::size_t pieceSize) const {
  std::vector<std::string> events = events_;
  // Strips trailing line ends from the last event. An event that was nothing but line ends, such
  // as line(""), is dropped and the one before it is stripped in turn, so the stream ends on its
  // last visible character.
  if (cutFinalLineEnd_) {
    while (!events.empty()) {
      std::string& last = events.back();
      while (!last.empty() && (last.back() == '\n' || last.back() == '\r')) last.pop_back();
      if (!last.empty()) break;
      events.pop_back();
    }
  }
  // Size zero keeps one piece per event. Otherwise the whole stream is cut every pieceSize
  // characters: 25 characters at size 10 give pieces of 10, 10 and 5, which may split an event or
  // a line end.
  if (pieceSize == 0) return events;
  std::string whole;
  for (const auto& event : events) whole += event;
  std::vector<std::string> out;
  for (std::size_t at = 0; at < whole.size(); at += pieceSize) out.push_back(whole.substr(at, pieceSize));
  return out;
}

std::string ChatStreamScript::text() const {
  std::string whole;
  // Joining the pieces gives the whole stream whatever their size.
  for (const auto& piece : pieces()) whole += piece;
  return whole;
}

FakeReply chatStreamReply(const ChatStreamScript& script, const ChatStreamDelivery& delivery) {
  FakeReply reply = FakeReply::stream(script.pieces(delivery.pieceSize));
  // An empty script is answered as an empty stream, not as an empty JSON body.
  if (reply.chunks.empty()) reply = FakeReply::text(200, "", "text/event-stream");
  // The delivery settings are copied onto either form of reply, including the empty one.
  reply.delay = delivery.delay;
  reply.chunkDelay = delivery.pieceDelay;
  reply.dropAfterChunks = delivery.dropAtEnd;
  return reply;
}

void serveChatStream(FakeHttpServer& server, const std::string& path, const ChatStreamScript& script,
                     const ChatStreamDelivery& delivery) {
  server.on("POST", path, chatStreamReply(script, delivery));
}

FakeReply chatErrorReply(int status, const std::string& message, ErrorShape shape) {
  json body;
  // CodeAndText puts the message in a top-level error string beside a fixed code; the other shape
  // nests message and type in an error object.
  if (shape == ErrorShape::CodeAndText) {
    body = {{"code", "Client specified an invalid argument"}, {"error", message}};
  } else {
    body = {{"error", {{"message", message}, {"type", "invalid_request_error"}}}};
  }
  return FakeReply::json(status, body);
}

json modelListBody(const std::vector<json>& models, ModelListShape shape) {
  json list = json::array();
  for (const auto& model : models) list.push_back(model);
  switch (shape) {
    // The same models appear as a list object under data, under a models member, or as the bare
    // array.
    case ModelListShape::Data: return {{"object", "list"}, {"data", list}};
    case ModelListShape::Models: return {{"models", list}};
    case ModelListShape::BareArray: return list;
  }
  // Reached only for a value outside the three shapes, which falls back to the bare array.
  return list;
}

void serveModelLists(FakeHttpServer& server, const FakeReply& models, const FakeReply& languageModels) {
  server.on("GET", kXaiModelsPath, models);
  server.on("GET", kXaiLanguageModelsPath, languageModels);
}

}  // namespace deze::test
