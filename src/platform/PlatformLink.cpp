/*
 * These are helpers shared by the platform's routes and thread: the strict node-id check and
 * generator, the workspace's capability tags, the host name, the base URL, the three login checks
 * and a status fallback.
 */
#include "platform/PlatformLink.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <random>
#include <system_error>

#include "text/AsciiText.h"

namespace deze {

namespace {

constexpr std::string_view kNodeIdPrefix = "node_";
constexpr std::size_t kNodeIdDigits = 12;
constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::size_t kMaxHostNameBytes = 255;

// The tag that one entry name stands for, or "" when it marks nothing.
std::string capabilityOfEntry(const std::string& name) {
  const std::string lower = asciiLowered(name);
  // Names are matched in lower case. "polymarket" anywhere in a name counts, while the rest must
  // be whole names, so "Dockerfile" gives "docker" but "Dockerfile.dev" gives nothing.
  if (lower.find("polymarket") != std::string::npos) return "polymarket";
  if (lower == "package.json" || lower == "node_modules") return "nodejs";
  if (lower == "requirements.txt" || lower == "setup.py" || lower == "pyproject.toml") return "python";
  if (lower == "docker-compose.yml" || lower == "dockerfile") return "docker";
  if (lower == "cargo.toml") return "rust";
  if (lower == "composer.json") return "php";
  return "";
}

}  // namespace

bool validClientNodeId(const std::string& nodeId) {
  // The length test comes first: 5 prefix characters plus 12 digits make 17, so
  // "node_0123456789ab" passes and upper-case hex digits do not.
  if (nodeId.size() != kNodeIdPrefix.size() + kNodeIdDigits || !nodeId.starts_with(kNodeIdPrefix))
    return false;
  return std::all_of(nodeId.begin() + static_cast<std::ptrdiff_t>(kNodeIdPrefix.size()), nodeId.end(),
                     [](char c) { return kHexDigits.find(c) != std::string_view::npos; });
}

std::string makeClientNodeId() {
  std::random_device device;
  // The generator is seeded afresh on each call from one random_device value.
  std::mt19937 generator(device());
  std::uniform_int_distribution<int> digit(0, 15);
  std::string id(kNodeIdPrefix);
  for (std::size_t i = 0; i < kNodeIdDigits; ++i)
    id += kHexDigits[static_cast<std::size_t>(digit(generator))];
  return id;
}

std::vector<std::string> autoDetectCapabilities(const std::string& workspace) {
  std::vector<std::string> tags = {"chat", "file_ops"};
  std::error_code ec;
  // A workspace that cannot be resolved or listed leaves just the two base tags.
  const std::filesystem::path root = std::filesystem::canonical(workspace, ec);
  if (!ec) {
    std::filesystem::directory_iterator it(root, std::filesystem::directory_options::skip_permission_denied,
                                           ec);
    // The first error while walking the folder ends the scan, keeping the tags found so far.
    for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
      if (std::string tag = capabilityOfEntry(it->path().filename().string()); !tag.empty())
        tags.push_back(std::move(tag));
    }
  }
  std::sort(tags.begin(), tags.end());
  // Sorting lets unique drop repeats, so package.json and node_modules together add "nodejs" once.
  tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
  return tags;
}

std::string nodeHostName() {
  std::array<char, kMaxHostNameBytes + 1> buffer{};
  if (::gethostname(buffer.data(), kMaxHostNameBytes) != 0) return "unknown";
  // gethostname need not terminate a name cut at 255 bytes, so the last byte is forced to zero.
  buffer[kMaxHostNameBytes] = '\0';
  const std::string name(buffer.data());
  return name.empty() ? "unknown" : name;
}

std::string platformBaseUrl(const ServeConfig& config) {
  return config.platformUrl.empty() ? std::string(kDefaultPlatformUrl) : config.platformUrl;
}

bool hasAgentKey(const AuthTokens& login) { return !login.agentKey.empty(); }

bool linkedAsNode(const AuthTokens& login) { return hasAgentKey(login) && !login.nodeId.empty(); }

bool servedAsNode(const AuthTokens& login) { return hasAgentKey(login) && validClientNodeId(login.nodeId); }

std::optional<AuthTokens> loginWithAgentKey() {
  std::optional<AuthTokens> login = AuthManager::load();
  if (!login || !hasAgentKey(*login)) return std::nullopt;
  return login;
}

int statusOrFallback(std::int64_t status, int whenNoAnswer) {
  // Example: (0, 502) gives 502 and (404, 502) gives 404.
  return status == 0 ? whenNoAnswer : static_cast<int>(status);
}

}  // namespace deze
