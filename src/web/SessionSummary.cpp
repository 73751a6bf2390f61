#include "web/SessionSummary.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/FileIo.h"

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

// The summary of one entry of the sessions folder, or nothing when it is not a
// folder holding "session.json".
std::optional<SessionSummary> summarise(const fs::path& folder) {
  struct stat folderInfo {};
  if (::stat(folder.c_str(), &folderInfo) != 0 || !S_ISDIR(folderInfo.st_mode)) return std::nullopt;
  const fs::path file = folder / "session.json";
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return std::nullopt;
  SessionSummary summary;
  summary.name = folder.filename().string();
  summary.size = static_cast<std::uint64_t>(info.st_size);
  summary.modifiedSeconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
  if (const std::optional<std::string> content = readRegularFile(file.string(), kMaxCountedFileBytes))
    summary.messageCount = countSessionMessages(*content);
  return summary;
}

}  // namespace

std::int64_t countSessionMessages(std::string_view json) {
  MessageCounter counter;
  try {
    if (!nlohmann::json::sax_parse(json, &counter)) return 0;
  } catch (const std::exception&) {
    return 0;
  }
  return counter.count();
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

  std::vector<std::optional<SessionSummary>> summaries(folders.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < folders.size(); i = next++) {
      try {
        summaries[i] = summarise(folders[i]);
      } catch (const std::exception&) {
      }
    }
  };
  const unsigned threads = static_cast<unsigned>(
      std::min<std::size_t>({kMaxReaderThreads, std::max(1u, std::thread::hardware_concurrency()),
                             folders.size() / kSessionsPerThread + 1}));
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
  for (std::optional<SessionSummary>& summary : summaries)
    if (summary) listed.push_back(std::move(*summary));
  return listed;
}

}  // namespace deze
