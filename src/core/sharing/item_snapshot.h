// The snapshot of a record that every share builder packs, and the record payload a received
// snapshot becomes. Templates are the category's template objects (null when it has none).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/sharing/share_package.h"

namespace obx::core::sharing {

inline constexpr const char* kShareFieldsRequiredCode = "share_fields_required";

struct ShareItemSource {
  std::string category;
  std::string title;
};

// Refuses the mask first when it names a field the template blocks from sharing ("Field \"<id>\"
// cannot be included in this export.", code field_hard_blocked), whatever the caller chose. Then keeps, in mask order, each
// of the category's payload fields whose value is a non-empty text (structured values are left
// out); none kept without `allowEmptyFields` fails with "Select at least one field to share.".
ItemSnapshot buildShareItemSnapshot(const nlohmann::json& templ, const ShareItemSource& item,
                                    const nlohmann::json& payload, const std::vector<std::string>& fieldMask,
                                    bool allowEmptyFields = false);

// The category's empty payload with the snapshot's fields: texts as they are, object-kind fields
// parsed from their JSON text (left out when the text does not parse to an object).
nlohmann::json sharedSnapshotToPayload(const nlohmann::json& templ, const ItemSnapshot& snapshot);

}  // namespace obx::core::sharing
