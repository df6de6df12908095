// The fields a user chose to present per record (`asset_presentation_masks`): read, save (insert or
// replace) and delete, each through the caller's session of the vault database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/data/vault_sql_client.h"

namespace obx::core::assets {

// The saved field ids (texts only, in order); nothing when there is no row, the stored text is not a
// JSON array or it holds no text.
std::optional<std::vector<std::string>> readPresentationMask(const data::VaultDbSession& session, std::string_view itemId);
void savePresentationMask(const data::VaultDbSession& session, std::string_view itemId,
                          const std::vector<std::string>& fieldIds, int64_t now);
void deletePresentationMask(const data::VaultDbSession& session, std::string_view itemId);

}  // namespace obx::core::assets
