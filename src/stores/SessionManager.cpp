#include "stores/SessionManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "files/FileIdentity.h"
#include "files/FileIo.h"
#include "files/Paths.h"
#include "text/AsciiText.h"
#include "text/JsonText.h"
#include "text/JsonWriter.h"
#include "text/Utf8.h"

namespace deze {
namespace {

using nlohmann::json;

constexpr const char* kSessionFile = "session.json";
// The names FileIo's atomic rewrite gives its temporary files: ".session.json.tmp.<pid>.<n>".
constexpr std::string_view kTemporaryPrefix = ".session.json.tmp.";
constexpr std::size_t kMaxNameBytes = 255;
constexpr std::string_view kStateSuffix = ".reveruroz/sessions";
// Each new try follows a folder that was removed or replaced while it was being locked;
// more than a few in a row means something keeps replacing it.
constexpr int kLockAttempts = 8;

// A name as it may appear in a log line: quoted, with control characters escaped.
std::string printable(const std::string& name) { return compactJson(json(name)); }

// The home whose ".reveruroz" holds `dir`, when `dir` is such a "sessions" folder.
std::optional<std::string> stateHomeOf(const std::string& dir) {
  if (dir == kStateSuffix) return std::string();
  const std::string suffix = "/" + std::string(kStateSuffix);
  if (dir.size() <= suffix.size() || dir.compare(dir.size() - suffix.size(), suffix.size(), suffix) != 0)
    return std::nullopt;
  const std::string withSlash = dir.substr(0, dir.size() - suffix.size() + 1);
  const std::string home = withSlash.size() > 1 ? withSlash.substr(0, withSlash.size() - 1) : withSlash;
  const std::string ownHome = userHomeDirectory();
  if (!ownHome.empty() && (ownHome == withSlash || ownHome == home)) return ownHome;
  return home;
}

// A library exception's text without its "[json.exception.<kind>.<id>] " tag.
std::string plainJsonError(const std::exception& e) {
  std::string text = e.what();
  if (text.rfind("[json.exception.", 0) == 0) {
    const std::size_t end = text.find("] ");
    if (end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

void setReason(std::string* whyNot, const std::string& reason) {
  if (whyNot) *whyNot = reason;
}

// The process id in a temporary file name of an interrupted save, or 0 when the name is
// not one of ours.
pid_t writerOfTemporary(const std::string& fileName) {
  if (fileName.rfind(kTemporaryPrefix, 0) != 0) return 0;
  const std::string rest = fileName.substr(kTemporaryPrefix.size());
  const std::size_t dot = rest.find('.');
  if (dot == 0 || dot == std::string::npos) return 0;
  pid_t pid = 0;
  for (std::size_t i = 0; i < dot; ++i) {
    if (rest[i] < '0' || rest[i] > '9' || pid > 100000000) return 0;
    pid = pid * 10 + (rest[i] - '0');
  }
  return pid;
}

// Removes the temporary files left in the folder open at `folderFd` (shown as `folder`)
// by saves whose process has ended. Those of a live process (this one included) may
// still become the session file and stay.
void removeStaleTemporaries(int folderFd, const std::string& folder) {
  // A description of its own, so that reading the folder moves no offset of the caller's.
  const int listing = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* dir = ::fdopendir(listing);
  if (!dir) {
    ::close(listing);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string fileName = entry->d_name;
    const pid_t writer = writerOfTemporary(fileName);
    if (writer <= 0 || writer == ::getpid()) continue;
    if (::kill(writer, 0) == 0 || errno != ESRCH) continue;
    if (::unlinkat(::dirfd(dir), fileName.c_str(), 0) == 0)
      spdlog::info("SessionManager: Removed {} left by an interrupted save", folder + "/" + fileName);
  }
  ::closedir(dir);
}

// The path the folder open on `fd` has now, as the system tells it; "" when it cannot
// tell or the folder has been removed.
std::string currentPathOf(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_nlink == 0) return "";
  std::string target(PATH_MAX, '\0');
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
  if (length <= 0 || target.front() != '/') return "";
  target.resize(static_cast<std::size_t>(length));
  return target;
}

// Whether the folder open on `fd` has been removed (a removed folder has no links left).
bool folderRemoved(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && info.st_nlink == 0;
}

// What reading a session file found.
struct SessionFileRead {
  enum class Outcome { Read, Missing, StatusFailed, Unreadable, NotRegular } outcome = Outcome::Read;
  int error = 0;
  std::string text;
};

// Reads `entry` relative to `dirFd` (AT_FDCWD for a whole path): a regular file only, so
// that a FIFO or device planted there cannot block the reader; a final link is followed.
SessionFileRead readSessionFile(int dirFd, const std::string& entry) {
  SessionFileRead read;
  struct stat info {};
  if (::fstatat(dirFd, entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    read.error = errno;
    read.outcome = read.error == ENOENT || read.error == ENOTDIR ? SessionFileRead::Outcome::Missing
                                                                 : SessionFileRead::Outcome::StatusFailed;
    return read;
  }
  UniqueFd fd(::openat(dirFd, entry.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat opened {};
  if (!fd || ::fstat(fd.get(), &opened) != 0) {
    read.outcome = SessionFileRead::Outcome::Unreadable;
    return read;
  }
  if (!S_ISREG(opened.st_mode)) {
    read.outcome = SessionFileRead::Outcome::NotRegular;
    return read;
  }
  std::optional<std::string> text = readFdToEnd(fd.get());
  if (!text) {
    read.outcome = SessionFileRead::Outcome::Unreadable;
    return read;
  }
  read.text = std::move(*text);
  return read;
}

// Whether `folder` still names the directory open on `fd` (same device and inode).
bool pathNamesOpenFolder(const std::string& folder, int fd) {
  struct stat open {};
  struct stat named {};
  if (::fstat(fd, &open) != 0 || ::lstat(folder.c_str(), &named) != 0) return false;
  return sameFile(open, named);
}

// ---- Writing ----

// The file as the JSON library's dump(2) writes the record's document (members in
// alphabetical order, two spaces a level), written straight from the record: a long
// conversation is neither copied into a document first nor grown piece by piece.
class SessionText {
 public:
  explicit SessionText(const SessionData& record) { text_.reserve(expectedBytes(record)); }

  std::string write(const SessionData& record) && {
    text_ += '{';
    key(1, "messages", true);
    array(1, record.messages, [this](const Message& message) { this->message(message); });
    key(1, "mode", false);
    appendJsonString(text_, modeDisplayName(record.mode));
    key(1, "project_notes", false);
    array(1, record.projectNotes, [this](const std::string& note) { appendJsonString(text_, note); });
    key(1, "todos", false);
    array(1, record.todos, [this](const TodoItem& item) { todo(item); });
    key(1, "total_completion_tokens", false);
    appendJsonNumber(text_, record.totalCompletionTokens);
    key(1, "total_prompt_tokens", false);
    appendJsonNumber(text_, record.totalPromptTokens);
    newline(0);
    text_ += '}';
    return std::move(text_);
  }

 private:
  static constexpr int kMessageDepth = 2;

  static std::size_t expectedBytes(const SessionData& record) {
    constexpr std::size_t kMessageMembers = 96;
    constexpr std::size_t kCallMembers = 128;
    std::size_t bytes = 512;
    for (const Message& message : record.messages) {
      bytes += kMessageMembers + message.content.size() + message.role.size();
      if (message.toolCallId) bytes += 32 + message.toolCallId->size();
      for (const ToolCall& call : message.toolCalls)
        bytes += kCallMembers + call.arguments.size() + call.name.size() + call.id.size();
    }
    return bytes + bytes / 16;
  }

  void newline(int depth) {
    text_ += '\n';
    text_.append(static_cast<std::size_t>(depth) * 2, ' ');
  }
  void key(int depth, std::string_view name, bool first) {
    if (!first) text_ += ',';
    newline(depth);
    text_ += '"';
    text_ += name;
    text_ += "\": ";
  }
  void member(int depth, std::string_view name, const std::string& value, bool first = false) {
    key(depth, name, first);
    appendJsonString(text_, value);
  }
  // An array at `depth` whose elements sit one level deeper; "[]" when it is empty.
  template <typename Items, typename Write>
  void array(int depth, const Items& items, Write write) {
    if (items.empty()) {
      text_ += "[]";
      return;
    }
    text_ += '[';
    bool first = true;
    for (const auto& item : items) {
      if (!first) text_ += ',';
      first = false;
      newline(depth + 1);
      write(item);
    }
    newline(depth);
    text_ += ']';
  }

  void message(const Message& message) {
    constexpr int members = kMessageDepth + 1;
    text_ += '{';
    member(members, "content", message.content, true);
    member(members, "role", message.role);
    if (message.toolCallId) member(members, "tool_call_id", *message.toolCallId);
    if (!message.toolCalls.empty()) {
      key(members, "tool_calls", false);
      array(members, message.toolCalls, [this](const ToolCall& call) {
        text_ += '{';
        member(members + 2, "arguments", call.arguments, true);
        member(members + 2, "id", call.id);
        member(members + 2, "name", call.name);
        newline(members + 1);
        text_ += '}';
      });
    }
    newline(kMessageDepth);
    text_ += '}';
  }

  void todo(const TodoItem& item) {
    constexpr int members = kMessageDepth + 1;
    text_ += '{';
    member(members, "description", item.description, true);
    member(members, "id", item.id);
    member(members, "status", item.status);
    member(members, "title", item.title);
    newline(kMessageDepth);
    text_ += '}';
  }

  std::string text_;
};

// ---- Lenient reading: a wrong type throws, and load() reports the message ----

std::string stringOr(const json& object, const char* key, const std::string& fallback) {
  const auto it = object.find(key);
  if (it == object.end()) return fallback;
  return it->get<std::string>();  // throws the library's type error for another type
}

// Stored counts are clamped to the unsigned 64-bit range, so a damaged or hand-edited
// file can never cause an out-of-range conversion.
std::uint64_t tokenCount(const json& root, const char* key) {
  const auto it = root.find(key);
  if (it == root.end()) return 0;
  const json& value = *it;
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const std::int64_t signedValue = value.get<std::int64_t>();
    return signedValue < 0 ? 0 : static_cast<std::uint64_t>(signedValue);
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (!(number > 0)) return 0;  // negative, zero or NaN
    // 2^64 is exactly representable; anything at or above it saturates.
    if (number >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(number);
  }
  throw std::runtime_error(std::string("\"") + key + "\" must be a number, but is " + value.type_name());
}

// Arrays give their elements, objects their member values, null nothing, and any other
// single value is a list of itself.
template <typename Visit>
void forEachListElement(const json& value, Visit visit) {
  if (value.is_null()) return;
  if (value.is_array() || value.is_object()) {
    for (const json& element : value) visit(element);
    return;
  }
  visit(value);
}

void requireObject(const json& value, const char* what) {
  if (!value.is_object())
    throw std::runtime_error(std::string(what) + " must be an object, but is " + value.type_name());
}

Message messageFromJson(const json& object) {
  requireObject(object, "message");
  Message message;
  message.role = stringOr(object, "role", "");
  message.content = stringOr(object, "content", "");
  if (const auto id = object.find("tool_call_id"); id != object.end() && id->is_string())
    message.toolCallId = id->get<std::string>();
  if (const auto calls = object.find("tool_calls"); calls != object.end() && calls->is_array()) {
    for (const json& element : *calls) {
      requireObject(element, "tool call");
      message.toolCalls.push_back(ToolCall{stringOr(element, "id", ""), stringOr(element, "name", ""),
                                           stringOr(element, "arguments", "")});
    }
  }
  return message;
}

TodoItem todoFromJson(const json& object) {
  requireObject(object, "TODO item");
  TodoItem item;
  item.id = stringOr(object, "id", "");
  item.title = stringOr(object, "title", "");
  item.status = stringOr(object, "status", "pending");
  item.description = stringOr(object, "description", "");
  return item;
}

// Fills `record` member by member; the first wrong type throws and leaves what was
// filled before it in place.
void fillRecord(const json& root, SessionData& record) {
  record.mode = Mode::Question;
  if (root.is_object()) {
    if (const auto mode = root.find("mode"); mode != root.end())
      record.mode = modeFromString(mode->get<std::string>());
  } else {
    throw std::runtime_error(std::string("the session must be an object, but is ") + root.type_name());
  }
  record.totalPromptTokens = tokenCount(root, "total_prompt_tokens");
  record.totalCompletionTokens = tokenCount(root, "total_completion_tokens");

  record.messages.clear();
  if (const auto messages = root.find("messages"); messages != root.end())
    forEachListElement(*messages,
                       [&](const json& element) { record.messages.push_back(messageFromJson(element)); });

  record.projectNotes.clear();
  if (const auto notes = root.find("project_notes"); notes != root.end())
    forEachListElement(
        *notes, [&](const json& element) { record.projectNotes.push_back(element.get<std::string>()); });

  record.todos.clear();
  if (const auto todos = root.find("todos"); todos != root.end() && todos->is_array())
    for (const json& element : *todos) record.todos.push_back(todoFromJson(element));
}

// ---- Quick reading of the files save() writes ----

// Reads a session file of the shape save() writes straight into a record, in one pass
// and without a document: every member of the record's types, in any order and spacing.
// Anything else (another member or type, a repeated member, a number that is not a plain
// count, text the JSON rules refuse) makes it give up, and the document reader takes the
// file with its own lenient rules and reasons.
class SessionFileScan {
 public:
  explicit SessionFileScan(std::string_view text) : text_(text) {}

  bool read(SessionData& record) {
    Seen seen;
    const bool whole = object([&](std::string_view name) { return rootMember(name, record, seen); });
    skipBlanks();
    return whole && at_ == text_.size();
  }

 private:
  // The members met in one object, so that a repeated one gives up.
  struct Seen {
    unsigned bits = 0;
    bool first(unsigned bit) {
      if (bits & bit) return false;
      bits |= bit;
      return true;
    }
  };

  bool rootMember(std::string_view name, SessionData& record, Seen& seen) {
    if (name == "messages")
      return seen.first(1) && list([&] { return message(record.messages.emplace_back()); });
    if (name == "mode") {
      std::string mode;
      if (!seen.first(2) || !string(mode)) return false;
      record.mode = modeFromString(mode);
      return true;
    }
    if (name == "project_notes")
      return seen.first(4) && list([&] { return string(record.projectNotes.emplace_back()); });
    if (name == "todos") return seen.first(8) && list([&] { return todo(record.todos.emplace_back()); });
    if (name == "total_completion_tokens") return seen.first(16) && count(record.totalCompletionTokens);
    if (name == "total_prompt_tokens") return seen.first(32) && count(record.totalPromptTokens);
    return false;
  }

  bool message(Message& message) {
    Seen seen;
    return object([&](std::string_view name) {
      if (name == "content") return seen.first(1) && string(message.content);
      if (name == "role") return seen.first(2) && string(message.role);
      if (name == "tool_call_id") return seen.first(4) && string(message.toolCallId.emplace());
      if (name == "tool_calls")
        return seen.first(8) && list([&] { return toolCall(message.toolCalls.emplace_back()); });
      return false;
    });
  }

  bool toolCall(ToolCall& call) {
    Seen seen;
    return object([&](std::string_view name) {
      if (name == "arguments") return seen.first(1) && string(call.arguments);
      if (name == "id") return seen.first(2) && string(call.id);
      if (name == "name") return seen.first(4) && string(call.name);
      return false;
    });
  }

  bool todo(TodoItem& item) {
    Seen seen;
    item.status = "pending";
    return object([&](std::string_view name) {
      if (name == "description") return seen.first(1) && string(item.description);
      if (name == "id") return seen.first(2) && string(item.id);
      if (name == "status") return seen.first(4) && string(item.status);
      if (name == "title") return seen.first(8) && string(item.title);
      return false;
    });
  }

  void skipBlanks() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t'))
      ++at_;
  }
  // Takes `c` after any blanks.
  bool take(char c) {
    skipBlanks();
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }

  // "{" name ":" value ("," name ":" value)* "}", each value read by `member(name)`.
  template <typename Member>
  bool object(Member member) {
    if (!take('{')) return false;
    if (take('}')) return true;
    do {
      if (!string(name_) || !take(':')) return false;
      const std::string name = std::move(name_);
      if (!member(name)) return false;
    } while (take(','));
    return take('}');
  }

  // "[" element ("," element)* "]", each read by `element()`.
  template <typename Element>
  bool list(Element element) {
    if (!take('[')) return false;
    if (take(']')) return true;
    do {
      if (!element()) return false;
    } while (take(','));
    return take(']');
  }

  // A count as save() writes it: decimal digits, no sign, fraction or leading zero, within
  // 64 bits.
  bool count(std::uint64_t& value) {
    skipBlanks();
    const std::size_t start = at_;
    value = 0;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
      const auto digit = static_cast<std::uint64_t>(text_[at_] - '0');
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
      value = value * 10 + digit;
      ++at_;
    }
    const std::size_t digits = at_ - start;
    return digits > 0 && !(digits > 1 && text_[start] == '0');
  }

  // A string, its escapes decoded; gives up on a raw control character, invalid UTF-8 or
  // a \u escape that is half of a pair.
  bool string(std::string& out) {
    if (!take('"')) return false;
    out.clear();
    std::size_t run = at_;
    while (at_ < text_.size()) {
      at_ = plainJsonRunEnd(text_, at_);
      if (at_ >= text_.size()) break;
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        out.append(text_.data() + run, at_ - run);
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const std::size_t length = validSequenceLength(text_, at_);
        if (length == 0) return false;
        at_ += length;
        continue;
      }
      if (c != '\\') {
        ++at_;
        continue;
      }
      out.append(text_.data() + run, at_ - run);
      if (!escape(out)) return false;
      run = at_;
    }
    return false;
  }

  bool escape(std::string& out) {
    if (++at_ >= text_.size()) return false;
    const char kind = text_[at_++];
    switch (kind) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    std::uint32_t code = 0;
    if (!hex4(code) || (code >= 0xDC00 && code <= 0xDFFF)) return false;
    if (code >= 0xD800 && code <= 0xDBFF) {
      std::uint32_t low = 0;
      if (at_ + 2 > text_.size() || text_[at_] != '\\' || text_[at_ + 1] != 'u') return false;
      at_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    appendUtf8(out, code);
    return true;
  }

  bool hex4(std::uint32_t& code) {
    if (at_ + 4 > text_.size()) return false;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return false;
      code = code * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  static void appendUtf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::string name_;  // the member name being read
};

}  // namespace

std::string SessionManager::defaultSessionsDir() {
  const std::string home = userHomeDirectory();
  if (home.empty()) return std::string(kStateSuffix);
  return stateDirectoryPath(home) + "/sessions";
}

bool SessionManager::isValidSessionName(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameBytes || name == "." || name == "..") return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

SessionManager::SessionManager(std::string dir)
    : sessionsDir(std::move(dir)), stateHome(stateHomeOf(sessionsDir)) {
  std::string whyNot;
  if (!ensureDirectory(&whyNot)) spdlog::warn("SessionManager: {}", whyNot);
}

bool SessionManager::ensureDirectory(std::string* whyNot) {
  std::string stateProblem;
  if (stateHome && !ensureStateDirectory(*stateHome, &stateProblem)) {
    setReason(whyNot, "Could not create sessions dir " + sessionsDir + ": " + stateProblem);
    return false;
  }
  std::error_code ec;
  std::filesystem::create_directories(sessionsDir, ec);
  if (ec) {
    setReason(whyNot, "Could not create sessions dir " + sessionsDir + ": " + ec.message());
    return false;
  }
  return true;
}

SessionManager::LockResult SessionManager::lock(const std::string& name, UniqueFd& holder,
                                                std::string* whyNot) {
  if (!isValidSessionName(name)) {
    setReason(whyNot, "invalid session name " + printable(name));
    return LockResult::Failed;
  }
  if (!ensureDirectory(whyNot)) return LockResult::Failed;
  const std::string folder = sessionsDir + "/" + name;
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
      setReason(whyNot, "Could not create " + folder + ": " + std::strerror(errno));
      return LockResult::Failed;
    }
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      setReason(whyNot, "Could not open " + folder + ": " + std::strerror(errno));
      return LockResult::Failed;
    }
    if (const auto hook = beforeLockHook.load()) hook(folder);
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return LockResult::InUse;
      setReason(whyNot, "Could not lock " + folder + ": " + std::strerror(errno));
      return LockResult::Failed;
    }
    // A delete that held the lock may have removed the folder after this open: a lock
    // on the removed folder guards nothing, and the next run would lock the folder made
    // anew beside this one. Let it go and lock the folder the path names now.
    if (pathNamesOpenFolder(folder, fd.get())) {
      holder = std::move(fd);
      return LockResult::Locked;
    }
  }
  setReason(whyNot, "Could not lock " + folder + ": it was removed or replaced while being locked");
  return LockResult::Failed;
}

std::string SessionManager::sessionPath(const std::string& name) const {
  return sessionsDir + "/" + name + "/" + kSessionFile;
}

bool SessionManager::exists(const std::string& name) const {
  if (!isValidSessionName(name)) return false;
  if (stateHome && !stateDirectoryTrusted(*stateHome)) return false;
  struct stat info {};
  return ::lstat(sessionPath(name).c_str(), &info) == 0;
}

bool SessionManager::exists(const UniqueFd& folder, const std::string& name) const {
  if (!folder) return exists(name);
  if (!isValidSessionName(name)) return false;
  struct stat info {};
  return ::fstatat(folder.get(), kSessionFile, &info, AT_SYMLINK_NOFOLLOW) == 0;
}

std::string SessionManager::heldFilePath(const UniqueFd& folder, const std::string& name) const {
  if (pathNamesOpenFolder(sessionsDir + "/" + name, folder.get())) return sessionPath(name);
  const std::string now = currentPathOf(folder.get());
  return now.empty() ? sessionPath(name) : now + "/" + kSessionFile;
}

std::optional<std::string> SessionManager::textToSave(const std::string& name, const SessionData& record,
                                                      std::string* whyNot) const {
  if (!isValidSessionName(name)) {
    failSave(whyNot, "invalid session name " + printable(name));
    return std::nullopt;
  }
  // The text is complete before anything on disk changes, so a record that cannot be
  // stored (a text that is not UTF-8) leaves the folder exactly as it was.
  try {
    return SessionText(record).write(record);
  } catch (const std::exception& e) {
    failSave(whyNot, plainJsonError(e));
    return std::nullopt;
  }
}

bool SessionManager::failSave(std::string* whyNot, const std::string& reason) {
  spdlog::error("SessionManager: Save failed: {}", reason);
  setReason(whyNot, reason);
  return false;
}

bool SessionManager::save(const std::string& name, const SessionData& record, std::string* whyNot) {
  const std::optional<std::string> text = textToSave(name, record, whyNot);
  if (!text) return false;
  std::string folderProblem;
  if (!ensureDirectory(&folderProblem)) return failSave(whyNot, folderProblem);
  const std::string folder = sessionsDir + "/" + name;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return failSave(whyNot, folder + ": " + ec.message());
  UniqueFd folderFd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folderFd) return failSave(whyNot, folder + ": " + std::strerror(errno));
  return writeInto(folderFd.get(), name, *text, sessionPath(name), whyNot);
}

