#pragma once
// A raw-socket HTTP client for chat streams: it sends one POST /api/chat and reads the
// answer as it arrives, chunk by chunk, so that tests see exactly what went over the
// wire (headers, every chunk, the terminating chunk, the close).

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/RawConnection.h"
#include "text/AsciiText.h"

namespace deze::test {

class ChatStreamClient {
 public:
  ChatStreamClient(int port, const std::string& body, const std::string& path = "/api/chat")
      : connection_(port) {
    if (!connection_.connected()) return;
    const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nAccept-Encoding: gzip, deflate, br\r\nContent-Type: application/json\r\n"
                                "Content-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    connection_.send(request);
  }

  void close() { connection_.close(); }
  // The request is all sent: the client shuts down its sending side and reads on.
  void closeSending() { connection_.closeSending(); }
  // Goes away with a reset, as a killed client.
  void reset() { connection_.reset(); }

  // Reads the status line and headers. False on time-out or close.
  bool readHeaders(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    while (headerEnd_ == std::string::npos) {
      if (!fill(timeout)) return false;
      headerEnd_ = buffer_.find("\r\n\r\n");
    }
    const std::string head = buffer_.substr(0, headerEnd_);
    buffer_.erase(0, headerEnd_ + 4);
    status = std::stoi(head.substr(9, 3));
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
      const std::size_t end = std::min(head.find("\r\n", pos + 2), head.size());
      const std::string line = head.substr(pos + 2, end - pos - 2);
      const std::size_t colon = line.find(':');
      std::string name = asciiLowered(line.substr(0, colon));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      headers.emplace(name, value);
      pos = end == head.size() ? std::string::npos : end;
    }
    return true;
  }

  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? "" : it->second;
  }
  std::size_t headerCount(const std::string& lowerName) const { return headers.count(lowerName); }

  // The next chunk of a chunked body; nullopt on time-out, close, or after the
  // terminating chunk (then `terminated` is true).
  std::optional<std::string> nextChunk(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (terminated) return std::nullopt;
    for (;;) {
      const std::size_t lineEnd = buffer_.find("\r\n");
      if (lineEnd != std::string::npos) {
        const std::size_t size = std::stoul(buffer_.substr(0, lineEnd), nullptr, 16);
        if (buffer_.size() >= lineEnd + 2 + size + 2) {
          std::string chunk = buffer_.substr(lineEnd + 2, size);
          buffer_.erase(0, lineEnd + 2 + size + 2);
          if (size == 0) {
            terminated = true;
            return std::nullopt;
          }
          return chunk;
        }
      }
      if (!fill(timeout)) return std::nullopt;
    }
  }

  // Every chunk up to the terminating chunk.
  std::vector<std::string> readAllChunks(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::vector<std::string> chunks;
    while (auto chunk = nextChunk(timeout)) chunks.push_back(*chunk);
    return chunks;
  }

  // A plain (not chunked) body of Content-Length bytes.
  std::string readBody(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const std::size_t length = std::stoul(header("content-length").empty() ? "0" : header("content-length"));
    while (buffer_.size() < length && fill(timeout)) {
    }
    return buffer_.substr(0, length);
  }

  // True when the server closed the connection (within the time-out).
  bool closedByServer(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    while (fill(timeout)) {
    }
    return connection_.peerClosed();
  }

  int status = 0;
  std::multimap<std::string, std::string> headers;
  bool terminated = false;

 private:
  bool fill(std::chrono::milliseconds timeout) {
    if (!connection_.connected()) return false;
    const std::string piece = connection_.receive(timeout);
    buffer_ += piece;
    return !piece.empty();
  }

  RawConnection connection_;
  std::string buffer_;
  std::size_t headerEnd_ = std::string::npos;
};

// The event of one frame "data: <json>\n\n"; a discarded value when the frame has
// another shape.
inline nlohmann::json frameEvent(const std::string& frame) {
  if (!frame.starts_with("data: ") || !frame.ends_with("\n\n")) return nlohmann::json::value_t::discarded;
  return nlohmann::json::parse(frame.substr(6, frame.size() - 8), nullptr, false);
}

inline std::vector<nlohmann::json> frameEvents(const std::vector<std::string>& frames) {
  std::vector<nlohmann::json> events;
  for (const auto& frame : frames) events.push_back(frameEvent(frame));
  return events;
}

// Reads the stream's events up to (and with) the first of type `type`, or all of them
// when none has it.
inline std::vector<nlohmann::json> eventsUpTo(ChatStreamClient& chat, const std::string& type) {
  std::vector<nlohmann::json> events;
  while (auto frame = chat.nextChunk()) {
    events.push_back(frameEvent(*frame));
    if (events.back()["type"] == type) break;
  }
  return events;
}

}  // namespace deze::test
