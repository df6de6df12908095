/*
 * Collects what a merge changed in one JSON value, a list of entries per section, and publishes it
 * on the vault event bus. The constructor lays out every list empty, `add` and `combine` append to
 * them, and publishing walks them in table order. Up to the event limit each entry becomes its own
 * event; above it each section with entries becomes one summary event. All events of a report
 * share the same origin and correlation id.
 */
#include "core/sync/merge_report.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/events/emitters.h"
#include "core/events/envelope.h"

namespace obx::core::sync {

using nlohmann::json;

namespace {

// Names one list by its two JSON keys. The table of these drives construction, size, combining and
// per-entry publishing, so a list absent from it would be neither counted nor published.
struct ListDef {
  const char* section;
  const char* name;
};
// Every list of a report, in the order of its events.
constexpr ListDef kLists[] = {
    {"metaSections", "sections"},   {"categoryTemplates", "upserts"}, {"templateDisplayPresets", "upserts"},
    {"replicaDevices", "upserts"},  {"peerConnections", "upserts"},   {"peerConnections", "deletes"},
    {"items", "changes"},           {"itemLinks", "upserts"},         {"itemLinks", "deletes"},
    {"itemDrafts", "changes"},      {"itemOrigins", "upserts"},       {"itemOrigins", "deletes"},
    {"contacts", "upserts"},        {"contacts", "deletes"},          {"inbox", "upserts"},
    {"inbox", "deletes"},           {"tags", "changes"},              {"attachments", "upserts"},
    {"attachments", "deletes"},
};

// Uses `at`, which throws on a missing key, where `operator[]` on a const json would be undefined.
const json& listOf(const json& report, const char* section, const char* name) {
  return report.at(section).at(name);
}

// The event type and payload fields of one entry.
std::pair<std::string, json> eventOf(std::string_view section, std::string_view name, const json& e) {
  const std::string kind = e.value("kind", "");
  // `kind` only selects the event type, so it is removed from the copy that becomes the payload.
  json f = e;
  f.erase("kind");
  if (section == "metaSections") return {"VaultMetaSectionUpdated", {{"section", f}}};
  if (section == "categoryTemplates") return {"CategoryTemplateUpserted", {{"template", f}}};
  if (section == "templateDisplayPresets") return {"TemplateDisplayPresetUpserted", {{"preset", f}}};
  if (section == "replicaDevices") return {"ReplicaDeviceUpserted", {{"device", f}}};
  if (section == "peerConnections") {
    // The list name is tested before `kind`, because a delete is recognised by its list. Its
    // `deletedAt` goes out as `removedAt`.
    if (name == "deletes")
      return {"PeerConnectionRemoved", {{"connectionId", f.value("connectionId", json())},
                                        {"remoteKeyDid", f.value("remoteKeyDid", json())},
                                        {"removedAt", f.value("deletedAt", json())}}};
    if (kind == "updated") return {"PeerConnectionUpdated", f};
    // The entry may hold the connection under a "connection" key or be the connection itself; both
    // give the same payload shape.
    return {"PeerConnectionCreated", {{"connection", f.value("connection", f)}}};
  }
  if (section == "items") {
    if (kind == "created") return {"AssetItemCreated", f};
    if (kind == "updated") return {"AssetItemUpdated", f};
    if (kind == "deleted") return {"AssetItemDeleted", f};
    if (kind == "archived") return {"AssetItemArchived", f};
    // The last return of a section takes every remaining kind, so a new kind needs its own branch
    // above it or it goes out as an unarchive.
    return {"AssetItemUnarchived", f};
  }
  if (section == "itemLinks") {
    if (name == "upserts") return {"AssetItemLinkCreated", {{"link", f}}};
    return {"AssetItemLinkRemoved",
            {{"linkId", f.value("linkId", json())}, {"sourceItemId", f.value("sourceItemId", json())},
             {"targetItemId", f.value("targetItemId", json())}, {"removedAt", f.value("deletedAt", json())}}};
  }
  if (section == "itemDrafts") {
    // A saved entry holds its item id inside `draft`, a discarded one at the top level. Only the
    // id is published, not the draft; a saved entry without `draft` throws.
    const json itemId = kind == "saved" ? f.at("draft").value("itemId", json()) : f.value("itemId", json());
    return {kind == "saved" ? "AssetItemDraftSaved" : "AssetItemDraftDiscarded", {{"itemId", itemId}}};
  }
  if (section == "itemOrigins") {
    if (name == "upserts") return {"AssetItemOriginUpserted", {{"origin", f}}};
    return {"AssetItemOriginRemoved", f};
  }
  if (section == "contacts") {
    if (name == "deletes") return {"SecureContactDeleted", f};
    if (kind == "updated") {
      // The payload goes out with an empty list here, replacing any value the entry had.
      f["changedFields"] = json::array();
      return {"SecureContactUpdated", f};
    }
    return {"SecureContactCreated", f};
  }
  if (section == "inbox") {
    // The event takes a list of ids, so each expired message is sent as a list of one.
    if (name == "deletes")
      return {"InboxMessagesExpired",
              {{"messageIds", json::array({f.value("messageId", json())})}, {"expiredAt", f.value("deletedAt", json())}}};
    if (kind == "opened") return {"InboxMessageOpened", f};
    if (kind == "status_changed") return {"InboxMessageStatusChanged", f};
    return {"InboxMessageCreated", f};
  }
  if (section == "tags") {
    if (kind == "tag_created") return {"VaultTagCreated", f};
    if (kind == "tag_renamed") return {"VaultTagRenamed", f};
    if (kind == "tag_deleted") return {"VaultTagDeleted", f};
    if (kind == "tag_assigned") return {"VaultTagAssigned", f};
    return {"VaultTagUnassigned", f};
  }
  // attachments
  if (name == "upserts") return {"AssetAttachmentCreated", {{"attachment", f}}};
  return {"AssetAttachmentDeleted", f};
}

}  // namespace

MergeReport::MergeReport(std::string vaultId, int64_t serverTime, std::string correlationId) {
  value_ = {{"vaultId", std::move(vaultId)}, {"serverTime", serverTime}, {"correlationId", std::move(correlationId)}};
  // Creating all lists up front lets later code read them without checking that they exist.
  for (const auto& list : kLists) value_[list.section][list.name] = json::array();
  value_["metaSections"]["changedStoreKeys"] = json::array();
}

// An unknown section or list name throws instead of adding a list that publishing would never
// visit.
void MergeReport::add(std::string_view section, std::string_view name, json entry) {
  value_.at(std::string(section)).at(std::string(name)).push_back(std::move(entry));
}

void MergeReport::addChangedStoreKey(const std::string& storeKey) {
  auto& keys = value_["metaSections"]["changedStoreKeys"];
  // Keeps each key once, in the order first seen.
  if (std::find(keys.begin(), keys.end(), json(storeKey)) == keys.end()) keys.push_back(storeKey);
}

// Counts entries only. `changedStoreKeys` is not in the table, so a report holding nothing but
// store keys has size 0 and publishes nothing.
std::size_t MergeReport::size() const {
  std::size_t n = 0;
  for (const auto& list : kLists) n += listOf(value_, list.section, list.name).size();
  return n;
}

// Appends the other report's entries after this one's, without merging duplicates. The vault id
// and correlation id stay those of this report.
void MergeReport::combine(const MergeReport& other) {
  for (const auto& list : kLists)
    for (const auto& entry : listOf(other.value_, list.section, list.name))
      value_[list.section][list.name].push_back(entry);
  for (const auto& key : other.value_["metaSections"]["changedStoreKeys"]) addChangedStoreKey(key.get<std::string>());
  // The later time wins: 100 combined with 250 gives 250.
  value_["serverTime"] = std::max(value_["serverTime"].get<int64_t>(), other.value_["serverTime"].get<int64_t>());
}

void publishSyncMergeReport(events::VaultEventBus& bus, const MergeReport& report) {
  const json& r = report.value();
  const std::size_t size = report.size();
  if (size == 0) return;
  const std::string vaultId = r.at("vaultId").get<std::string>();
  const int64_t serverTime = r.at("serverTime").get<int64_t>();
  events::VaultEventMetadata metadata;
  metadata.origin = events::VaultEventOrigin::syncReplica(static_cast<double>(serverTime));
  metadata.causationId = r.at("correlationId").get<std::string>();
  metadata.correlationId = metadata.causationId;

  // The limit is inclusive: a report of exactly that many entries still goes out one event per
  // entry, and one more switches the whole report to summaries.
  if (size <= kMergeReportEventLimit) {
    for (const auto& list : kLists)
      for (const auto& entry : listOf(r, list.section, list.name)) {
        auto [type, fields] = eventOf(list.section, list.name, entry);
        events::publishEventWithMetadata(bus, type, vaultId, fields, metadata);
      }
    return;
  }
  // Adds up all lists of a section, so two connection upserts and one delete give 3 and lead to a
  // single summary.
  auto count = [&](const char* section) {
    std::size_t n = 0;
    for (const auto& list : kLists)
      if (std::string_view(list.section) == section) n += listOf(r, list.section, list.name).size();
    return n;
  };
  // `fields` is taken by value, so the time is added to this event's own copy. A section without
  // entries sends nothing.
  auto summary = [&](const char* section, const char* type, json fields) {
    if (count(section) == 0) return;
    fields["serverTime"] = serverTime;
    events::publishEventWithMetadata(bus, type, vaultId, fields, metadata);
  };
  summary("metaSections", "SyncMetaSectionsMerged", {{"changedStoreKeys", r["metaSections"]["changedStoreKeys"]}});
  summary("categoryTemplates", "SyncCategoryTemplatesMerged", json::object());
  summary("templateDisplayPresets", "SyncTemplateDisplayPresetsMerged", json::object());
  summary("replicaDevices", "SyncReplicaDevicesMerged", json::object());
  summary("peerConnections", "SyncPeerConnectionsMerged", json::object());
  // Created, updated and unarchived entries pass on their whole item; the other kinds, archived
  // included, pass on only the id. A created A and an archived B give A's item in `itemsUpserted`
  // and B's id in `itemIdsDeleted`.
  json upserted = json::array(), deleted = json::array();
  for (const auto& e : listOf(r, "items", "changes")) {
    const std::string kind = e.value("kind", "");
    if (kind == "created" || kind == "updated" || kind == "unarchived")
      upserted.push_back(e.value("item", json()));
    else
      deleted.push_back(e.value("itemId", json()));
  }
  summary("items", "SyncPullMerged", {{"itemsUpserted", upserted}, {"itemIdsDeleted", deleted}});
  summary("itemLinks", "SyncItemLinksMerged", json::object());
  summary("itemDrafts", "SyncItemDraftsMerged", json::object());
  summary("itemOrigins", "SyncItemOriginsMerged", json::object());
  summary("contacts", "SyncContactsMerged", json::object());
  summary("inbox", "SyncInboxMerged", json::object());
  summary("tags", "SyncTagsMerged", json::object());
  // Upserts carry the whole attachment entry, deletes just its id, so the event is complete
  // without a second read of the report.
  json attachmentsUpserted = json::array(), attachmentIdsDeleted = json::array();
  for (const auto& e : listOf(r, "attachments", "upserts")) attachmentsUpserted.push_back(e);
  for (const auto& e : listOf(r, "attachments", "deletes")) attachmentIdsDeleted.push_back(e.value("attachmentId", json()));
  summary("attachments", "SyncAttachmentBatchMerged",
          {{"attachmentsUpserted", attachmentsUpserted}, {"attachmentIdsDeleted", attachmentIdsDeleted}});
}

}  // namespace obx::core::sync
