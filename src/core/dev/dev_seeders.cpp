/*
 * Writes synthetic records, contacts and inbox messages into a vault session, one transaction per
 * batch, once the build and count guards have passed. The record seeder is an object because its
 * state must outlive a batch: the constructor seals the payloads and picks the tag ids, then
 * repeated writeNextBatch calls advance done_ until it reaches count_. The contact and inbox
 * seeders run all their batches inside one call. Times and ids come from the caller's SeedClock,
 * so a fixed clock gives repeatable ones, while contact keys are generated anew each time.
 */
#include "core/dev/dev_seeders.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/assets/asset_repository.h"
#include "core/assets/links_and_origins.h"
#include "core/contacts/service/contact_store.h"
#include "core/crypto/keys.h"
#include "core/inbox/inbox_store.h"
#include "core/keys/p256.h"
#include "core/tags/tag_repository.h"
#include "core/util/encoding.h"
#include "core/util/error.h"

namespace obx::core::dev {

namespace {

// The constructor fills payloads_ in this order and writeNextBatch picks from it with i % 2, so a
// third category also needs that modulus changed.
constexpr const char* kSeedCategories[] = {"credential", "note"};

// The inbox seeder's sender: a P-256 public key (compressed point) made for this purpose only; its
// private half was never kept.
constexpr const char* kInboxSenderPublicKeyHex = "020ceb478a3670b3d1f16794d776af907fd44aa24cd4c97a0dc0af5604e7f64bbc";

// Inserts commas from the right, so the positions still to come stay valid: "100000" has six
// digits, gets one comma at index 3 and becomes "100,000". Expects a non-negative value, since a
// minus sign would be counted as a digit.
std::string withThousands(int64_t value) {
  std::string digits = std::to_string(value);
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(static_cast<std::size_t>(i), ",");
  return digits;
}

// Used for contacts and for the inbox sender, so both get DIDs built the same way: the compressed
// point becomes a multikey first, then a did:key.
std::string didKeyOfCompressed(ByteView compressed) {
  return keys::didKeyFromSigningMultikey(keys::p256MultikeyEncode(compressed));
}

// The vault's first 20 tags by name, completed with new "seed-tag-<n>" tags.
std::vector<std::string> ensureSeedTags(const data::VaultDbSession& session, int64_t now, const SeedClock& clock) {
  std::vector<std::string> ids;
  const auto existing = tags::listVaultTags(session);
  for (const auto& tag : existing) {
    if (static_cast<int64_t>(ids.size()) == kSeedTagCount) break;
    ids.push_back(tag.id);
  }
  // With 7 existing tags this tries "seed-tag-8" onwards and stops after "seed-tag-20" if none of
  // those names is taken. With 20 or more tags the loop does not run.
  for (int64_t n = static_cast<int64_t>(existing.size()) + 1; static_cast<int64_t>(ids.size()) < kSeedTagCount; ++n) {
    const std::string name = fmt::format("seed-tag-{}", n);
    // A taken name may belong to a tag collected above, so its id is added only if absent. Either
    // way the next number is tried, which keeps the ids distinct and the insert free of name
    // clashes.
    if (const auto taken = tags::getVaultTagByNormalizedName(session, name)) {
      if (std::find(ids.begin(), ids.end(), taken->id) == ids.end()) ids.push_back(taken->id);
      continue;
    }
    tags::VaultTag tag{clock.newId(), name, name, std::nullopt, now, now};
    tags::insertVaultTag(session, tag);
    ids.push_back(tag.id);
  }
  return ids;
}

}  // namespace

void requireNonProductionBuild(events::BuildEnvironment environment, std::string_view name) {
  if (environment == events::BuildEnvironment::Production) {
    throw Error(std::string(kDevToolsUnavailable), fmt::format("{} is only available in development builds.", name));
  }
}

void requireSeedCount(int64_t count, int64_t max) {
  if (count < 1 || count > max) {
    throw Error(std::string(kInvalidCount), fmt::format("Count must be between 1 and {}.", withThousands(max)));
  }
}

AssetSeedRun::AssetSeedRun(data::VaultDbSession session, templates::CategoryTemplateStore& templates,
                           const keys::AesKey& vaultKey, int64_t count, AssetSeedOptions options,
                           events::BuildEnvironment environment, SeedClock clock)
    : session_(std::move(session)), count_(count), options_(options), clock_(std::move(clock)) {
  // Both guards come before the first clock read and the first write, so a refused run leaves the
  // vault untouched.
  requireNonProductionBuild(environment, "seedManyAssets");
  requireSeedCount(count, kMaxSeedAssets);
  // Out-of-range options are corrected silently, not refused: 8 tags become 5, -1 becomes 0. The
  // limit of 10 links matches the length to which writeNextBatch trims recent_.
  options_.tagsPerItem = std::clamp<int64_t>(options_.tagsPerItem, 0, 5);
  options_.linksPerItem = std::clamp<int64_t>(options_.linksPerItem, 0, 10);
  start_ = clock_.now();
  for (const char* category : kSeedCategories) {
    // The vault key is needed only here; the run has no member for it, and later batches copy the
    // sealed result.
    payloads_.push_back({category, codec::encryptAssetPayload(templates.fieldRegistry(), vaultKey.bytes(), std::string(category),
                                                              templates.codecFieldsForCategory(category),
                                                              templates.emptyPayloadForCategory(category))});
  }
  // The tags get a transaction of their own ahead of the record batches. With zero tags per item,
  // the vault's tags are neither read nor extended.
  if (options_.tagsPerItem > 0) session_.withTransaction([&] { tagIds_ = ensureSeedTags(session_, start_, clock_); });
}

bool AssetSeedRun::writeNextBatch() {
  if (done_ >= count_) return false;
  // The last batch may be short: 120 records are written as 50, 50 and 20.
  const int64_t end = std::min(count_, done_ + kSeedBatchSize);
  const int64_t batchTime = clock_.now();
  auto tx = session_.beginTransaction();
  for (int64_t i = done_; i < end; ++i) {
    const CategoryPayload& payload = payloads_[static_cast<std::size_t>(i % 2)];
    assets::AssetItem item;
    item.id = clock_.newId();
    item.category = payload.category;
    item.title = fmt::format("Seed {} {}", payload.category, i + 1);
    item.encryptedPayload = payload.sealed.ciphertext;
    item.iv = payload.sealed.iv;
    item.payloadCekWrapCiphertext = payload.sealed.payloadCekWrapCiphertext;
    item.payloadCekWrapIv = payload.sealed.payloadCekWrapIv;
    // Distinct times give a sort by update time one clear order, with record 0 as the newest. They
    // count from start_, not batchTime, so the sequence runs on across batches.
    item.updatedAt = start_ - i;
    // Assignments first: the search text written with the row then holds the tag names.
    for (int64_t t = 0; t < options_.tagsPerItem && !tagIds_.empty(); ++t) {
      // With 20 tags and 3 per item, record 19 takes positions 19, 0 and 1.
      const std::string& tagId = tagIds_[static_cast<std::size_t>((i + t) % static_cast<int64_t>(tagIds_.size()))];
      session_.execute(
          "INSERT OR IGNORE INTO vault_tag_assignments (tag_id, entity_type, entity_id, assigned_at) VALUES (?, ?, ?, ?)",
          {tagId, tags::kEntityAssetItem, item.id, batchTime});
    }
    assets::insertAssetItemInSession(session_, item, std::nullopt);
    // Early records have fewer predecessors than requested: with 3 links per item, records 0, 1
    // and 2 get 0, 1 and 2 links.
    const int64_t links = std::min<int64_t>(options_.linksPerItem, static_cast<int64_t>(recent_.size()));
    for (int64_t back = 1; back <= links; ++back) {
      const auto [first, second] = assets::orderedLinkPair(item.id, recent_[recent_.size() - static_cast<std::size_t>(back)]);
      session_.execute(
          "INSERT OR IGNORE INTO asset_item_links (id, source_item_id, target_item_id, created_at) VALUES (?, ?, ?, ?)",
          {clock_.newId(), first, second, batchTime});
    }
    // The id is moved out only now, after its last use above. As recent_ survives the batch,
    // record 50 can still link to record 49.
    recent_.push_back(std::move(item.id));
    if (static_cast<int64_t>(recent_.size()) > 10) recent_.erase(recent_.begin());
  }
  tx.commit();
  // Moves only after the commit, so done() counts committed records only. The call that writes the
  // last record already returns false.
  done_ = end;
  return done_ < count_;
}

int64_t seedManyContacts(const data::VaultDbSession& session, int64_t count, std::string_view prefix,
                         events::BuildEnvironment environment, const SeedClock& clock) {
  requireNonProductionBuild(environment, "seedManyContacts");
  requireSeedCount(count, kMaxSeedContacts);
  const int64_t start = clock.now();
  for (int64_t from = 0; from < count; from += kSeedBatchSize) {
    session.withTransaction([&] {
      for (int64_t n = from; n < std::min(count, from + kSeedBatchSize); ++n) {
        // The key pair lives for one iteration and only its public half reaches the contact.
        const auto key = crypto::PrivateKey::generate(crypto::KeyAlgorithm::P256);
        contacts::SecureContact contact;
        contact.id = clock.newId();
        contact.primaryDid = didKeyOfCompressed(key.publicKey().compressed());
        contact.displayName = fmt::format("{}-{}", prefix, n);
        contact.trustState = std::string(contacts::kTrustUnverified);
        contact.source = std::string(contacts::kSourceManual);
        // Later contacts are newer, the reverse of the records, whose times fall as their index
        // rises.
        contact.createdAt = start + n;
        contact.updatedAt = start + n;
        contacts::insertSecureContact(session, contact);
      }
    });
  }
  return count;
}

// Depends on neither session nor clock, so the result can be compared with the senderDid of seeded
// messages.
std::string seedInboxSenderDid() { return didKeyOfCompressed(util::hexDecode(kInboxSenderPublicKeyHex)); }

int64_t seedManyInboxMessages(const data::VaultDbSession& session, int64_t count, std::string_view prefix,
                              const std::string& recipientKeyDid, events::BuildEnvironment environment,
                              const SeedClock& clock) {
  requireNonProductionBuild(environment, "seedManyInboxMessages");
  requireSeedCount(count, kMaxSeedInboxMessages);
  // Checked before the first transaction, so a missing recipient leaves no partial seed.
  if (recipientKeyDid.empty()) throw Error("vault_key_did_missing", "Vault Key DID is required to seed inbox messages.");
  const std::string sender = seedInboxSenderDid();
  const int64_t start = clock.now();
  for (int64_t from = 0; from < count; from += kSeedBatchSize) {
    session.withTransaction([&] {
      for (int64_t t = from; t < std::min(count, from + kSeedBatchSize); ++t) {
        const std::string label = fmt::format("{}-{}", prefix, t);
        inbox::NewInboxMessage message;
        message.id = clock.newId();
        message.messageType = "asset_share_pending";
        message.status = "pending";
        message.senderDid = sender;
        message.recipientDid = recipientKeyDid;
        message.receivedAt = start + t;
        message.transportKind = "local_mock";
        // The nonce is a fresh id, which lets references differ even when the same prefix is
        // seeded again.
        message.transportRefJson = nlohmann::json{{"seed", label}, {"nonce", clock.newId()}}.dump();
        // The envelope fields hold fixed text, not real ciphertext; the readable content of a
        // seeded message is in its preview.
        message.envelopeCiphertext = "e2e-seed";
        message.envelopeIv = "e2e-seed-iv";
        inbox::InboxMessagePreview preview;
        preview.category = "note";
        preview.titleHint = label;
        preview.summary = "E2E inbox list seed";
        message.preview = std::move(preview);
        inbox::insertInboxMessage(session, message, start + t);
      }
    });
  }
  return count;
}

}  // namespace obx::core::dev
