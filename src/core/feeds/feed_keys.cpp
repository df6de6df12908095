/*
 * Seals each feed's content key under the vault key, stores it in the vault metadata, and answers
 * lookups through an in-memory map. resolve tries the map first, then load for the subscriber
 * record and the publisher record, and puts what it loaded into the map. Storing or removing a
 * record leaves the map alone, and evicting leaves the record alone, so whoever replaces or
 * deletes a key must update both or resolve goes on returning the old one.
 */
#include "core/feeds/feed_keys.h"

#include "core/crypto/crypto.h"
#include "core/feeds/feed_wire.h"
#include "core/util/error.h"

namespace obx::core::feeds {
namespace {

std::string cacheKey(const std::string& vaultId, const std::string& feedId) { return vaultId + ":" + feedId; }

}  // namespace

crypto::SecretBytes generateFeedContentKey() { return crypto::randomSecret(kFeedContentKeyBytes); }

void FeedContentKeys::store(const std::string& vaultId, const std::string& feedId, const std::string& role,
                            const keys::AesKey& vaultKey, ByteView key) {
  const keys::EncryptedText sealed = keys::encryptBytesToBase64(vaultKey, key);
  meta_.upsertMetaSectionRaw(vaultId, vaults::feedKeyMetaKey(feedId, role),
                             feedKeyRecordValue({sealed.ciphertext, sealed.iv}));
}

std::optional<crypto::SecretBytes> FeedContentKeys::load(const std::string& vaultId, const std::string& feedId,
                                                         const std::string& role, const keys::AesKey& vaultKey) {
  const auto stored = meta_.getMetaSectionRaw(vaultId, vaults::feedKeyMetaKey(feedId, role));
  if (!stored) return std::nullopt;
  const auto sealed = parseFeedKeyRecord(*stored);
  if (!sealed) return std::nullopt;
  try {
    Bytes bytes = keys::decryptBytes(vaultKey, sealed->ciphertext, sealed->iv);
    // A record that decrypts to another length counts as missing, and its bytes are wiped before
    // they are dropped.
    if (bytes.size() != kFeedContentKeyBytes) {
      crypto::wipe(bytes);
      return std::nullopt;
    }
    crypto::SecretBytes key(bytes);
    crypto::wipe(bytes);
    return key;
  } catch (const std::exception&) {
    // A failed decryption becomes an empty result, which lets resolve go on to the publisher
    // record.
    return std::nullopt;
  }
}

void FeedContentKeys::remove(const std::string& vaultId, const std::string& feedId, const std::string& role) {
  meta_.deleteMetaSection(vaultId, vaults::feedKeyMetaKey(feedId, role));
}

void FeedContentKeys::cache(const std::string& vaultId, const std::string& feedId, ByteView key) {
  cache_.insert_or_assign(cacheKey(vaultId, feedId), crypto::SecretBytes(key));
}

void FeedContentKeys::evict(const std::string& vaultId, const std::string& feedId) {
  cache_.erase(cacheKey(vaultId, feedId));
}

void FeedContentKeys::clearCache() { cache_.clear(); }

crypto::SecretBytes FeedContentKeys::resolve(const std::string& vaultId, const std::string& feedId,
                                             const keys::AesKey& vaultKey) {
  // The map keeps its own key and the caller gets a clone.
  if (const auto it = cache_.find(cacheKey(vaultId, feedId)); it != cache_.end()) return it->second.clone();
  auto key = load(vaultId, feedId, "subscriber", vaultKey);
  if (!key) key = load(vaultId, feedId, "publisher", vaultKey);
  if (!key) throw Error(kFeedKeyUnavailableCode, kFeedKeyUnavailable);
  cache(vaultId, feedId, *key);
  return std::move(*key);
}

}  // namespace obx::core::feeds