bool SessionManager::save(const UniqueFd& folder, const std::string& name, const SessionData& record,
                          std::string* whyNot) {
  if (!folder) return save(name, record, whyNot);
  const std::optional<std::string> text = textToSave(name, record, whyNot);
  if (!text) return false;
  const std::string path = heldFilePath(folder, name);
  if (path != sessionPath(name) && !folderRemoved(folder.get()))
    spdlog::warn("SessionManager: Session {} was moved while in use; it is saved where it went: {}", name,
                 path);
  return writeInto(folder.get(), name, *text, path, whyNot);
}

bool SessionManager::writeInto(int folderFd, const std::string& name, const std::string& text,
                               const std::string& shown, std::string* whyNot) {
  const RewriteResult written = rewriteFileAt(folderFd, kSessionFile, shown, text, WriteOptions{});
  if (!written.failure.empty()) {
    // A folder removed while the session was in use takes no new file; say so rather
    // than leave the reader to guess from "No such file or directory".
    if (folderRemoved(folderFd))
      return failSave(whyNot, "could not write " + shown + ": the session's folder was removed while in use");
    return failSave(whyNot, "could not write " + shown + ": " + std::strerror(written.error));
  }
  const std::size_t slash = shown.rfind('/');
  removeStaleTemporaries(folderFd, slash == std::string::npos ? shown : shown.substr(0, slash));
  spdlog::info("SessionManager: Saved session {}", name);
  return true;
}

