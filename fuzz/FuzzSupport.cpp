/*
 * Provides the helpers every fuzz target shares: a scratch folder for the process, folder resets
 * and file writes that end the run through fail, cut positions derived from an input, and an
 * environment kept inside the scratch folder and on loopback. The scratch folder is made at the
 * first call to scratchDir, under the TMPDIR in force then. confineEnvironment calls scratchDir
 * before it points TMPDIR at that folder, so the path does not move afterwards.
 */
#include "FuzzSupport.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

namespace deze::fuzz {

namespace fs = std::filesystem;

namespace {

struct ScratchFolder {
  ScratchFolder() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp fills in the six X's inside the string itself.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/deze-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) fail("cannot create the scratch folder", pattern);
    path = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  std::string path;
};

}  // namespace

const std::string& scratchDir() {
  // A function-local static is built at the first call and destroyed at normal exit. A run ended
  // by abort skips the destructor, so the folder stays.
  static const ScratchFolder folder;
  return folder.path;
}

void resetDir(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  // Only the creation's outcome is checked, because this call overwrites the error from the
  // removal.
  fs::create_directories(dir, ec);
  if (ec) fail("cannot reset a scratch folder", dir);
}

void writeFile(const std::string& path, std::string_view content, unsigned mode) {
  std::error_code ec;
  // A failure here is not checked on its own; it shows up as the stream failing below.
  fs::create_directories(fs::path(path).parent_path(), ec);
  {
    // The inner scope closes the file before chmod sets its mode.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) fail("cannot write a scratch file", path);
  }
  ::chmod(path.c_str(), mode);
}

std::vector<std::size_t> cutsFor(std::string_view bytes, std::size_t maxCuts) {
  std::vector<std::size_t> cuts;
  if (bytes.size() < 2) return cuts;
  // Seeding from the hash of the bytes gives the same cuts for the same input within a build.
  std::mt19937_64 random(std::hash<std::string_view>{}(bytes));
  const std::size_t count = 1 + random() % maxCuts;
  // For 5 bytes each cut lies in 1..4. Duplicates are then removed, so fewer than count cuts may
  // remain.
  for (std::size_t i = 0; i < count; ++i) cuts.push_back(1 + random() % (bytes.size() - 1));
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  return cuts;
}

std::vector<std::size_t> everyByte(std::size_t size) {
  std::vector<std::size_t> cuts;
  // Size 3 gives {1, 2}; size 0 or 1 gives no cuts.
  for (std::size_t cut = 1; cut < size; ++cut) cuts.push_back(cut);
  return cuts;
}

void confineEnvironment(const std::string& home) {
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("TMPDIR", scratchDir().c_str(), 1);
  for (const char* name :
       {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "XAI_API_KEY"})
    ::unsetenv(name);
  // Nothing may reach a real service: the xAI base points at a closed local port.
  ::setenv("XAI_BASE_URL", "http://127.0.0.1:9", 1);
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
}

}  // namespace deze::fuzz
