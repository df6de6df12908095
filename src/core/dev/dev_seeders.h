// Test data for the developer tools of non-production builds: many records, contacts and inbox
// messages in the unlocked vault, written straight through the repositories in batches.
//
// Every seeder first refuses a production build ("<name> is only available in development builds.",
// code "dev_tools_unavailable") and then a count outside its range ("Count must be between 1 and
// 100,000." for records, 10,000 for the others; code "invalid_count"). The caller checks the unlock and
// the writer role. A failing statement stops a run; batches already committed stay.
//
// Records: the categories alternate "credential", "note"; each category's default payload is sealed
// once under the vault key and that ciphertext, IV and wrapped content key serve every record of it
// (the sealed payload binds no record id, so every seeded record opens). Record i gets the title
// "Seed <category> <i+1>" and the update time start - i ms; 50 records per transaction, each with its
// tags (positions i, i+1, ... of 20 tags, modulo 20), its search row and links to the records made 1,
// 2, ... positions before it. The 20 tags are the vault's first 20 by name, completed with
// "seed-tag-<n>" (n continuing after the vault's tag count).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/attachment_crypto.h"
#include "core/data/vault_sql_client.h"
#include "core/events/feature_toggles.h"
#include "core/keys/key_derivation.h"
#include "core/templates/category_template_store.h"

namespace obx::core::dev {

inline constexpr int64_t kMaxSeedAssets = 100'000;
inline constexpr int64_t kMaxSeedContacts = 10'000;
inline constexpr int64_t kMaxSeedInboxMessages = 10'000;
inline constexpr int64_t kSeedBatchSize = 50;
inline constexpr int64_t kSeedTagCount = 20;

inline constexpr std::string_view kDevToolsUnavailable = "dev_tools_unavailable";
inline constexpr std::string_view kInvalidCount = "invalid_count";

// Throws "<name> is only available in development builds." in a production build.
void requireNonProductionBuild(events::BuildEnvironment environment, std::string_view name);
// Throws "Count must be between 1 and <max, with thousands separators>.".
void requireSeedCount(int64_t count, int64_t max);

struct SeedClock {
  std::function<int64_t()> now;
  std::function<std::string()> newId;
};

struct AssetSeedOptions {
  int64_t tagsPerItem = 3;   // clamped to 0..5
  int64_t linksPerItem = 1;  // clamped to 0..10
};

// One run of the record seeder, written batch by batch so that the caller can hand the core strand
// to other work between batches.
class AssetSeedRun {
 public:
  // Checks the build and the count, makes sure of the tags and seals the two payloads; nothing of the
  // records is written yet.
  AssetSeedRun(data::VaultDbSession session, templates::CategoryTemplateStore& templates, const keys::AesKey& vaultKey,
               int64_t count, AssetSeedOptions options, events::BuildEnvironment environment, SeedClock clock);

  // Writes the next batch in one transaction; false once every record is written.
  bool writeNextBatch();
  int64_t done() const { return done_; }
  int64_t total() const { return count_; }
  const std::vector<std::string>& tagIds() const { return tagIds_; }

 private:
  struct CategoryPayload {
    std::string category;
    codec::SealedAssetPayload sealed;
  };
  data::VaultDbSession session_;
  int64_t count_;
  AssetSeedOptions options_;
  SeedClock clock_;
  int64_t start_ = 0;
  int64_t done_ = 0;
  std::vector<std::string> tagIds_;
  std::vector<CategoryPayload> payloads_;
  // The ids of the last records written, newest last (the link targets of the next ones).
  std::vector<std::string> recent_;
};

// Contacts "<prefix>-<n>" with fresh P-256 keys (primaryDid their did:key), "unverified", "manual".
int64_t seedManyContacts(const data::VaultDbSession& session, int64_t count, std::string_view prefix,
                         events::BuildEnvironment environment, const SeedClock& clock);

// Pending "asset_share_pending" messages from the built-in sender to `recipientKeyDid` ("Vault Key DID
// is required to seed inbox messages." when empty).
int64_t seedManyInboxMessages(const data::VaultDbSession& session, int64_t count, std::string_view prefix,
                              const std::string& recipientKeyDid, events::BuildEnvironment environment,
                              const SeedClock& clock);

// The did:key of the inbox seeder's fixed sender.
std::string seedInboxSenderDid();

}  // namespace obx::core::dev
