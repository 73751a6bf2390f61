#include "http/MultipartReader.h"

#include <utility>

#include "http/HeaderText.h"
#include "text/AsciiText.h"

namespace deze {

namespace {

// A part's head is a few short lines; anything longer is no form a browser sends.
constexpr std::size_t kMostPartHeadBytes = 16 * 1024;
constexpr std::size_t kMostBoundaryBytes = 70;

// A parameter value: a token, or a quoted string with backslash escapes.
std::string parameterValue(std::string_view raw) {
  raw = trimmed(raw, kHeaderBlanks);
  if (raw.size() < 2 || raw.front() != '"') return std::string(raw);
  std::string value;
  for (std::size_t i = 1; i < raw.size() && raw[i] != '"'; ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
    value.push_back(raw[i]);
  }
  return value;
}

// The value of parameter `name` in "type; a=b; c=\"d\""; none when absent. Semicolons
// inside quoted values are kept.
std::optional<std::string> headerParameter(std::string_view field, std::string_view name) {
  std::size_t pos = 0;
  bool quoted = false;
  std::size_t start = 0;
  for (; pos <= field.size(); ++pos) {
    const bool end = pos == field.size();
    if (!end && field[pos] == '"' && (pos == 0 || field[pos - 1] != '\\')) quoted = !quoted;
    if (!end && (quoted || field[pos] != ';')) continue;
    const std::string_view element = field.substr(start, pos - start);
    start = pos + 1;
    const std::size_t equals = element.find('=');
    if (equals == std::string_view::npos) continue;
    if (equalsNoCase(trimmed(element.substr(0, equals), kHeaderBlanks), name))
      return parameterValue(element.substr(equals + 1));
  }
  return std::nullopt;
}

FormPartHead partHeadOf(std::string_view head) {
  FormPartHead part;
  std::size_t pos = 0;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trimmed(line.substr(0, colon), kHeaderBlanks);
    const std::string_view value = trimmed(line.substr(colon + 1), kHeaderBlanks);
    if (equalsNoCase(name, "Content-Disposition")) {
      part.name = headerParameter(value, "name").value_or("");
      part.filename = headerParameter(value, "filename").value_or("");
    } else if (equalsNoCase(name, "Content-Type")) {
      part.contentType = std::string(value);
    }
  }
  return part;
}

}  // namespace

std::optional<std::string> MultipartReader::boundaryOf(std::string_view contentType) {
  const std::string_view type = trimmed(contentType.substr(0, contentType.find(';')), kHeaderBlanks);
  if (!equalsNoCase(type, "multipart/form-data")) return std::nullopt;
  auto boundary = headerParameter(contentType, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > kMostBoundaryBytes) return std::nullopt;
  return boundary;
}

MultipartReader::MultipartReader(const std::string& boundary, PartBegin onPart, PartContent onContent)
    // The first boundary may open the body: it is read as if a line end came before it.
    : delimiter_("\r\n--" + boundary), onPart_(std::move(onPart)), onContent_(std::move(onContent)), pending_("\r\n") {}

bool MultipartReader::feed(std::string_view bytes) {
  if (state_ == State::Failed) return false;
  if (state_ == State::Done) return true;  // the epilogue is not read
  pending_.append(bytes);
  while (step()) {
  }
  return state_ != State::Failed;
}

bool MultipartReader::fail() {
  state_ = State::Failed;
  pending_.clear();
  return false;
}

// One step of the state machine; false when it needs more bytes (or has ended).
bool MultipartReader::step() {
  switch (state_) {
    case State::Preamble: return readPreamble();
    case State::AfterBoundary: return readAfterBoundary();
    case State::PartHead: return readPartHead();
    case State::Content: return readContent();
    case State::Done:
    case State::Failed: break;
  }
  return false;
}

bool MultipartReader::readPreamble() {
  const std::size_t found = pending_.find(delimiter_);
  if (found == std::string::npos) {
    // Keep what may be the start of the delimiter.
    if (pending_.size() >= delimiter_.size()) pending_.erase(0, pending_.size() - delimiter_.size() + 1);
    return false;
  }
  pending_.erase(0, found + delimiter_.size());
  state_ = State::AfterBoundary;
  return true;
}

bool MultipartReader::readAfterBoundary() {
  if (pending_.size() < 2) return false;
  if (pending_.compare(0, 2, "--") == 0) {
    state_ = State::Done;
    pending_.clear();
    return false;
  }
  if (pending_.compare(0, 2, "\r\n") != 0) return fail();
  pending_.erase(0, 2);
  state_ = State::PartHead;
  return true;
}

bool MultipartReader::readPartHead() {
  // A part without header lines starts with the empty line at once.
  if (pending_.size() >= 2 && pending_.compare(0, 2, "\r\n") == 0) {
    pending_.erase(0, 2);
    if (!onPart_(FormPartHead{})) return fail();
    state_ = State::Content;
    return true;
  }
  const std::size_t end = pending_.find("\r\n\r\n");
  if (end == std::string::npos) {
    if (pending_.size() > kMostPartHeadBytes) return fail();
    return false;
  }
  if (end > kMostPartHeadBytes) return fail();
  const FormPartHead head = partHeadOf(std::string_view(pending_).substr(0, end));
  pending_.erase(0, end + 4);
  if (!onPart_(head)) return fail();
  state_ = State::Content;
  return true;
}

bool MultipartReader::readContent() {
  const std::size_t found = pending_.find(delimiter_);
  if (found == std::string::npos) {
    // All but what may be the start of the delimiter is content.
    if (pending_.size() < delimiter_.size()) return false;
    const std::size_t safe = pending_.size() - delimiter_.size() + 1;
    if (!onContent_(std::string_view(pending_).substr(0, safe))) return fail();
    pending_.erase(0, safe);
    return false;
  }
  if (found > 0 && !onContent_(std::string_view(pending_).substr(0, found))) return fail();
  pending_.erase(0, found + delimiter_.size());
  state_ = State::AfterBoundary;
  return true;
}

}  // namespace deze
