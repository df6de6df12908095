// The user's tags: the catalogue of the unlocked vault, create on demand, rename and recolour,
// delete, assign to a record, usage counts, the tag hub, the dashboard tag list's data and the tag
// suggestions. Changes reach the page as the tag events.
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "core/contacts/service/contact_store.h"
#include "core/inbox/inbox_store.h"
#include "core/tags/tag_hub.h"

namespace obx::app {

namespace {

using platform::Call;
using platform::Json;

// The tag hub's contact section: the first 8 contacts carrying the tag, by name, and their count.
std::optional<core::tags::TagHubSection> contactsCarryingTag(const core::data::VaultDbSession& s,
                                                             const core::tags::VaultTag& tag) {
  // The search takes a list of tags; with an empty search text the tag is the only condition.
  const std::vector<std::string> tagIds{tag.id};
  const int64_t count = core::contacts::countSecureContactsSearch(s, "", tagIds);
  // No section at all, rather than an empty one, when nothing carries the tag.
  if (count == 0) return std::nullopt;
  // The count covers all matches while the rows stop at 8: with 20 contacts the section says 20
  // and lists 8.
  core::tags::TagHubSection section{"contact", count, nlohmann::json::array()};
  for (const auto& contact : core::contacts::searchSecureContacts(s, "", tagIds, 8)) {
    // A contact without a primary DID gets an empty subtitle, so the key is there in every row.
    section.rows.push_back(nlohmann::json{{"entity", "contact"},
                                {"id", contact.id},
                                {"title", contact.displayName},
                                {"subtitle", contact.primaryDid ? core::contacts::shortenDid(*contact.primaryDid) : ""},
                                {"updatedAt", contact.updatedAt}});
  }
  return section;
}

// The inbox messages carrying the tag, newest first.
std::optional<core::tags::TagHubSection> inboxMessagesCarryingTag(const core::data::VaultDbSession& s,
                                                                  const core::tags::VaultTag& tag) {
  const std::vector<std::string> tagIds{tag.id};
  // Counted apart from the rows, which are capped below, so the section can tell the full number.
  const int64_t count = core::inbox::countInboxMessagesByTag(s, tagIds);
  if (count == 0) return std::nullopt;
  core::tags::TagHubSection section{"inbox", count, nlohmann::json::array()};
  for (const auto& message : core::inbox::listInboxMessagesByTag(s, tagIds, core::tags::kTagHubSectionRows)) {
    // The title falls back in steps: the preview's title hint, then its summary, then the label of
    // the message type. A message without a preview goes straight to the label, so a row has a
    // title source in each case.
    const std::string title = message.preview && message.preview->titleHint ? *message.preview->titleHint
                              : message.preview && message.preview->summary ? *message.preview->summary
                                                                             : core::inbox::inboxMessageTypeLabel(message.messageType);
    section.rows.push_back(nlohmann::json{{"entity", "inbox"},
                                          {"id", message.id},
                                          {"title", title},
                                          {"subtitle", message.status},
                                          {"updatedAt", message.updatedAt}});
  }
  return section;
}

// Starts from an array, so that no tags answers [] and not null.
Json tagsJson(const std::vector<core::tags::VaultTag>& tags) {
  Json out = Json::array();
  for (const auto& tag : tags) out.push_back(tag.toJson());
  return out;
}

// Names one record for the commands that work on a record's tags; entityArgs fills it.
struct EntityArgs {
  std::string entityType;
  std::string entityId;
};

// Reads the record a command is about. A missing argument comes back as a failure for the caller
// to return, but the result of the type check is not looked at, so an unknown type can leave only
// as an exception. Both texts are read before the type is checked, so a missing id is reported
// ahead of an unknown type.
Result<EntityArgs> entityArgs(const Call& call) {
  auto type = call.args().text("entityType");
  if (!type) return type.failure();
  auto id = call.args().text("entityId");
  if (!id) return id.failure();
  core::tags::requireTagEntityType(type.value());
  return EntityArgs{type.value(), id.value()};
}

// The vault's own switch: on unless its metadata sets it false.
bool vaultSuggestsTags(Engine& engine, const std::string& vaultId) {
  const auto meta = engine.vaultMeta().getVaultMeta(vaultId);
  // No metadata, metadata that is not an object and a missing key all count as on. The is_object
  // test has to come before value(), which throws on JSON that is not an object.
  return !(meta && meta->is_object() && meta->value("suggestTagsEnabled", true) == false);
}

// Both switches must be on: the program's feature and the vault's own. The feature is asked first,
// so the metadata is not read when it is off.
bool suggestionsEnabled(Engine& engine, const std::string& vaultId) {
  return engine.featureToggles().isFeatureEnabled("tagSuggestions") && vaultSuggestsTags(engine, vaultId);
}

}  // namespace

// The handlers share one shape: read the arguments, return the first failure, and only then call
// the engine, so a malformed call changes nothing. Each handler holds its own copy of the shared
// pointer, which keeps the engine alive as long as the table holds the handler.
void registerTagsCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine) {
  table.core("tags.listVaultTagsForActiveVault", [engine](Call&) -> Result<Json> {
    return tagsJson(engine->tags().listVaultTagsForActiveVault());
  });
  table.core("tags.listEntityTags", [engine](Call& call) -> Result<Json> {
    auto entity = entityArgs(call);
    if (!entity) return entity.failure();
    return tagsJson(engine->tags().listEntityTags(entity.value().entityType, entity.value().entityId));
  });
  table.core("tags.getEntityTagIds", [engine](Call& call) -> Result<Json> {
    auto entity = entityArgs(call);
    if (!entity) return entity.failure();
    return Json(engine->tags().getEntityTagIds(entity.value().entityType, entity.value().entityId));
  });
  table.core("tags.ensureTagByName", [engine](Call& call) -> Result<Json> {
    auto name = call.args().text("name");
    if (!name) return name.failure();
    // The colour may be left out; only a failed read ends the call, and an absent one is passed on
    // as absent.
    auto color = call.args().optionalText("color");
    if (!color) return color.failure();
    return engine->tags().ensureTagByName(name.value(), color.value()).toJson();
  });
  table.core("tags.renameTag", [engine](Call& call) -> Result<Json> {
    auto id = call.args().text("id");
    if (!id) return id.failure();
    auto name = call.args().text("name");
    if (!name) return name.failure();
    auto color = call.args().optionalText("color");
    if (!color) return color.failure();
    // Without a colour the tag keeps the one it has: a tag made with #22c55e and renamed by name
    // alone is still #22c55e.
    return engine->tags().renameTag(id.value(), name.value(), color.value()).toJson();
  });
  table.core("tags.deleteTag", [engine](Call& call) -> Result<Json> {
    auto id = call.args().text("id");
    if (!id) return id.failure();
    engine->tags().deleteTag(id.value());
    return Json(nullptr);
  });
  table.core("tags.assignEntityTags", [engine](Call& call) -> Result<Json> {
    auto entity = entityArgs(call);
    if (!entity) return entity.failure();
    auto ids = call.args().textList("tagIds");
    if (!ids) return ids.failure();
    engine->tags().assignEntityTags(entity.value().entityType, entity.value().entityId, ids.value());
    // Answers the ids read back after the change, not the list the page sent.
    return Json(engine->tags().getEntityTagIds(entity.value().entityType, entity.value().entityId));
  });
  table.core("tags.clearEntityTagsInVault", [engine](Call& call) -> Result<Json> {
    auto entity = entityArgs(call);
    if (!entity) return entity.failure();
    engine->tags().clearEntityTagsInVault(entity.value().entityType, entity.value().entityId);
    return Json(nullptr);
  });
  table.core("tags.countTagUsageInVault", [engine](Call& call) -> Result<Json> {
    auto id = call.args().text("tagId");
    if (!id) return id.failure();
    return engine->tags().countTagUsageInVault(id.value()).toJson();
  });
  table.core("tags.countAssignmentsByTagInVault", [engine](Call& call) -> Result<Json> {
    auto type = call.args().text("entityType");
    if (!type) return type.failure();
    // An object keyed by tag id; made explicitly so that no assignments answers {} and not null.
    Json out = Json::object();
    for (const auto& [id, n] : engine->tags().countAssignmentsByTagInVault(type.value())) out[id] = n;
    return out;
  });
  table.core("tags.loadTagStoreData", [engine](Call&) -> Result<Json> {
    // The opened vault is a temporary that lives until the end of this full expression, so its
    // session is valid for the whole load.
    return core::tags::loadTagStoreData(core::tags::openActiveVault(engine->tags().context(), false).session);
  });
  table.core("tags.loadTagHubData", [engine](Call& call) -> Result<Json> {
    auto name = call.args().text("name");
    if (!name) return name.failure();
    // Kept in a variable because both its vault id and its session are used below; the filter and
    // the data then belong to the same vault.
    auto open = core::tags::openActiveVault(engine->tags().context(), false);
    core::tags::TagHubOptions options;
    options.travelFilter = engine->travelFilter(open.vaultId);
    // The two section functions are handed over as callbacks. With its feature off a callback
    // stays unset, so the hub gets no section of that kind even if tagged contacts or messages
    // exist.
    if (engine->featureToggles().isFeatureEnabled("contacts")) options.contacts = contactsCarryingTag;
    if (engine->featureToggles().isFeatureEnabled("inbox")) options.inbox = inboxMessagesCarryingTag;
    return core::tags::loadTagHubData(open.session, name.value(), options);
  });
  table.core("tags.shouldSuggestTag", [engine](Call& call) -> Result<Json> {
    auto item = call.args().text("assetItemId");
    if (!item) return item.failure();
    auto slug = call.args().text("slug");
    if (!slug) return slug.failure();
    // Asks for the active vault without opening it, since there may be none.
    const auto vaultId = engine->tags().context().activeVault();
    // The order matters: vaultId is dereferenced only after it is known to hold a value. Without
    // an active vault the suggestions count as off.
    const bool enabled = vaultId && suggestionsEnabled(*engine, *vaultId);
    // The switches are settled here and passed in as one flag beside the item and the slug.
    return Json(engine->tags().shouldSuggestTag(item.value(), slug.value(), enabled));
  });
  table.core("tags.dismissTagSuggestion", [engine](Call& call) -> Result<Json> {
    auto item = call.args().text("assetItemId");
    if (!item) return item.failure();
    auto slug = call.args().text("slug");
    if (!slug) return slug.failure();
    engine->tags().dismissTagSuggestion(item.value(), slug.value());
    return Json(nullptr);
  });
  // The vault's own switch for tag suggestions (kept with the health preferences; on unless set false).
  table.core("tags.readTagSuggestionsPreference", [engine](Call&) -> Result<Json> {
    // Opening the active vault first makes a locked vault an error instead of an answer of "on".
    const auto open = core::tags::openActiveVault(engine->tags().context(), false);
    return Json{{"suggestTagsEnabled", vaultSuggestsTags(*engine, open.vaultId)}};
  });
  table.core("tags.setTagSuggestionsPreference", [engine](Call& call) -> Result<Json> {
    auto enabled = call.args().boolean("enabled");
    if (!enabled) return enabled.failure();
    // Opened with true, where the commands that only read pass false.
    const auto open = core::tags::openActiveVault(engine->tags().context(), true);
    engine->vaultMeta().updateVaultMeta(open.vaultId, Json{{"suggestTagsEnabled", enabled.value()}});
    // Read back from the metadata, so the page hears what is stored and not an echo of its
    // argument.
    return Json{{"suggestTagsEnabled", vaultSuggestsTags(*engine, open.vaultId)}};
  });
  table.core("tags.importTagSuggestionDismissals", [engine](Call& call) -> Result<Json> {
    auto slug = call.args().text("slug");
    if (!slug) return slug.failure();
    auto ids = call.args().textList("assetItemIds");
    if (!ids) return ids.failure();
    // One slug for many items, where dismissTagSuggestion takes a single pair.
    engine->tags().importTagSuggestionDismissals(slug.value(), ids.value());
    return Json(nullptr);
  });
}

}  // namespace obx::app
