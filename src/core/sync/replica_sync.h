// Replica batches of a vault: built from its database, encoded and signed with the vault's signing
// key, verified and decoded, and merged back with the per-kind rules (merge_rules.h), their
// outcomes turned into merge notices and their report published as vault events.
//
// A merge checks the writer role and the batch's Key DID before anything is written. Then it runs
// in a fixed order (metadata sections, items, contacts, tags and assignments, links, drafts,
// origins, attachments); items go in slices of 200 rows, each slice one transaction, and every
// other row in a transaction of its own. It is not one transaction as a whole: a bad row stops the
// merge with the rows before it written, and every rule is idempotent, so merging the same batch
// again converges.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/codec/backup_container.h"
#include "core/codec/backup_signature.h"
#include "core/codec/replica_batch.h"
#include "core/data/blob_store.h"
#include "core/data/vault_sql_client.h"
#include "core/events/activity_log.h"
#include "core/events/bus.h"
#include "core/events/writer.h"
#include "core/keys/vault_did.h"
#include "core/sync/merge_notices.h"
#include "core/sync/merge_report.h"
#include "core/vaults/vault_meta_store.h"

namespace obx::core::sync {

inline constexpr int64_t kItemPageSize = 500;
inline constexpr std::size_t kMergeSliceRows = 200;
inline constexpr int64_t kInboxBatchLimit = 10'000;
inline constexpr const char* kBatchKeyDidMismatch = "Batch does not match this vault Key DID.";

struct SyncServices {
  data::VaultSqlClient& sql;
  vaults::VaultMetaStore& meta;
  events::VaultEventBus& bus;
  const events::WriterElection& writer;
  events::SecurityActivityLog* activity = nullptr;
  const data::BlobStore* blobs = nullptr;
  std::function<int64_t()> clock;
  std::function<std::string()> newId;
  // The unlocked vault's signing keys, null while locked.
  std::function<const keys::VaultKeyDidKeys*()> signingKeys;
};

struct BuildOptions {
  std::optional<codec::SnapshotKind> snapshotKind;  // full for 0, delta otherwise
  int64_t sinceWatermark = 0;
  bool includeAttachments = true;
  // Told the row count of every page of items a full batch reads.
  std::function<void(std::size_t)> onItemsPage;
};

// The batch of the vault's rows: with `sinceWatermark` 0 every row, otherwise the rows changed after
// it and the pending tombstones.
codec::ReplicaBatch buildReplicaBatch(const SyncServices& services, const std::string& vaultId,
                                      const BuildOptions& options = {});
bool replicaBatchHasChanges(const codec::ReplicaBatch& batch);
// The pull cursor after merging `batch`: the greatest of `cursor`, its watermark and its rows'.
int64_t replicaBatchWatermark(const codec::ReplicaBatch& batch, int64_t cursor);

// The stored frames of every live attachment whose chunks are all present, by frame key.
codec::AttachmentBlobMap collectAttachmentChunksForSync(const data::BlobStore& blobs, const std::string& vaultId,
                                                        const std::vector<codec::ReplicaAttachment>& rows);

// The vault's sync device id ("sync" section, `deviceId`), made and stored on first use.
std::string getOrCreateSyncDeviceId(const SyncServices& services, const std::string& vaultId);
Bytes encodeReplicaBatch(const codec::ReplicaBatch& batch, const codec::AttachmentBlobMap* frames = nullptr);
// BatchSignatureError "key_did_mismatch" without metadata, "batch_signature_missing" while locked.
Bytes signReplicaBatch(const SyncServices& services, const std::string& vaultId, ByteView encoded);
codec::VerifiedBackup verifyReplicaBatch(const SyncServices& services, const std::string& vaultId, ByteView signedBytes);
// Verification, then decoding; a batch that fails verification is never decoded.
codec::ReplicaBatch openSignedReplicaBatch(const SyncServices& services, const std::string& vaultId,
                                           ByteView signedBytes);

struct MergeOptions {
  std::string mergeSource = "sync";  // or "import"
  bool requireWriter = true;
  bool deferSyncEventPublish = false;
};

struct MergeResult {
  int64_t upsertedItems = 0;
  int64_t deletedItems = 0;
  MergeNoticeCounts mergeNoticeCounts;
  std::optional<MergeReport> syncMergeReport;  // for "sync" only
};

MergeResult mergeReplicaBatch(const SyncServices& services, const std::string& vaultId,
                              const codec::ReplicaBatch& batch, const MergeOptions& options = {});

// Removes from the pending tombstones every one that the batch carries (a carrier delivered it).
void applyReplicaBatchTombstones(const SyncServices& services, const std::string& vaultId,
                                 const codec::ReplicaBatch& batch);

// What the screens do after a merge that noticed something.
struct MergeNoticeUi {
  // The active notices were reloaded (the panel, badges and banners follow).
  std::function<void(const std::vector<MergeNotice>&)> noticesReloaded;
  // "import": the layout's summary banner with the four counts.
  std::function<void(const MergeNoticeCounts&)> showImportSummary;
  // "sync": a toast of `count` notices (text key "sync.mergeNotice.syncToast", tone "info",
  // de-duplication key "sync-merge-notices", 6,000 ms, action "view-merge-notices").
  std::function<void(int64_t count)> showSyncToast;
};

// After a merge: nothing when the counts add up to 0; otherwise the notices are reloaded, the
// activity entry "sync_merge_applied" is recorded, then the summary (import) or the toast (sync,
// when updated + deleted + archived is above 0).
void handleMergeCompleted(const SyncServices& services, const std::string& vaultId, const MergeNoticeCounts& counts,
                          std::string_view source, const MergeNoticeUi& ui);

}  // namespace obx::core::sync
