// The first-steps guide's progress as the vault metadata holds it (section "prefs.onboarding", read
// and written as flat fields), and the patches that move it. Pure: the caller reads the metadata,
// applies a patch with updateVaultMeta and stamps `onboardingGuideUpdatedAt`.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace obx::core::vaults {

struct OnboardingGuide {
  std::optional<std::string> personaId;
  std::string status = "pending";  // pending, in_progress, completed, skipped
  std::vector<std::string> completedIds;
  std::optional<std::string> firstAssetId;
  std::optional<int64_t> updatedAt;

  // The persona the steps follow: the stored one, else "note".
  std::string persona() const { return personaId.value_or("note"); }
  bool createDone() const;
  bool shareDone() const;
  nlohmann::json toJson() const;
};

// Unknown statuses read as "pending"; non-text checklist entries and unparsable lists are dropped.
OnboardingGuide readOnboardingGuide(const nlohmann::json& meta);

// The category of a record when it is still a live record of the vault, else nothing.
using LiveCategoryOf = std::function<std::optional<std::string>(const std::string& itemId)>;

// What the guide's opening writes so it follows the note persona and a first asset that still is a
// note; nothing when there is nothing to change.
std::optional<nlohmann::json> normalizeOnboardingPatch(const OnboardingGuide& guide, const LiveCategoryOf& categoryOf);

// Adds `checklistId` (and records `firstAssetId` when given); both steps done complete the guide,
// otherwise a pending guide becomes in progress.
nlohmann::json completeChecklistItemPatch(const OnboardingGuide& guide, std::string_view checklistId,
                                          const std::optional<std::string>& firstAssetId);

// Back to the start: no persona, pending, nothing completed, no first asset.
nlohmann::json resetOnboardingPatch();

}  // namespace obx::core::vaults
