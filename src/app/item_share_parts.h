// What the share commands of one record have in common: the record read for sharing (its decrypted
// payload, extra fields and template), its live files decrypted for a share that includes them, and
// the recording of a created share (the outbox row, its event, its activity record, the pruning).
// On the core strand.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/engine.h"
#include "core/assets/asset_repository.h"
#include "core/sharing/service/share_outbox.h"
#include "core/sharing/share_package.h"

namespace obx::app {

struct ItemShareRecord {
  std::string vaultId;
  core::assets::AssetItem item;
  nlohmann::json payload;
  std::vector<std::string> extraFieldTypes;
  nlohmann::json templ;
};
// The active record of the unlocked vault ("vault_locked" otherwise).
ItemShareRecord readItemShareRecord(Engine& engine, const std::string& itemId);

// "attachments_unlock_required" ("Unlock the vault again to include attachments.") without a vault key.
std::vector<core::sharing::InlineAttachment> storedAttachmentsForShare(Engine& engine, const std::string& vaultId,
                                                                       const std::string& itemId);

// Gives the entry a new id and stores it; then its event, its activity record and the pruning.
core::sharing::ShareOutboxEntry recordItemShare(Engine& engine, const std::string& vaultId,
                                                core::sharing::ShareOutboxEntry entry, int64_t now);

}  // namespace obx::app
