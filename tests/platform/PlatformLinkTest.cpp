// The node-id rule, the capability tags of a workspace and the platform base URL.

#include "platform/PlatformLink.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace deze {
namespace {

using Tags = std::vector<std::string>;

// The table pins the accepted id form: a lowercase "node_" prefix followed by exactly twelve
// lowercase hex digits, so uppercase, wrong lengths, other separators and non-hex letters all
// fail.
TEST(NodeIdTest, AcceptsExactlyTheStrictForm) {
  const struct {
    const char* id;
    bool valid;
  } cases[] = {
      {"node_0123456789ab", true},
      {"node_ffffffffffff", true},
      {"node_ABCDEF012345", false},
      {"node_0123456789abcdef", false},
      {"node_0123456789a", false},
      {"Node_0123456789ab", false},
      {"node-0123456789ab", false},
      {"node_0123456789ag", false},
      {"xnode_0123456789a", false},
      {"", false},
      {"node_", false},
  };
  // Streaming the id into the assertion names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(validClientNodeId(c.id), c.valid) << c.id;
  // The ids this installation makes always pass, and do not repeat.
  const std::string first = makeClientNodeId();
  EXPECT_TRUE(validClientNodeId(first)) << first;
  // Two fresh ids are compared only once, so this catches a generator that repeats at once, not a
  // rarer collision.
  EXPECT_NE(makeClientNodeId(), first);
}

// Expected tags come back sorted, always include chat and file_ops, and hold each tag once even
// when several files point to it (three Python files give one "python").
TEST(CapabilitiesTest, TagsByTheEntriesDirectlyInsideTheWorkspace) {
  const struct {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> folders;
    Tags tags;
  } cases[] = {
      {"empty", {}, {}, {"chat", "file_ops"}},
      {"docker and node",
       {"Dockerfile", "package.json"},
       {"node_modules"},
       {"chat", "docker", "file_ops", "nodejs"}},
      {"market notes", {"PolyMarket-notes.txt"}, {}, {"chat", "file_ops", "polymarket"}},
      {"python three ways, once",
       {"requirements.txt", "setup.py", "PyProject.toml"},
       {},
       {"chat", "file_ops", "python"}},
      {"rust, php, compose",
       {"Cargo.toml", "composer.json", "docker-compose.yml"},
       {},
       {"chat", "docker", "file_ops", "php", "rust"}},
      // A market name wins over the other rules; names deeper down do not count.
      {"first rule wins",
       {"polymarket-package.json", "sub/package.json"},
       {},
       {"chat", "file_ops", "polymarket"}},
      {"near misses", {"package.json.bak", "my-dockerfile", "cargo.lock"}, {}, {"chat", "file_ops"}},
  };
  for (const auto& c : cases) {
    // A fresh directory per case keeps entries of one case from changing the tags of the next.
    test::TempDir ws;
    for (const auto& file : c.files) ws.write(file, "x");
    for (const auto& folder : c.folders) std::filesystem::create_directories(ws.file(folder));
    EXPECT_EQ(autoDetectCapabilities(ws.path()), c.tags) << c.name;
  }
  // A missing path and a path to a plain file both give only the two base tags instead of failing.
  EXPECT_EQ(autoDetectCapabilities("/nonexistent/deze-workspace"), Tags({"chat", "file_ops"}));
  test::TempDir ws;
  ws.write("plain-file", "x");
  EXPECT_EQ(autoDetectCapabilities(ws.file("plain-file")), Tags({"chat", "file_ops"}));
}

TEST(CapabilitiesTest, FollowsALinkedWorkspace) {
  test::TempDir real;
  real.write("Cargo.toml", "x");
  test::TempDir links;
  // The workspace is reached only through a directory symlink, so detection must look through the
  // link to see Cargo.toml.
  std::filesystem::create_directory_symlink(real.path(), links.file("ws"));
  EXPECT_EQ(autoDetectCapabilities(links.file("ws")), Tags({"chat", "file_ops", "rust"}));
}

// A non-empty configured URL is returned as given; an empty one falls back to
// kServeDefaultPlatformUrl.
TEST(PlatformBaseUrlTest, AnEmptyUrlCountsAsAbsent) {
  ServeConfig config;
  config.platformUrl = "http://127.0.0.1:5000";
  EXPECT_EQ(platformBaseUrl(config), "http://127.0.0.1:5000");
  config.platformUrl = "";
  EXPECT_EQ(platformBaseUrl(config), kServeDefaultPlatformUrl);
}

}  // namespace
}  // namespace deze
