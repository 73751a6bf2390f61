#include "stores/SessionSummary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "files/FileIdentity.h"
#include "files/FileIo.h"
#include "files/UniqueFd.h"
#include "text/AsciiText.h"

namespace deze {

namespace fs = std::filesystem;

namespace {

// The largest "session.json" whose messages are counted; a bigger one counts 0
// rather than pulling an unbounded file into memory.
constexpr std::size_t kMaxCountedFileBytes = 256u * 1024u * 1024u;
// Summaries are read by a few threads at once: the cost is parsing every file.
constexpr unsigned kMaxReaderThreads = 8;
constexpr std::size_t kSessionsPerThread = 16;

// Follows the parse events and counts the values directly inside the top-level
// object's "messages" array, without storing any of them.
class MessageCounter : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::int64_t count() const { return topIsObject ? counted : 0; }

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    value();
    if (depth == 0) topIsObject = true;
    ++depth;
    return true;
  }
  bool end_object() override {
    --depth;
    return true;
  }
  bool key(string_t& name) override {
    if (depth == 1) keyIsMessages = name == "messages";
    return true;
  }
  bool start_array(std::size_t) override {
    const bool opensMessages = depth == 1 && keyIsMessages;
    value();
    if (opensMessages) {
      inMessages = true;
      current = 0;
    }
    ++depth;
    return true;
  }
  bool end_array() override {
    --depth;
    if (depth == 1 && inMessages) {
      inMessages = false;
      counted = current;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool value() {
    if (inMessages && depth == 2) ++current;
    // A later "messages" member that is not an array replaces an earlier one.
    if (depth == 1 && keyIsMessages && !inMessages) counted = 0;
    return true;
  }

  int depth = 0;
  bool topIsObject = false;
  bool keyIsMessages = false;
  bool inMessages = false;
  std::int64_t current = 0;
  std::int64_t counted = 0;
};

// Reads the whole regular file open at `fd` into `buffer` (reused between files, so
// that no read allocates); false when it is not a regular file, larger than the limit
// or a read fails.
bool readOpenFile(int fd, const struct stat& info, std::vector<char>& buffer, std::size_t& length) {
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > kMaxCountedFileBytes) return false;
  length = 0;
  bool tooLarge = false;
  const bool read = readFdPieces(fd, [&](std::string_view piece) {
    tooLarge = length + piece.size() > kMaxCountedFileBytes;
    if (tooLarge) return false;
    if (buffer.size() < length + piece.size()) buffer.resize(std::max(buffer.size() * 2, length + piece.size()));
    std::memcpy(buffer.data() + length, piece.data(), piece.size());
    length += piece.size();
    return true;
  });
  return read && !tooLarge;
}

// The message counts of the files already read, by sessions folder and session name,
// so that a repeated listing reads only the files that changed.
class SummaryCache {
 public:
  struct Counted {
    // What tells one state of the file from another: the store replaces the file (a
    // new inode), an edit in place changes its times or size.
    FileIdentity version;
    std::int64_t messageCount = 0;
  };
  using Folder = std::map<std::string, Counted, std::less<>>;

  // The counts known for `sessionsDir`, handed to one listing.
  Folder take(const std::string& sessionsDir) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = folders.find(sessionsDir);
    if (found == folders.end()) return {};
    Folder counts = std::move(found->second);
    folders.erase(found);
    return counts;
  }

  // The counts of one listing: only the sessions it saw, so removed ones are forgotten.
  void keep(const std::string& sessionsDir, Folder counts) {
    std::lock_guard<std::mutex> lock(mutex);
    if (folders.size() >= kMaxCachedFolders) folders.clear();
    folders[sessionsDir] = std::move(counts);
  }

 private:
  static constexpr std::size_t kMaxCachedFolders = 8;
  std::mutex mutex;
  std::map<std::string, Folder> folders;
};

SummaryCache& summaryCache() {
  static SummaryCache cache;
  return cache;
}

