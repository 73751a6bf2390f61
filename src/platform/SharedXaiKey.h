#pragma once
// The xAI key that the account's platform settings share with this node, kept in memory
// only, together with the generation of the link it belongs to. A key is fetched from
// the platform without a lock held; a connect or a disconnect may happen meanwhile. So
// the fetcher reads the generation before it reads the stored login, and the key is
// taken only when the generation is still the same under the lock that replaces it:
// a fetch that ends after the link was ended never puts the account's key back.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace deze {

class SharedXaiKey {
 public:
  // The key now (may be empty).
  std::string get() const;

  // The key of the link of `generation` (may be empty); nothing once that link has
  // ended. Read in one step, so that work of an ended link never takes the next
  // link's key.
  std::optional<std::string> getFor(std::uint64_t generation) const;

  // The generation of the link now; every endLink starts a new one.
  std::uint64_t generation() const;

  enum class Install { Changed, Unchanged, Stale };
  // Replaces the key with `key`, fetched on the link of `generation`, in one step under
  // the lock: Stale (nothing changed) when the link has ended since, Unchanged when the
  // key was already `key`.
  Install install(const std::string& key, std::uint64_t generation);

  // Empties the key; true when there was one. Any link may drop its key.
  bool clear();

  // The link ended or was replaced (disconnect, connect): the key goes, and fetches
  // begun on the link before can no longer install theirs.
  void endLink();

 private:
  mutable std::mutex mutex_;
  std::string key_;
  std::uint64_t generation_ = 0;
};

}  // namespace deze
