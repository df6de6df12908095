// Display presets: named, reusable display profile and binding sets stored in a vault's
// `template_display_presets` table. Presets travel as JSON objects {presetId, label, description,
// displayProfile, displayBindings, recommendedFields, source, packId, packVersion, publisher,
// createdAt, updatedAt}. A preset is checked before it is written (its profile, not formStack, and
// its bindings against the field registry), refused with "<path>: <message>"; a stored row whose
// bindings or recommended fields do not read fails the read with the table's message.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/data/vault_sql_client.h"
#include "core/templates/category_template_repository.h"

namespace obx::core::templates {

inline constexpr const char* kPresetInvalidCode = "display_preset_invalid";
inline constexpr const char* kPresetRowInvalidCode = "display_preset_row_invalid";

class DisplayPresetRepository {
 public:
  explicit DisplayPresetRepository(data::VaultSqlClient& client, TemplateClock now = systemTemplateClock());

  // Ordered by label, case-insensitively.
  std::vector<nlohmann::json> listDisplayPresets(const std::string& vaultId) const;
  std::optional<nlohmann::json> getDisplayPreset(const std::string& vaultId, const std::string& presetId) const;
  // Keeps an existing row's created_at unless the preset gives createdAt; returns the stored row.
  nlohmann::json upsertDisplayPreset(const std::string& vaultId, const nlohmann::json& preset) const;
  // updated_at above the watermark, oldest change first.
  std::vector<nlohmann::json> listDisplayPresetsUpdatedSince(const std::string& vaultId, std::int64_t watermark) const;

 private:
  data::VaultSqlClient& client_;
  TemplateClock now_;
};

// Throws kPresetInvalidCode with the first problem as "<path>: <message>".
void assertValidDisplayPreset(const nlohmann::json& preset);

}  // namespace obx::core::templates
