// Feed content keys: 32 random bytes per feed, kept in the vault metadata encrypted under the vault
// key (the publisher's copy under "feed.content_key.<feedId>", a subscriber's under
// "feed.subscribed_key.<feedId>"), and a cache in engine memory of the keys in use, keyed by vault
// and feed. The cache holds key material: the session's teardown empties it at every lock.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/crypto/secret_bytes.h"
#include "core/keys/key_derivation.h"
#include "core/vaults/vault_meta_store.h"

namespace obx::core::feeds {

inline constexpr const char* kFeedKeyUnavailable = "Feed content key not available. Subscribe or unlock again.";
inline constexpr const char* kFeedKeyUnavailableCode = "feed_key_unavailable";

crypto::SecretBytes generateFeedContentKey();

class FeedContentKeys {
 public:
  explicit FeedContentKeys(vaults::VaultMetaStore& meta) : meta_(meta) {}

  // Writes the record of `role` ("publisher" or "subscriber"), replacing an earlier one.
  void store(const std::string& vaultId, const std::string& feedId, const std::string& role,
             const keys::AesKey& vaultKey, ByteView key);
  // Nothing when the record is missing, malformed or does not decrypt.
  std::optional<crypto::SecretBytes> load(const std::string& vaultId, const std::string& feedId,
                                          const std::string& role, const keys::AesKey& vaultKey);
  void remove(const std::string& vaultId, const std::string& feedId, const std::string& role);

  void cache(const std::string& vaultId, const std::string& feedId, ByteView key);
  void evict(const std::string& vaultId, const std::string& feedId);
  void clearCache();
  std::size_t cachedCount() const { return cache_.size(); }

  // The cached key, else the subscriber record, else the publisher record (cached once loaded);
  // kFeedKeyUnavailable without either.
  crypto::SecretBytes resolve(const std::string& vaultId, const std::string& feedId, const keys::AesKey& vaultKey);

 private:
  vaults::VaultMetaStore& meta_;
  std::map<std::string, crypto::SecretBytes> cache_;
};

}  // namespace obx::core::feeds