// The summary of one entry of the sessions folder, or nothing when it is not a
// folder holding "session.json". `known` is what an earlier listing counted for this
// entry (read only); `counted` receives the version and count of this reading.
std::optional<SessionSummary> summarise(const fs::path& folder, std::vector<char>& buffer,
                                        const SummaryCache::Counted* known,
                                        std::optional<SummaryCache::Counted>& counted) {
  const fs::path file = folder / "session.json";
  SessionSummary summary;
  summary.name = folder.filename().string();
  // Opening through the entry also answers whether it is a folder (ENOTDIR) holding
  // the file (ENOENT); without blocking, should the file be a FIFO.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR || ::stat(file.c_str(), &info) != 0) return std::nullopt;
  } else if (::fstat(fd.get(), &info) != 0) {
    return summary;
  }
  summary.size = static_cast<std::uint64_t>(info.st_size);
  summary.modifiedSeconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
  if (!fd || !S_ISREG(info.st_mode)) return summary;
  const FileIdentity version = FileIdentity::of(info);
  if (known && known->version == version) {
    summary.messageCount = known->messageCount;
  } else {
    std::size_t length = 0;
    if (!readOpenFile(fd.get(), info, buffer, length)) return summary;
    summary.messageCount = countSessionMessages(std::string_view(buffer.data(), length));
  }
  counted = SummaryCache::Counted{version, summary.messageCount};
  return summary;
}

