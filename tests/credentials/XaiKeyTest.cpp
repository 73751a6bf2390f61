// The xAI key's sources against each other, for every order in use.

#include "credentials/XaiKey.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "credentials/ApiKeyStorage.h"
#include "support/IsolatedHome.h"
#include "support/TempDir.h"

namespace deze {
namespace {

// Every source, for the single-source check that also proves an order ignores any source it does
// not list.
const XaiKeySource kAllSources[] = {XaiKeySource::Configured, XaiKeySource::SavedSettings,
                                    XaiKeySource::Environment, XaiKeySource::StoredFile};

// A distinct key text per source, so a resolved key names the source it came from. The final
// return covers a value outside the enum.
std::string keyOf(XaiKeySource source) {
  switch (source) {
    case XaiKeySource::Configured: return "configured";
    case XaiKeySource::SavedSettings: return "saved";
    case XaiKeySource::Environment: return "environment";
    case XaiKeySource::StoredFile: return "stored";
  }
  return "";
}

class XaiKeyTest : public test::TempDirTest {
 protected:
  // Puts a key into exactly the given sources (their empty form into the others) and
  // returns the Configured source's value.
  std::string holdKeysIn(const std::vector<XaiKeySource>& sources, bool emptyOthers) {
    // Each call starts from nothing stored: the state folder is removed and the variable unset, so
    // keys from the previous case cannot leak in.
    std::filesystem::remove_all(tmp.file(".reveruroz"));
    env.unset("XAI_API_KEY");
    std::string configured;
    // With emptyOthers, the settings file holds an empty key and the variable is set but empty.
    // Both must count the same as absent.
    std::string saved = emptyOthers ? R"({"xai_api_key":""})" : "";
    if (emptyOthers) env.set("XAI_API_KEY", "");
    for (XaiKeySource source : sources) {
      switch (source) {
        case XaiKeySource::Configured: configured = keyOf(source); break;
        case XaiKeySource::SavedSettings: saved = R"({"xai_api_key":"saved"})"; break;
        case XaiKeySource::Environment: env.set("XAI_API_KEY", keyOf(source)); break;
        case XaiKeySource::StoredFile: EXPECT_TRUE(ApiKeyStorage::save(keyOf(source))); break;
      }
    }
    // An empty saved text means no settings file is written at all.
    if (!saved.empty()) tmp.write(".reveruroz/settings.json", saved);
    return configured;
  }

  test::IsolatedHome env{tmp.path()};
};

struct OrderCase {
  const char* name;
  std::span<const XaiKeySource> order;
  // The expected order is spelled out so that a change to the order arrays fails here.
  std::vector<XaiKeySource> expected;  // the order written out, as its callers rely on it
};

TEST_F(XaiKeyTest, EachSourceAgainstEachOtherInEveryOrder) {
  const OrderCase cases[] = {
      {"run", kRunKeyOrder, {XaiKeySource::Environment, XaiKeySource::StoredFile}},
      {"billing",
       kBillingKeyOrder,
       {XaiKeySource::Configured, XaiKeySource::Environment, XaiKeySource::StoredFile}},
      {"tools",
       kToolKeyOrder,
       {XaiKeySource::SavedSettings, XaiKeySource::Environment, XaiKeySource::StoredFile}},
      {"share", kShareKeyOrder, {XaiKeySource::StoredFile, XaiKeySource::Environment}},
  };
  for (const OrderCase& c : cases) {
    // The order arrays are pinned first, since callers depend on these exact sequences.
    ASSERT_EQ(std::vector<XaiKeySource>(c.order.begin(), c.order.end()), c.expected) << c.name;
    // Every pair: the earlier source wins, whatever the other sources hold (here: their
    // empty forms, which count as absent).
    for (std::size_t first = 0; first < c.order.size(); ++first) {
      for (std::size_t second = first + 1; second < c.order.size(); ++second) {
        for (bool emptyOthers : {false, true}) {
          // For example, in the run order Environment and StoredFile both hold keys, and the
          // result must be "environment".
          const std::string configured = holdKeysIn({c.order[first], c.order[second]}, emptyOthers);
          EXPECT_EQ(resolveXaiKey(c.order, configured), keyOf(c.order[first]))
              << c.name << ": " << keyOf(c.order[first]) << " against " << keyOf(c.order[second]);
        }
      }
    }
    // Each source alone gives its key when the order reads it, and nothing otherwise.
    for (XaiKeySource source : kAllSources) {
      const std::string configured = holdKeysIn({source}, true);
      // A source absent from the order must give an empty key, even when it alone holds one.
      const bool read = std::find(c.order.begin(), c.order.end(), source) != c.order.end();
      EXPECT_EQ(resolveXaiKey(c.order, configured), read ? keyOf(source) : "")
          << c.name << ": " << keyOf(source);
    }
  }
}

TEST_F(XaiKeyTest, NoKeyAnywhereIsEmpty) {
  // Every source is empty, so every order, as well as userXaiKey and environmentXaiKey, resolves
  // to an empty key.
  holdKeysIn({}, true);
  for (std::span<const XaiKeySource> order :
       {std::span<const XaiKeySource>(kRunKeyOrder), std::span<const XaiKeySource>(kBillingKeyOrder),
        std::span<const XaiKeySource>(kToolKeyOrder), std::span<const XaiKeySource>(kShareKeyOrder)})
    EXPECT_EQ(resolveXaiKey(order), "");
  EXPECT_EQ(userXaiKey(), "");
  EXPECT_EQ(environmentXaiKey(), "");
}

TEST_F(XaiKeyTest, ChatUrlFollowsTheBaseUrl) {
  env.set("XAI_BASE_URL", "http://127.0.0.1:7/base");
  // The chat path is appended to XAI_BASE_URL as given, including its own path part.
  EXPECT_EQ(xaiChatUrl(), "http://127.0.0.1:7/base/v1/chat/completions");
}

}  // namespace
}  // namespace deze