bool SessionManager::load(const std::string& name, SessionData& record, std::string* whyNot) {
  if (!isValidSessionName(name)) return refuseName(name, whyNot);
  const std::string path = sessionPath(name);
  // A shared state folder that fails the ownership checks is treated as holding nothing.
  if (stateHome && !stateDirectoryTrusted(*stateHome)) {
    spdlog::warn("SessionManager: Session file not found: {}", path);
    setReason(whyNot, path + " is in a folder that is not private to this user");
    return false;
  }
  return loadFrom(AT_FDCWD, path, path, name, record, whyNot);
}

bool SessionManager::load(const UniqueFd& folder, const std::string& name, SessionData& record,
                          std::string* whyNot) {
  if (!folder) return load(name, record, whyNot);
  if (!isValidSessionName(name)) return refuseName(name, whyNot);
  return loadFrom(folder.get(), kSessionFile, heldFilePath(folder, name), name, record, whyNot);
}

bool SessionManager::refuseName(const std::string& name, std::string* whyNot) {
  spdlog::warn("SessionManager: Refusing invalid session name {}", printable(name));
  setReason(whyNot, "invalid session name " + printable(name));
  return false;
}

bool SessionManager::loadFrom(int dirFd, const std::string& entry, const std::string& path,
                              const std::string& name, SessionData& record, std::string* whyNot) {
  const SessionFileRead read = readSessionFile(dirFd, entry);
  switch (read.outcome) {
    case SessionFileRead::Outcome::Read: break;
    case SessionFileRead::Outcome::Missing:
      spdlog::warn("SessionManager: Session file not found: {}", path);
      setReason(whyNot, path + " does not exist");
      return false;
    case SessionFileRead::Outcome::StatusFailed:
      spdlog::error("SessionManager: Load failed: {}: {}", path, std::strerror(read.error));
      setReason(whyNot, path + ": " + std::strerror(read.error));
      return false;
    case SessionFileRead::Outcome::Unreadable:
    case SessionFileRead::Outcome::NotRegular:
      spdlog::error("SessionManager: Cannot open {} for reading", path);
      setReason(whyNot, read.outcome == SessionFileRead::Outcome::Unreadable
                            ? path + " cannot be read"
                            : path + " is not a regular file");
      return false;
  }
  const std::string& text = read.text;
  // The parser would stop at a NUL byte and take the junk after it for the end.
  if (holdsNul(text)) {
    spdlog::error("SessionManager: Load failed: {}: it holds a NUL byte", path);
    setReason(whyNot, path + " is damaged: it is not valid JSON (it holds a NUL byte)");
    return false;
  }
  // The file as save() wrote it is read in one pass; any other goes to the document
  // reader, which also names what is wrong with it.
  if (SessionData scanned; SessionFileScan(text).read(scanned)) {
    record = std::move(scanned);
    spdlog::info("SessionManager: Loaded session {}", name);
    return true;
  }
  json root;
  try {
    root = json::parse(text, nullptr, true, false);
  } catch (const json::parse_error& e) {
    spdlog::error("SessionManager: Load failed: {}: {}", path, plainJsonError(e));
    setReason(whyNot, path + " is damaged: it is not valid JSON (near byte " + std::to_string(e.byte) + ")");
    return false;
  } catch (const json::exception& e) {
    spdlog::error("SessionManager: Load failed: {}: {}", path, plainJsonError(e));
    setReason(whyNot, path + " is damaged: " + plainJsonError(e));
    return false;
  }
  try {
    fillRecord(root, record);
  } catch (const std::exception& e) {
    spdlog::error("SessionManager: Load failed: {}: {}", path, plainJsonError(e));
    setReason(whyNot, path + " is damaged: " + plainJsonError(e));
    return false;
  }
  spdlog::info("SessionManager: Loaded session {}", name);
  return true;
}

}  // namespace deze
