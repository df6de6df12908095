// The pieces hanging off a record of the unlocked vault: its draft (save, publish, discard,
// publish when due, open), the links between two records and where a record came from. A draft
// answers with its sealed payload as stored; its plain payload only through decryptAssetItemDraft
// for the one record asked for.
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "core/assets/item_drafts.h"
#include "core/assets/links_and_origins.h"
#include "core/events/clock_and_ids.h"
#include "core/util/error.h"

namespace obx::app {

namespace {

using platform::Call;
using platform::Json;
namespace assets = core::assets;

// Nullable columns become an explicit null instead of being left out, so a draft without a
// schedule still carries the key `scheduledPublishAt`. The payload goes out with its iv and key
// wrap exactly as the row holds them; nothing is opened here.
Json draftJson(const assets::AssetItemDraft& d) {
  auto nullable = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
  return {{"itemId", d.itemId},
          {"category", d.category},
          {"title", d.title},
          {"encryptedPayload", d.encryptedPayload},
          {"iv", d.iv},
          {"payloadCekWrapCiphertext", nullable(d.payloadCekWrapCiphertext)},
          {"payloadCekWrapIv", nullable(d.payloadCekWrapIv)},
          {"updatedAt", d.updatedAt},
          {"scheduledPublishAt", nullable(d.scheduledPublishAt)},
          {"discardedAt", nullable(d.discardedAt)}};
}

// A missing key and an explicit null both mean "no value". Anything else must be a whole number: a
// text or 1.5 throws `invalid_args` instead of being rounded.
std::optional<int64_t> optionalMs(const Call& call, std::string_view key) {
  auto given = argValue(call.args().optionalAny(key));
  if (!given || given->is_null()) return std::nullopt;
  if (!given->is_number_integer()) throw core::Error("invalid_args", "`" + std::string(key) + "` must be milliseconds.");
  return given->get<int64_t>();
}

// The key is probed first, so an absent list becomes an empty one and textList is asked only about
// a key that was given.
std::vector<std::string> optionalTexts(const Call& call, std::string_view key) {
  if (!argValue(call.args().optionalAny(key))) return {};
  return argValue(call.args().textList(key));
}

// The value is read as an unsigned 64-bit number, so it must be bounded before it is narrowed to
// int: 100000 passes, 100001 throws. The bound is the same for year, month and day, so a month of
// 13 passes here and reaches localMidnightMs.
int dayPart(const Call& call, std::string_view key) {
  const auto v = argValue(call.args().u64(key));
  if (v > 100000) throw core::Error("invalid_args", "`" + std::string(key) + "` is out of range.");
  return static_cast<int>(v);
}

}  // namespace

// Each handler keeps copies of the small lambdas below, and through them a share of the engine, so
// the engine lives as long as the registered handlers. The lambdas look up the service, the vault
// and its database on every call, which lets a handler follow a lock or a switch of vault. Keep no
// reference or session from registration time.
void registerDraftsCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine) {
  auto service = [engine]() -> assets::AssetItemService& { return engine->assets().items(); };
  // The unlocked vault's id and database ("Vault is locked." without one).
  auto active = [service, engine] {
    const std::string vaultId = service().getActiveAssetItemVault();
    // The id travels with the database because the write check and the origin commands name the
    // vault by id, while the read functions take only the database.
    return std::make_pair(vaultId, engine->sqlClient().openVaultDb(vaultId));
  };
  // For commands that change rows through the plain storage functions, here inserting and deleting
  // a link. The write check comes before the database is handed out, so a refused caller never
  // holds it. Draft and origin changes go through the item service instead.
  auto writable = [engine, active] {
    auto open = active();
    engine->writer().assertWritable(open.first);
    return open;
  };

  // ---- drafts ----
  table.core("drafts.saveAssetItemDraft", [service](Call& call) -> Result<Json> {
    assets::DraftInput input;
    input.itemId = argValue(call.args().text("itemId"));
    input.category = argValue(call.args().text("category"));
    input.title = argValue(call.args().text("title"));
    input.payload = argValue(call.args().any("payload"));
    // Refused before the service is called, so a malformed payload leaves an existing draft as it
    // was.
    if (!input.payload.is_object()) return fail("invalid_args", "`payload` must be an object.");
    input.extraFieldTypes = optionalTexts(call, "extraFieldTypes");
    input.scheduledPublishAt = optionalMs(call, "scheduledPublishAt");
    const auto saved = service().saveAssetItemDraft(input);
    // An empty result means the schedule had already passed and the save went straight on to
    // publishing, so there is no draft left to describe. The caller must expect either a draft
    // object or the text "published".
    return saved ? draftJson(*saved) : Json("published");
  });
  table.core("drafts.publishAssetItemDraft", [service](Call& call) -> Result<Json> {
    const std::string itemId = argValue(call.args().text("itemId"));
    // The source ends up in the published event. A caller that names none is taken to be a person
    // publishing by hand.
    const std::string source = argValue(call.args().optionalText("source")).value_or("manual");
    return service().publishAssetItemDraft(itemId, source).toJson();
  });
  table.core("drafts.discardAssetItemDraft", [service](Call& call) -> Result<Json> {
    service().discardAssetItemDraft(argValue(call.args().text("itemId")));
    return Json(nullptr);
  });
  table.core("drafts.publishScheduledDraftIfDue", [service](Call& call) -> Result<Json> {
    // Answers whether a draft was published: a schedule one hour ahead gives false and leaves both
    // the draft and the item alone.
    return Json(service().publishScheduledDraftIfDue(argValue(call.args().text("itemId"))));
  });
  table.core("drafts.getItemDraft", [active](Call& call) -> Result<Json> {
    const auto draft = assets::getItemDraft(active().second, argValue(call.args().text("itemId")));
    return draft ? draftJson(*draft) : Json(nullptr);
  });
  table.core("drafts.listItemDrafts", [active](Call&) -> Result<Json> {
    // Starts as an array so that a vault without drafts answers [] and not null, which is what a
    // default Json would be.
    Json out = Json::array();
    for (const auto& draft : assets::listItemDrafts(active().second)) out.push_back(draftJson(draft));
    return out;
  });
  table.core("drafts.getItemDraftStates", [active](Call& call) -> Result<Json> {
    const auto ids = argValue(call.args().textList("itemIds"));
    // The clock is read once for the whole list, so all ids are judged against the same moment. An
    // id without a draft is left out of the answer.
    return Json(assets::getItemDraftStates(active().second, ids, core::events::nowMs()));
  });
  table.core("drafts.decryptAssetItemDraft", [service, active](Call& call) -> Result<Json> {
    const auto draft = assets::getItemDraft(active().second, argValue(call.args().text("itemId")));
    // Unlike getItemDraft, which answers null, a missing draft is an error here, because there is
    // no payload to give.
    if (!draft) return fail("draft_not_found", "No draft found for this item.");
    const auto opened = service().decryptAssetItemDraft(*draft);
    return Json{{"payload", opened.payload}, {"extraFieldTypes", opened.extraFieldTypes}};
  });
  table.core("drafts.localMidnightMs", [](Call& call) -> Result<Json> {
    // Needs neither the engine nor a vault; the handler captures nothing.
    return Json(assets::localMidnightMs(dayPart(call, "year"), dayPart(call, "month"), dayPart(call, "day")));
  });

  // ---- links ----
  table.core("drafts.insertItemLink", [writable](Call& call) -> Result<Json> {
    // Taken in its own statement so that a locked or read-only vault is refused before the
    // arguments are read and an id is made.
    const auto open = writable();
    assets::AssetItemLink link{core::events::newUuidV4(), argValue(call.args().text("itemA")),
                               argValue(call.args().text("itemB")), core::events::nowMs()};
    assets::AssetItemLink stored;
    // The stored row is answered, not `link`: if the pair is already linked, the older row comes
    // back with its own id, and the ends may be swapped, since they are kept in sorted order. It
    // is declared outside the transaction so that it outlives it.
    open.second.withTransaction([&] { stored = assets::insertItemLink(open.second, link); });
    return stored.toJson();
  });
  table.core("drafts.deleteItemLink", [writable](Call& call) -> Result<Json> {
    // True if a row was removed, false if the id named none, so a repeated delete is no error.
    return Json(assets::deleteItemLink(writable().second, argValue(call.args().text("id"))));
  });
  table.core("drafts.findItemLinkBetween", [active](Call& call) -> Result<Json> {
    const auto link =
        assets::findItemLinkBetween(active().second, argValue(call.args().text("itemA")), argValue(call.args().text("itemB")));
    return link ? link->toJson() : Json(nullptr);
  });
  table.core("drafts.listItemLinksOfItem", [active](Call& call) -> Result<Json> {
    Json out = Json::array();
    for (const auto& link : assets::listItemLinksOfItem(active().second, argValue(call.args().text("itemId"))))
      out.push_back(link.toJson());
    return out;
  });
  table.core("drafts.countItemLinksOfItem", [active](Call& call) -> Result<Json> {
    return Json(assets::countItemLinksOfItem(active().second, argValue(call.args().text("itemId"))));
  });

  // ---- origins ----
  table.core("drafts.getItemOriginOrManual", [active](Call& call) -> Result<Json> {
    // An item without an origin row still gets an object, recognisable by a `createdAt` of 0.
    return assets::getItemOriginOrManual(active().second, argValue(call.args().text("itemId"))).toJson();
  });
  table.core("drafts.recordItemOrigin", [service, active](Call& call) -> Result<Json> {
    assets::ItemOrigin origin;
    origin.source = argValue(call.args().text("source"));
    if (auto detail = argValue(call.args().optionalAny("detail"))) {
      // Checked before anything is recorded. Without a `detail` the origin keeps its default one.
      if (!detail->is_object()) return fail("invalid_args", "`detail` must be an object.");
      origin.detail = *detail;
    }
    // Only the vault id is taken from active(); the service does its own writing.
    service().recordItemOrigin(active().first, argValue(call.args().text("itemId")), origin);
    return Json(nullptr);
  });
  table.core("drafts.markOriginMigratedFrom", [service, active](Call& call) -> Result<Json> {
    service().markOriginMigratedFrom(active().first, argValue(call.args().text("itemId")),
                                     argValue(call.args().text("oldCategory")));
    return Json(nullptr);
  });
  table.core("drafts.deleteItemOriginWithTombstones", [service, active](Call& call) -> Result<Json> {
    service().deleteItemOriginWithTombstones(active().first, argValue(call.args().text("itemId")));
    return Json(nullptr);
  });
  table.core("drafts.findItemOriginForInboxMessage", [active](Call& call) -> Result<Json> {
    const auto itemId = assets::findItemOriginForInboxMessage(active().second, argValue(call.args().text("messageId")));
    return itemId ? Json(*itemId) : Json(nullptr);
  });
}

}  // namespace obx::app
