/*
 * Turns the vault's flat metadata fields into a guide value and computes the JSON patches that
 * move it on. Reading is lenient, so the patch functions can rely on a valid status and a list
 * without duplicates. The patches carry only the fields to change, with null for a field to clear,
 * and the completed ids travel as JSON text inside one string field. Nothing is written here.
 */
#include "core/vaults/onboarding_guide.h"

#include <algorithm>

#include "core/vaults/vault_meta_store.h"

namespace obx::core::vaults {

namespace {


bool guideHolds(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::string guideIdsText(const std::vector<std::string>& ids) { return Json(ids).dump(); }

bool isCategoryChecklistId(std::string_view id) {
  for (const auto& category : kOnboardingCategories)
    if (onboardingChecklistId(category) == id) return true;
  return false;
}

}  // namespace

// The step that counts depends on the persona: a bank guide is done with the bank step, not the
// note step. A persona without a checklist id is never done.
bool OnboardingGuide::createDone() const {
  const auto id = onboardingChecklistId(persona());
  return id && guideHolds(completedIds, *id);
}

bool OnboardingGuide::shareDone() const { return guideHolds(completedIds, kOnboardingShareFirstAssetId); }

// Missing values are written as null, so the five keys are present in each result.
Json OnboardingGuide::toJson() const {
  return Json{{"personaId", personaId ? Json(*personaId) : Json(nullptr)},
              {"status", status},
              {"completedIds", completedIds},
              {"firstAssetId", firstAssetId ? Json(*firstAssetId) : Json(nullptr)},
              {"updatedAt", updatedAt ? Json(*updatedAt) : Json(nullptr)}};
}

OnboardingGuide readOnboardingGuide(const Json& meta) {
  OnboardingGuide guide;
  if (!meta.is_object()) return guide;
  // An empty string counts as absent, just like a missing key or a value of another type.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = meta.find(key);
    if (it == meta.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
  };
  guide.personaId = text("onboardingPersonaId");
  if (auto status = text("onboardingGuideStatus");
      status && (*status == "in_progress" || *status == "completed" || *status == "skipped"))
    guide.status = *status;
  if (auto list = text("onboardingChecklistCompletedIds")) {
    // Exceptions are turned off, so unparsable text gives a discarded value that fails the array
    // test and leaves the list empty.
    const Json parsed = Json::parse(*list, nullptr, false);
    if (parsed.is_array())
      for (const auto& id : parsed)
        if (id.is_string() && !guideHolds(guide.completedIds, id.get<std::string>())) guide.completedIds.push_back(id);
  }
  guide.firstAssetId = text("onboardingFirstAssetId");
  if (auto it = meta.find("onboardingGuideUpdatedAt"); it != meta.end() && it->is_number_integer())
    guide.updatedAt = it->get<int64_t>();
  return guide;
}

std::optional<Json> normalizeOnboardingPatch(const OnboardingGuide& guide, const LiveCategoryOf& categoryOf) {
  // Comes first so that a guide with both steps done is left alone, even if its first asset has
  // since gone or it follows another persona.
  if (guide.createDone() && guide.shareDone()) return std::nullopt;
  if (!guide.personaId) return Json{{"onboardingPersonaId", "note"}};
  const std::string noteId = *onboardingChecklistId("note");
  // Dereferences `firstAssetId`, so each use must check that it is set first.
  auto firstIsNote = [&] {
    const auto category = categoryOf(*guide.firstAssetId);
    return category && *category == "note";
  };
  if (*guide.personaId == "note") {
    if (!guide.firstAssetId || firstIsNote()) return std::nullopt;
    std::vector<std::string> ids;
    // Only the note step is undone; a completed share step stays. With ["note-first-secure"] and a
    // deleted note, the stored list becomes "[]".
    for (const auto& id : guide.completedIds)
      if (id != noteId) ids.push_back(id);
    return Json{{"onboardingFirstAssetId", nullptr}, {"onboardingChecklistCompletedIds", guideIdsText(ids)}};
  }
  // A guide of an older version followed another persona: only the share step carries over, and a
  // first asset only when it is a note.
  std::vector<std::string> ids;
  for (const auto& id : guide.completedIds)
    if (!isCategoryChecklistId(id)) ids.push_back(id);
  Json patch = {{"onboardingPersonaId", "note"}, {"onboardingFirstAssetId", nullptr}};
  if (guide.firstAssetId && firstIsNote()) {
    // The note already exists, so its step is credited at once: a bank guide with the share step
    // done and a note as first asset ends with both ids.
    ids.push_back(noteId);
    patch["onboardingFirstAssetId"] = *guide.firstAssetId;
  }
  patch["onboardingChecklistCompletedIds"] = guideIdsText(ids);
  return patch;
}

Json completeChecklistItemPatch(const OnboardingGuide& guide, std::string_view checklistId,
                                const std::optional<std::string>& firstAssetId) {
  // Works on a copy, so `createDone` and `shareDone` below judge the list with the new id
  // included.
  OnboardingGuide next = guide;
  if (!guideHolds(next.completedIds, checklistId)) next.completedIds.emplace_back(checklistId);
  Json patch = {{"onboardingChecklistCompletedIds", guideIdsText(next.completedIds)}};
  if (firstAssetId) patch["onboardingFirstAssetId"] = *firstAssetId;
  // Completion is tested before the pending case, so a guide whose last missing step arrives goes
  // straight to completed. Otherwise a status other than pending is left out of the patch and
  // stays as stored.
  if (next.createDone() && next.shareDone())
    patch["onboardingGuideStatus"] = "completed";
  else if (guide.status == "pending")
    patch["onboardingGuideStatus"] = "in_progress";
  return patch;
}

Json resetOnboardingPatch() {
  return Json{{"onboardingPersonaId", nullptr},
              {"onboardingGuideStatus", "pending"},
              {"onboardingChecklistCompletedIds", "[]"},
              {"onboardingFirstAssetId", nullptr}};
}

}  // namespace obx::core::vaults