// The summary of an entry whose "session.json" is a regular file that has not changed
// since `known` was counted, from one stat; nothing when it must be read.
std::optional<SessionSummary> unchangedSummary(const fs::path& folder, const SummaryCache::Counted* known,
                                               std::optional<SummaryCache::Counted>& counted) {
  struct stat info {};
  if (!known || ::stat((folder / "session.json").c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      !(FileIdentity::of(info) == known->version))
    return std::nullopt;
  SessionSummary summary;
  summary.name = folder.filename().string();
  summary.size = static_cast<std::uint64_t>(info.st_size);
  summary.modifiedSeconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
  summary.messageCount = known->messageCount;
  counted = *known;
  return summary;
}

// A validating scan of a JSON document that counts the elements of the top-level
// object's "messages" array without building any value: the same grammar as the full
// parser (strict UTF-8, escapes with paired surrogates, finite numbers, a leading
// byte-order mark allowed), several times faster. Names at the top level written with
// escapes are rare enough to be left to the full parser.
class MessageScanner {
 public:
  enum class Result { Counted, Invalid, NeedsFullParse };

  explicit MessageScanner(std::string_view text) : s(text.data()), n(text.size()) {}

  Result run() {
    if (n >= 3 && std::memcmp(s, "\xEF\xBB\xBF", 3) == 0) i = 3;
    std::string_view key;  // the last key read at the top level
    enum class Step { Value, Key, AfterValue } step = Step::Value;
    for (;;) {
      skipSpace();
      if (step == Step::Key) {
        if (i >= n || s[i] != '"') return Result::Invalid;
        const std::size_t begin = ++i;
        bool escaped = false;
        if (!scanString(escaped)) return Result::Invalid;
        if (stack.size() == 1) {
          if (escaped) return Result::NeedsFullParse;
          key = std::string_view(s + begin, i - 1 - begin);
        }
        skipSpace();
        if (i >= n || s[i] != ':') return Result::Invalid;
        ++i;
        step = Step::Value;
        continue;
      }
      if (step == Step::Value) {
        if (i >= n) return Result::Invalid;
        const char c = s[i];
        if (stack.size() == 2 && inMessages) ++current;
        if (stack.size() == 1 && key == "messages") {
          // A later member of the same name replaces an earlier one.
          inMessages = c == '[';
          current = 0;
          counted = 0;
        }
        if (stack.empty()) topIsObject = c == '{';
        if (c == '{' || c == '[') {
          stack.push_back(c);
          ++i;
          skipSpace();
          if (i < n && s[i] == (c == '{' ? '}' : ']')) {
            ++i;
            closeContainer();
            step = Step::AfterValue;
          } else {
            step = c == '{' ? Step::Key : Step::Value;
          }
          continue;
        }
        bool ok = false;
        if (c == '"') {
          ++i;
          bool escaped = false;
          ok = scanString(escaped);
        } else if (c == 't') {
          ok = literal("true");
        } else if (c == 'f') {
          ok = literal("false");
        } else if (c == 'n') {
          ok = literal("null");
        } else {
          ok = scanNumber();
        }
        if (!ok) return Result::Invalid;
        step = Step::AfterValue;
        continue;
      }
      // After a value: the end of the document, or a separator or end of its container.
      if (stack.empty()) return i == n ? Result::Counted : Result::Invalid;
      if (i >= n) return Result::Invalid;
      const char top = stack.back();
      if (s[i] == ',') {
        ++i;
        step = top == '{' ? Step::Key : Step::Value;
      } else if (s[i] == (top == '{' ? '}' : ']')) {
        ++i;
        closeContainer();
      } else {
        return Result::Invalid;
      }
    }
  }

  std::int64_t count() const { return topIsObject ? counted : 0; }

 private:
  void closeContainer() {
    stack.pop_back();
    if (stack.size() == 1 && inMessages) {
      inMessages = false;
      counted = current;
    }
  }

  void skipSpace() {
    while (i < n && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t')) ++i;
  }

  bool literal(std::string_view word) {
    if (n - i < word.size() || std::memcmp(s + i, word.data(), word.size()) != 0) return false;
    i += word.size();
    return true;
  }

  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  bool scanNumber() {
    const std::size_t begin = i;
    if (i < n && s[i] == '-') ++i;
    if (i >= n || !isDigit(s[i])) return false;
    if (s[i] == '0') {
      ++i;
    } else {
      while (i < n && isDigit(s[i])) ++i;
    }
    bool exponent = false;
    if (i < n && s[i] == '.') {
      ++i;
      if (i >= n || !isDigit(s[i])) return false;
      while (i < n && isDigit(s[i])) ++i;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
      exponent = true;
      ++i;
      if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
      if (i >= n || !isDigit(s[i])) return false;
      while (i < n && isDigit(s[i])) ++i;
    }
    // The full parser refuses a number that overflows a double; only an exponent or a
    // very long run of digits can.
    if (exponent || i - begin > 300) {
      const std::string number(s + begin, i - begin);
      if (!std::isfinite(std::strtod(number.c_str(), nullptr))) return false;
    }
    return true;
  }

  // Reads the four hex digits of a \u escape at s[i]; -1 when they are not.
  int readHex4() {
    if (n - i < 4) return -1;
    int value = 0;
    for (int k = 0; k < 4; ++k) {
      const int digit = hexDigitValue(s[i + k]);
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    i += 4;
    return value;
  }

  bool scanEscape() {
    // s[i] is the character after the backslash.
    if (i >= n) return false;
    const char c = s[i++];
    if (c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't')
      return true;
    if (c != 'u') return false;
    const int unit = readHex4();
    if (unit < 0) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (n - i < 2 || s[i] != '\\' || s[i + 1] != 'u') return false;
      i += 2;
      const int low = readHex4();
      return low >= 0xDC00 && low <= 0xDFFF;
    }
    return true;
  }

  static bool continuation(unsigned char c, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return c >= low && c <= high;
  }

  // One multi-byte UTF-8 sequence starting at s[i], by the ranges of well-formed UTF-8.
  bool scanUtf8() {
    const auto* u = reinterpret_cast<const unsigned char*>(s);
    const unsigned char lead = u[i];
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (n - i < length || !continuation(u[i + 1], low, high)) return false;
    for (std::size_t k = 2; k < length; ++k)
      if (!continuation(u[i + k])) return false;
    i += length;
    return true;
  }

  // Eight bytes at once: whether any is a quote, a backslash, a control character or
  // not ASCII.
  static bool anySpecial(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    const std::uint64_t quote = w ^ (ones * '"');
    const std::uint64_t backslash = w ^ (ones * '\\');
    const std::uint64_t zeroQuote = (quote - ones) & ~quote;
    const std::uint64_t zeroBackslash = (backslash - ones) & ~backslash;
    const std::uint64_t control = (w - ones * 0x20) & ~w;
    return ((zeroQuote | zeroBackslash | control) & highs) != 0 || (w & highs) != 0;
  }

  // Reads the rest of a string whose opening quote is behind s[i]; leaves i after the
  // closing quote. `escaped` tells whether it held an escape.
  bool scanString(bool& escaped) {
    for (;;) {
      while (n - i >= 8) {
        std::uint64_t w;
        std::memcpy(&w, s + i, 8);
        if (anySpecial(w)) break;
        i += 8;
      }
      if (i >= n) return false;
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        ++i;
        return true;
      }
      if (c == '\\') {
        escaped = true;
        ++i;
        if (!scanEscape()) return false;
      } else if (c < 0x20) {
        return false;
      } else if (c < 0x80) {
        ++i;
      } else if (!scanUtf8()) {
        return false;
      }
    }
  }

  const char* s;
  std::size_t n;
  std::size_t i = 0;
  std::vector<char> stack;
  bool topIsObject = false;
  bool inMessages = false;
  std::int64_t current = 0;
  std::int64_t counted = 0;
};

std::int64_t countWithFullParser(std::string_view json) {
  // The parser would stop at a NUL and count a document the session loader refuses.
  if (holdsNul(json)) return 0;
  MessageCounter counter;
  try {
    if (!nlohmann::json::sax_parse(json, &counter)) return 0;
  } catch (const std::exception&) {
    return 0;
  }
  return counter.count();
}

}  // namespace

