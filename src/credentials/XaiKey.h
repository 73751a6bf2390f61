#pragma once
// The user's own xAI key, from its sources in the order each caller needs, and the xAI
// chat URL. The only place that reads XAI_API_KEY.

#include <array>
#include <span>
#include <string>

namespace deze {

enum class XaiKeySource {
  Configured,     // the key set in the running server's settings (its `xaiApiKey`)
  SavedSettings,  // the text "xai_api_key" of the saved serve settings file
  Environment,    // XAI_API_KEY, when set and not empty
  StoredFile,     // the key stored with --set-api-key (ApiKeyStorage)
};

// The orders in use; the first source that yields a key wins. They differ on purpose
// and each is kept as its callers have always had it:
// - the run's own key (the command line, the model list and catalogue, a headless run,
//   the server's start-up route and its unlinked last resort): the environment first.
inline constexpr std::array kRunKeyOrder{XaiKeySource::Environment, XaiKeySource::StoredFile};
// - a server's chats billed to the user's own account: the key set in the server's
//   settings first.
inline constexpr std::array kBillingKeyOrder{XaiKeySource::Configured, XaiKeySource::Environment,
                                             XaiKeySource::StoredFile};
// - the search and media tools: the key saved from the web page first, read at every
//   call, so a save takes effect without a restart.
inline constexpr std::array kToolKeyOrder{XaiKeySource::SavedSettings, XaiKeySource::Environment,
                                          XaiKeySource::StoredFile};
// - --share-key pushes the stored key first: it shares what the user stored.
inline constexpr std::array kShareKeyOrder{XaiKeySource::StoredFile, XaiKeySource::Environment};

// The first non-empty key of `order`; `configured` is the Configured source. May be "".
std::string resolveXaiKey(std::span<const XaiKeySource> order, const std::string& configured = {});

// XAI_API_KEY when set and not empty, else "".
std::string environmentXaiKey();

// The run's own key: resolveXaiKey(kRunKeyOrder).
std::string userXaiKey();

// The xAI API base URL followed by "/v1/chat/completions".
std::string xaiChatUrl();

}  // namespace deze
