// The first-steps guide of the unlocked vault: its progress in the vault metadata, the moves of it,
// and the offline link of the guide's share step (notes only, the category's default share fields,
// key in the link's fragment). Every answer is the guide as stored after the call.
#include <nlohmann/json.hpp>

#include "app/command_args.h"
#include "app/commands.h"
#include "app/link_origin.h"
#include "core/assets/asset_item_service.h"
#include "core/assets/asset_repository.h"
#include "core/events/clock_and_ids.h"
#include "core/sharing/item_snapshot.h"
#include "core/sharing/share_links.h"
#include "core/templates/field_projection.h"
#include "core/vaults/asset_list_query.h"
#include "core/vaults/default_vault.h"
#include "core/vaults/onboarding_guide.h"

namespace obx::app {

namespace {

using platform::Call;
using platform::Json;
namespace vaults = core::vaults;

// The codes let a caller tell the two refusals of the share step apart: a first record of the
// wrong category, or no live first record.
constexpr const char* kOnboardingShareNotEligibleCode = "onboarding_share_not_eligible";
constexpr const char* kOnboardingShareNotEligibleText = "This asset type cannot be shared with an offline link in onboarding.";
constexpr const char* kOnboardingFirstAssetMissingCode = "onboarding_first_asset_missing";

// Empty when the vault has no metadata. Callers choose what that means: the moves answer null,
// while the dashboard and share commands go on with an empty object.
std::optional<Json> onboardingMetaOf(Engine& engine, const std::string& vaultId) {
  auto meta = engine.vaultMeta().getVaultMeta(vaultId);
  if (!meta) return std::nullopt;
  return Json(*meta);
}

// Reads the metadata afresh on each call, so calling it after a write returns what was stored and
// not the patch that was sent.
Json onboardingGuideAnswer(Engine& engine, const std::string& vaultId) {
  const auto meta = onboardingMetaOf(engine, vaultId);
  return meta ? vaults::readOnboardingGuide(*meta).toJson() : Json(nullptr);
}

// Writes `patch` stamped with now; a vault without metadata is left as it is.
Json writeOnboardingPatch(Engine& engine, const std::string& vaultId, Json patch) {
  // The check comes before the update so that a missing metadata record ends in a null answer with
  // nothing written.
  if (!onboardingMetaOf(engine, vaultId)) return Json(nullptr);
  // The patch is taken by value, so the stamp stays out of the caller's copy. It also replaces a
  // timestamp the patch might already carry.
  patch["onboardingGuideUpdatedAt"] = core::events::nowMs();
  engine.vaultMeta().updateVaultMeta(vaultId, patch);
  return onboardingGuideAnswer(engine, vaultId);
}

// A handler that computes a patch from the stored guide and writes it.
template <typename F>
std::function<Json(Call&)> onboardingMove(std::shared_ptr<Engine> engine, F patchOf) {
  // The handler outlives this function, so it holds its own shared_ptr and its own copy of
  // patchOf. patchOf is called through a const copy and therefore must not need mutable state.
  return [engine, patchOf](Call& call) {
    const std::string vaultId = requireUnlockedVault(*engine);
    const auto meta = onboardingMetaOf(*engine, vaultId);
    if (!meta) return Json(nullptr);
    // An empty optional from patchOf means there is nothing to change: the write is skipped, the
    // update time stays as it was, and the stored guide is still the answer.
    const std::optional<Json> patch = patchOf(call, vaults::readOnboardingGuide(*meta));
    return patch ? writeOnboardingPatch(*engine, vaultId, *patch) : onboardingGuideAnswer(*engine, vaultId);
  };
}

}  // namespace

void registerOnboardingCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine) {
  addCoreCommand(table, "onboarding.loadOnboardingGuideMeta", [engine](Call&) {
    return onboardingGuideAnswer(*engine, requireUnlockedVault(*engine));
  });
  // What the dashboard decides on at the start of a visit: the guide, the number of live records and
  // whether the passwordless default vault still offers biometric unlock.
  addCoreCommand(table, "onboarding.readDashboardStart", [engine](Call&) {
    const std::string vaultId = requireUnlockedVault(*engine);
    // With no metadata the guide is read from an empty object, so this command still returns all
    // three fields where loadOnboardingGuideMeta answers null.
    const Json meta = onboardingMetaOf(*engine, vaultId).value_or(Json::object());
    core::vaults::AssetListFilters filters;
    // The filter comes from the same metadata snapshot as the guide, so the count follows the
    // vault's travel mode setting.
    filters.travelMode = core::vaults::activeTravelModeFilter(meta);
    const auto count = core::vaults::countAssetItems(engine->sqlClient().openVaultDb(vaultId), filters);
    return Json{{"guide", vaults::readOnboardingGuide(meta).toJson()},
                {"liveCount", count},
                {"offerBiometric", vaults::shouldOfferDefaultVaultBiometric(meta)}};
  });
  addCoreCommand(table, "onboarding.normalizeOnboardingGuide",
                 onboardingMove(engine, [engine](Call&, const vaults::OnboardingGuide& guide) {
                   // patchOf receives only the call and the guide, so the vault id is resolved
                   // again here to open the database.
                   const std::string vaultId = requireUnlockedVault(*engine);
                   const auto session = engine->sqlClient().openVaultDb(vaultId);
                   // The lookup borrows the session by reference and must not be kept beyond this
                   // call. It gives the category of a live record, for example "note", and nothing
                   // for an id that is absent or no longer live, so both cases look the same to
                   // the normalizer.
                   return vaults::normalizeOnboardingPatch(guide, [&session](const std::string& id) {
                     const auto item = core::assets::getAssetItem(session, id);
                     return item && item->live() ? std::optional<std::string>(item->category) : std::nullopt;
                   });
                 }));
  // The handler stores the bare pointer, not a copy of the text. String literals last for the
  // whole program; a pointer into a temporary string would dangle by the time the command runs.
  auto statusMove = [engine](const char* status) {
    return onboardingMove(engine, [status](Call&, const vaults::OnboardingGuide&) {
      return std::optional<Json>(Json{{"onboardingGuideStatus", status}});
    });
  };
  // These three moves ignore the stored guide and overwrite the status whatever it was. Skipping
  // writes {"onboardingGuideStatus": "skipped"} plus the timestamp, so a repeat only moves the
  // update time.
  addCoreCommand(table, "onboarding.skipOnboardingGuide", statusMove("skipped"));
  addCoreCommand(table, "onboarding.markOnboardingGuideInProgress", statusMove("in_progress"));
  addCoreCommand(table, "onboarding.completeOnboardingGuide", statusMove("completed"));
  // {checklistId, firstAssetId?}: the step done, with the record step 1 created.
  addCoreCommand(table, "onboarding.completeOnboardingChecklistItem",
                 onboardingMove(engine, [](Call& call, const vaults::OnboardingGuide& guide) {
                   const std::string id = take(call.args().text("checklistId"));
                   const auto first = take(call.args().optionalText("firstAssetId"));
                   return std::optional<Json>(vaults::completeChecklistItemPatch(guide, id, first));
                 }));
  addCoreCommand(table, "onboarding.resetOnboardingGuide",
                 onboardingMove(engine, [](Call&, const vaults::OnboardingGuide&) {
                   return std::optional<Json>(vaults::resetOnboardingPatch());
                 }));

  // {origin?} -> {deepLinkUrl}: the offline link of the guide's first note.
  addCoreCommand(table, "onboarding.createOnboardingShareLink", [engine](Call& call) {
    const std::string origin = linkOriginArg(call);
    const std::string vaultId = requireUnlockedVault(*engine);
    const auto meta = onboardingMetaOf(*engine, vaultId);
    const auto guide = vaults::readOnboardingGuide(meta.value_or(Json::object()));
    const auto session = engine->sqlClient().openVaultDb(vaultId);
    // A guide without a first record id, an id that finds nothing and a record that is not live
    // all end in the same error below.
    const auto item = guide.firstAssetId ? core::assets::getAssetItem(session, *guide.firstAssetId) : std::nullopt;
    if (!item || !item->live())
      throw core::Error(kOnboardingFirstAssetMissingCode, "Could not generate share link. Try again or skip for now.");
    // Checked before decryption, so a record of another category is refused without its payload
    // being opened.
    if (item->category != "note") throw core::Error(kOnboardingShareNotEligibleCode, kOnboardingShareNotEligibleText);
    const auto opened = engine->assets().items().decryptAssetPayloadWithExtras(*item);
    // The lookup is used twice, for the snapshot's template here and again while the link is
    // built. It refers to the handler's engine pointer, so it is valid only during this call.
    const auto lookup = core::sharing::templateLookupWithBuiltins(
        [&engine](std::string_view slug) { return engine->templates().findBySlug(slug); });
    const auto found = lookup(item->category);
    // A category without a template is passed on as JSON null, both to the snapshot and to the
    // default field mask.
    const Json templ = found ? *found : Json(nullptr);
    // Read once so that the package's creation time and the time given to the link builder are
    // identical.
    const int64_t now = core::events::nowMs();
    core::sharing::SharePackage package;
    package.mode = "link";
    package.createdAt = now;
    package.itemSnapshot = core::sharing::buildShareItemSnapshot(
        templ, {item->category, item->title}, opened.payload,
        core::templates::defaultShareFieldMask(templ, opened.extraFieldTypes), false);
    // Browsers do not send the fragment of a URL to the server, so opening the link does not put
    // the key in the request.
    const auto link = core::sharing::createInlineShareLink(package, core::sharing::KeyDelivery::Fragment, std::nullopt,
                                                           origin, lookup, now);
    return Json{{"deepLinkUrl", link.deepLinkUrl}};
  });
}

}  // namespace obx::app