std::int64_t countSessionMessages(std::string_view json) {
  MessageScanner scanner(json);
  switch (scanner.run()) {
    case MessageScanner::Result::Counted: return scanner.count();
    case MessageScanner::Result::Invalid: return 0;
    case MessageScanner::Result::NeedsFullParse: break;
  }
  return countWithFullParser(json);
}

std::vector<SessionSummary> listSessionSummaries(const std::string& sessionsDir) {
  std::vector<fs::path> folders;
  try {
    std::error_code ec;
    if (!fs::is_directory(sessionsDir, ec)) return {};
    fs::directory_iterator it(sessionsDir, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) folders.push_back(it->path());
  } catch (const std::exception&) {
    // The entries read before the failure are still listed.
  }

  // Read only while the helpers run; each helper writes only its own slots.
  const SummaryCache::Folder known = summaryCache().take(sessionsDir);
  std::vector<std::optional<SessionSummary>> summaries(folders.size());
  std::vector<std::optional<SummaryCache::Counted>> counted(folders.size());
  const auto knownFor = [&](std::size_t i) -> const SummaryCache::Counted* {
    const auto found = known.find(folders[i].filename().string());
    return found == known.end() ? nullptr : &found->second;
  };
  // Unchanged files need one stat on this thread; helpers start only for the rest.
  std::vector<std::size_t> toRead;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    try {
      if (!(summaries[i] = unchangedSummary(folders[i], knownFor(i), counted[i]))) toRead.push_back(i);
    } catch (const std::exception&) {
      toRead.push_back(i);
    }
  }
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    std::vector<char> buffer;
    for (std::size_t n = next++; n < toRead.size(); n = next++) {
      const std::size_t i = toRead[n];
      try {
        summaries[i] = summarise(folders[i], buffer, knownFor(i), counted[i]);
      } catch (const std::exception&) {
      }
    }
  };
  const unsigned threads = static_cast<unsigned>(
      std::min<std::size_t>({kMaxReaderThreads, std::max(1u, std::thread::hardware_concurrency()),
                             toRead.size() / kSessionsPerThread + 1}));
  std::vector<std::thread> helpers;
  try {
    for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work);
  } catch (const std::exception&) {
    // Without more threads the calling one does all the work.
  }
  work();
  for (std::thread& helper : helpers) helper.join();

  std::vector<SessionSummary> listed;
  listed.reserve(folders.size());
  SummaryCache::Folder seen;
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    if (!summaries[i]) continue;
    if (counted[i]) seen.emplace(summaries[i]->name, *counted[i]);
    listed.push_back(std::move(*summaries[i]));
  }
  try {
    summaryCache().keep(sessionsDir, std::move(seen));
  } catch (const std::exception&) {
    // Without the cache the next listing reads every file again.
  }
  return listed;
}

}  // namespace deze
