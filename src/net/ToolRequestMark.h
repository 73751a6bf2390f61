#pragma once
// The mark carried by every outgoing request made on the model's behalf (web fetch, media
// downloads, live search, relays): a local server of this program answers a marked request
// as it answers a peer of another user, so the token is needed even from this user's own
// process. Without it a page could have the model fetch this user's own local API (saved
// sessions, settings) that the file tools may not read. The mark only ever takes rights
// away, so it needs no secret.

namespace deze {

inline constexpr const char* kToolRequestMarkHeader = "X-Reveruroz-Tool-Request";
inline constexpr const char* kToolRequestMarkLine = "X-Reveruroz-Tool-Request: 1";

}  // namespace deze
