// Sharing through links and the share relay, for the page: inline links (the whole sealed share in
// the link), hosted links (the sealed share, and the record's files when included, on the relay), and
// the share outbox that follows what this vault sent (lists, counts, the relay status refresh and
// revocation). Commands that wait on the relay are asynchronous: the network requests run off the core
// strand, each step that reads or writes the vault hops onto it.
#include <nlohmann/json.hpp>

#include "app/command_args.h"
#include "app/commands.h"
#include "app/hosted_share_link.h"
#include "app/link_origin.h"
#include "app/relay_calls.h"
#include "app/relay_poll.h"
#include "core/assets/asset_item_service.h"
#include "core/events/clock_and_ids.h"
#include "core/events/emitters.h"
#include "core/sharing/item_snapshot.h"
#include "core/sharing/service/hosted_share.h"
#include "core/sharing/service/share_outbox.h"
#include "core/sharing/service/v2v_share.h"
#include "core/sharing/share_links.h"
#include "core/util/encoding.h"

namespace obx::app {

namespace {

using platform::Call;
using platform::Json;
namespace sharing = core::sharing;
namespace asio = platform::asio;


// Largest page `sharing.listShareOutbox` accepts: a `limit` of 500 passes, while 501 is refused
// rather than cut down to 500.
constexpr int64_t kOutboxMaxLimit = 500;
// The refusal text in `inlineAttachmentsArg` spells this number out, so the two have to change
// together.
constexpr std::size_t kMaxShareAttachments = 100;

// Because this never returns, callers can test a value, call it, and then use the value on the
// next line without an else branch.
[[noreturn]] void refuseShareArgs(const std::string& message) { throw core::Error("invalid_arguments", message); }

// The lookup holds a reference to `engine`, so it must not outlive it. Callers build a fresh one
// inside the step that uses it instead of keeping it across a wait.
sharing::TemplateLookup shareTemplates(Engine& engine) {
  return sharing::templateLookupWithBuiltins(
      [&engine](std::string_view slug) { return engine.templates().findBySlug(slug); });
}

// The link's key delivery: "passphrase" or "fragment".
sharing::KeyDelivery linkDeliveryArg(Call& call) {
  const std::string name = take(call.args().text("delivery"));
  const auto delivery = sharing::parseKeyDelivery(name);
  // `parseKeyDelivery` can also answer `Open`, which is a valid delivery elsewhere in its type but
  // not for a link, so it is refused together with unreadable text.
  if (!delivery || *delivery == sharing::KeyDelivery::Open)
    refuseShareArgs("`delivery` must be \"passphrase\" or \"fragment\".");
  return *delivery;
}

// Reads the files sent along with the command. A missing list gives an empty vector, which callers
// treat as a share without files. One bad entry refuses the whole list.
std::vector<sharing::InlineAttachment> inlineAttachmentsArg(Call& call) {
  const auto list = take(call.args().optionalAny("attachments"));
  std::vector<sharing::InlineAttachment> out;
  if (!list) return out;
  if (!list->is_array() || list->size() > kMaxShareAttachments)
    refuseShareArgs("`attachments` must be a list of at most 100 files.");
  for (const auto& entry : *list) {
    // The shape is tested in full before a value is read: `[]` on a const object needs the key to
    // exist, and `get<std::string>()` on another type throws a JSON exception instead of the
    // `invalid_arguments` error the page expects.
    const bool shaped = entry.is_object() && entry.contains("fileName") && entry["fileName"].is_string() &&
                        entry.contains("dataBase64") && entry["dataBase64"].is_string() &&
                        (!entry.contains("mimeType") || entry["mimeType"].is_string());
    if (!shaped) refuseShareArgs("Each attachment needs a `fileName` text, a `dataBase64` text and optionally a `mimeType` text.");
    Bytes bytes;
    try {
      // Decoding serves two purposes: it proves that the text is Base64 and it gives the file's
      // real size. The bytes themselves are dropped afterwards.
      bytes = util::base64Decode(entry["dataBase64"].get<std::string>());
    } catch (const core::Error&) {
      refuseShareArgs("`dataBase64` must be Base64 text.");
    }
    // The size is that of the decoded bytes, while the content travels on as the original text.
    // For "aGk=" the recorded size is 2, not 4. The default type applies only when `mimeType` is
    // absent.
    out.push_back({entry["fileName"].get<std::string>(), entry.value("mimeType", std::string("application/octet-stream")),
                   static_cast<int64_t>(bytes.size()), entry["dataBase64"].get<std::string>()});
  }
  return out;
}

// Reads an optional whole number from 1 to `max`, both included. Absent stays absent, and 0 is
// refused instead of being read as "no limit". With `max` 3650, 3650 passes and 3651 does not.
std::optional<int64_t> positiveArg(Call& call, const char* key, uint64_t max) {
  const auto value = take(call.args().optionalU64(key));
  if (!value) return std::nullopt;
  if (*value == 0 || *value > max) refuseShareArgs(std::string("`") + key + "` is out of range.");
  // The range test above comes first, so with the limits used here the value fits the signed type.
  return static_cast<int64_t>(*value);
}

// The record to share: the active vault's item, its decrypted payload and its category's template.
struct SharedRecord {
  // Kept with the record so that later work opens the database of the vault the item was read
  // from.
  std::string vaultId;
  core::assets::AssetItem item;
  Json payload;
  // JSON null when no template is found for the item's category; users of the record must accept
  // that.
  Json templ;
};
// Gathers what a share is built from in one go: the vault must be unlocked, then the item is read,
// decrypted and matched with its template. It touches the vault, so asynchronous commands have to
// call it from a step on the core strand, as the hosted link's planning step does.
SharedRecord readSharedRecord(Engine& engine, const std::string& itemId) {
  SharedRecord out;
  out.vaultId = requireUnlockedVault(engine);
  auto& items = engine.assets().items();
  out.item = items.getActiveAssetItem(itemId);
  out.payload = items.decryptAssetPayloadWithExtras(out.item).payload;
  const auto templ = shareTemplates(engine)(out.item.category);
  // A category without a template does not stop the share; the null is handed on to the share
  // builders.
  out.templ = templ ? *templ : Json(nullptr);
  return out;
}

// ---- hosted links ----

using HostedArgs = HostedLinkArgs;

// Reads and checks the whole argument set before the first relay request, so a bad argument costs
// no network traffic. It reports trouble in two ways, `ArgumentFailure` from `take` and
// `core::Error` from `refuseShareArgs`, and the caller has to catch both.
HostedArgs hostedArgs(Call& call) {
  HostedArgs a;
  a.itemId = take(call.args().text("itemId"));
  a.fieldMask = take(call.args().textList("fieldMask"));
  a.delivery = linkDeliveryArg(call);
  a.passphrase = take(call.args().optionalText("passphrase"));
  a.origin = linkOriginArg(call);
  // Both limits stay unset when the page leaves them out; the relay's own limits are brought in
  // later, when the share is planned.
  a.maxViews = positiveArg(call, "maxViews", 1'000'000);
  a.ttlDays = positiveArg(call, "ttlDays", 3650);
  a.attachments = inlineAttachmentsArg(call);
  const auto include = take(call.args().optionalAny("includeAttachments"));
  // The type test has to precede `get<bool>()` below, which throws a JSON exception on other
  // types.
  if (include && !include->is_boolean()) refuseShareArgs("`includeAttachments` must be a boolean.");
  // Stored files go along only on an explicit true; leaving the argument out means no.
  a.includeStoredAttachments = include && include->get<bool>();
  return a;
}

// The step's vault is still the one the run began with, unlocked and writable by this window.
void requireSameVault(Engine& engine, const std::string& vaultId) {
  // Other work can run on the core while a request is awaited, so the vault may have been locked
  // or changed since the last step. A change to another vault is reported as locked too, because
  // the run cannot go on with either.
  if (requireUnlockedVault(engine) != vaultId) throw core::Error("vault_locked", "Vault is locked.");
}

}  // namespace

// Creates a hosted link in a fixed order: check, sign in, fetch the relay's limits, plan, upload
// the blobs, seal, create the share, record it. Each step needs the answer of the one before it.
// The outbox event and activity record come last, once the relay has answered with the created
// share. `args` is taken by value because the coroutine outlives the caller's statement, while
// `app` is a reference and must live until the run ends.
asio::awaitable<Json> createHostedShareLinkOnRelay(std::shared_ptr<Engine> engine, platform::Application& app,
                                                  HostedLinkArgs args) {
  // The relay address is tested before the vault, so an unconfigured relay is reported as such
  // even while the vault is locked. Write access is tested here as well, before anything is sent.
  auto check = [engine] {
    if (!engine->relay().baseUrl())
      throw core::Error(sharing::kRelayUnavailableCode, sharing::kRelayNotConfiguredText);
    const std::string vaultId = requireUnlockedVault(*engine);
    engine->writer().assertWritable(vaultId);
    return vaultId;
  };
  std::string vaultId;
  vaultId = co_await relay_calls::onCore(app, std::move(check));
  relay_calls::RelayVault vault;
  vault = co_await relay_calls::signedInRelayVault(engine, app);
  // Signing in looks up the vault by itself, after the check step has already left the core.
  // Comparing the ids keeps one vault's item from being sent under another vault's relay session.
  if (!vault.ready || vault.vaultId != vaultId) throw core::Error("vault_locked", "Vault is locked.");

  sharing::RelayAnswer answer;
  answer = co_await relay_calls::sendToRelay(vault, sharing::relayLimitsRequest());
  // Fetched before planning because the plan is built against these limits.
  const sharing::RelayLimits limits = sharing::parseRelayLimits(answer);

  // Everything the step needs is captured by value, so it does not depend on the coroutine's
  // locals while it runs on the core. The record is read here and not in the first step, so it is
  // the item as it stands after the relay has answered.
  auto plan = [engine, args, limits, vaultId] {
    requireSameVault(*engine, vaultId);
    const SharedRecord record = readSharedRecord(*engine, args.itemId);
    sharing::HostedShareInput input;
    input.vaultId = vaultId;
    input.item = record.item;
    input.payload = record.payload;
    input.templ = record.templ;
    input.fieldMask = args.fieldMask;
    input.delivery = args.delivery;
    input.passphrase = args.passphrase;
    input.origin = args.origin;
    input.maxViews = args.maxViews;
    input.ttlDays = args.ttlDays;
    input.inlineAttachments = args.attachments;
    input.includeStoredAttachments = args.includeStoredAttachments;
    // Held by a shared pointer because the upload loop, the sealing step and the recording step
    // all use this one plan; copying it would also copy the blob bytes.
    return std::make_shared<sharing::HostedSharePlan>(sharing::planHostedShare(
        engine->sqlClient().openVaultDb(vaultId), engine->blobs(), input, limits,
        engine->sessionParts().session().getVaultKey(), shareTemplates(*engine), core::events::nowMs()));
  };
  std::shared_ptr<sharing::HostedSharePlan> planned;
  planned = co_await relay_calls::onCore(app, std::move(plan));

  std::vector<sharing::UploadedRelayBlob> uploaded;
  // Uploads run one after another, so `uploaded` keeps the order of `planned->blobs`: the answer
  // at index 2 belongs to the blob at index 2. An exception here ends the run before the share is
  // sealed or created.
  for (const auto& blob : planned->blobs) {
    sharing::RelayRequest upload = sharing::relayBlobUploadRequest(blob.bytes, blob.sha256Hex);
    answer = co_await relay_calls::sendToRelay(vault, std::move(upload));
    uploaded.push_back(sharing::readBlobUploadAnswer(answer));
  }

  // Sealing has to follow the uploads because it takes their answers as input. The vault is
  // checked again, since uploading may have taken long.
  auto seal = [engine, planned, uploaded, vaultId] {
    requireSameVault(*engine, vaultId);
    return std::make_shared<sharing::SealedHostedShare>(
        sharing::sealHostedShare(engine->sqlClient().openVaultDb(vaultId), *planned, uploaded, shareTemplates(*engine),
                                 [] { return core::events::newUuidV4(); }, core::events::nowMs()));
  };
  std::shared_ptr<sharing::SealedHostedShare> sealed;
  sealed = co_await relay_calls::onCore(app, std::move(seal));

  // The request is built from both the plan and the sealed share, so both must still be alive
  // here.
  sharing::RelayRequest create = sharing::hostedShareCreateRequest(*planned, *sealed);
  answer = co_await relay_calls::sendToRelay(vault, std::move(create));
  const sharing::CreatedRelayShare created = sharing::parseCreatedRelayShare(answer);

  // Runs once the relay has the share. The outbox entry is written first because the event and the
  // activity record both carry data from it.
  auto record = [engine, planned, sealed, created, vaultId] {
    const auto result =
        sharing::recordHostedShare(engine->sqlClient().openVaultDb(vaultId), *planned, *sealed, created,
                                   [] { return core::events::newUuidV4(); }, core::events::nowMs());
    core::events::emitShareOutboxEntryCreated(engine->events(), vaultId, result.outboxEntry.toJson());
    engine->activityLog().recordShareOutboxCreated(vaultId, result.outboxEntry.id, sharing::kOutboxModeHostedLink,
                                                   planned->itemId, planned->title);
    return result.toJson();
  };
  Json out;
  out = co_await relay_calls::onCore(app, std::move(record));
  co_return out;
}

namespace {

// ---- the outbox ----

std::string outboxFilterArg(Call& call) {
  // A missing filter means "all". Any other text is refused here, so the outbox queries only see
  // the three known words.
  const std::string filter = take(call.args().optionalText("filter")).value_or("all");
  if (filter != "all" && filter != "active" && filter != "ended")
    refuseShareArgs("`filter` must be \"all\", \"active\" or \"ended\".");
  return filter;
}

// Adds a display title to the stored entry. The item may no longer be found, in which case the
// title is worked out from the entry alone. The caller passes its open session, so a list reads
// its entries and items through the same one.
Json outboxEntryJson(Engine& engine, const core::data::VaultDbSession& s, const sharing::ShareOutboxEntry& entry) {
  Json out = entry.toJson();
  const auto item = core::assets::getAssetItem(s, entry.itemId);
  out["title"] = sharing::shareOutboxEntryTitle(entry, item ? std::optional<std::string>(item->title) : std::nullopt);
  (void)engine;
  return out;
}

// Shared by the status refresh and the cloud sync reply, so both describe a change in the same
// shape.
Json changesJson(const std::vector<sharing::OutboxStatusChange>& changes) {
  // Starts as an explicit array because a default `Json` is null; no changes must reach the page
  // as an empty list.
  Json out = Json::array();
  for (const auto& c : changes) {
    out.push_back({{"entryId", c.entryId},
                   {"disposition", c.disposition},
                   {"previousDisposition", c.previousDisposition},
                   {"updatedAt", c.updatedAt}});
  }
  return out;
}

// Asks the relay for each due share's status; what could not be asked is marked offline. Without a
// relay (or while locked) nothing is asked and the run is offline.
asio::awaitable<sharing::OutboxStatusSyncResult> refreshOutbox(std::shared_ptr<Engine> engine,
                                                               platform::Application& app,
                                                               std::shared_ptr<sharing::ShareOutboxStatusSync> sync,
                                                               bool force) {
  sharing::OutboxStatusSyncResult result;
  relay_calls::RelayVault vault;
  try {
    vault = co_await relay_calls::signedInRelayVault(engine, app);
  } catch (const std::exception&) {
    // A failed sign-in joins the path of a vault that is not ready, so both are answered as
    // offline rather than as an error.
    vault.ready = false;
  }
  if (!vault.ready) {
    result.offline = true;
    co_return result;
  }
  // Picks the shares whose turn it is. `force` comes from the page's command, while the run after
  // a cloud sync passes false. This step needs the database and so runs on the core; the requests
  // that follow do not.
  auto claim = [engine, sync, force, vaultId = vault.vaultId] {
    requireSameVault(*engine, vaultId);
    return sync->claimDueShareIds(engine->sqlClient().openVaultDb(vaultId), force, core::events::nowMs());
  };
  std::vector<std::string> due;
  due = co_await relay_calls::onCore(app, std::move(claim));
  sharing::FetchedRelayStatuses fetched;
  // Each share has its own try block, so one failure does not cost the others their answer. With
  // A, B and C due and B failing, `fetched` holds a status for A and C and an empty value for B.
  for (const auto& shareId : due) {
    std::optional<sharing::RelayShareStatus> status;
    try {
      sharing::RelayRequest ask = sharing::relayStatusRequest(shareId);
      sharing::RelayAnswer answer;
      answer = co_await relay_calls::sendToRelay(vault, std::move(ask));
      status = sharing::parseRelayShareStatus(answer);
    } catch (const std::exception&) {
      status = std::nullopt;
    }
    // Stored for failures too: the empty value tells the apply step that this share was claimed
    // but got no answer, which a missing key would not.
    fetched[shareId] = status;
  }
  // The answers belong to the vault the shares were claimed from. If it was locked or changed
  // during the requests, this step throws and nothing is applied; the callers turn that into an
  // offline or empty result.
  auto apply = [engine, sync, fetched, vaultId = vault.vaultId] {
    requireSameVault(*engine, vaultId);
    return sync->applyFetchedStatuses(engine->sqlClient().openVaultDb(vaultId), fetched, core::events::nowMs());
  };
  result = co_await relay_calls::onCore(app, std::move(apply));
  co_return result;
}

}  // namespace

// Refreshes the due shares and then tells the rest of the program what changed. A failed refresh
// does not fail the run: the reply still comes, with an empty list of changes.
asio::awaitable<Json> refreshShareOutboxAfterSync(std::shared_ptr<Engine> engine, platform::Application& app,
                                                  std::string correlationId) {
  sharing::OutboxStatusSyncResult result;
  try {
    result = co_await refreshOutbox(engine, app, engine->relay().outboxStatusSync(), false);
  } catch (const std::exception&) {
    // Drops a partly filled result, so that no event is published for a run that failed.
    result = {};
  }
  auto publish = [engine, result, correlationId] {
    const int64_t now = core::events::nowMs();
    // Read afresh and without throwing, because the vault may have been locked during the refresh.
    // The reply then carries a null `vaultId`, and no event is published.
    const auto vaultId = engine->unlockedVault();
    Json out = {{"vaultId", vaultId ? Json(*vaultId) : Json(nullptr)},
                {"serverTime", now},
                {"correlationId", correlationId},
                {"changes", changesJson(result.appliedChanges)}};
    if (!vaultId) return out;
    // Exactly 32 changes still go out one by one; from 33 on there is a single notice that carries
    // only the time. The reply lists every change in either case.
    if (result.appliedChanges.size() > 32) {
      core::events::emitSyncShareOutboxMerged(engine->events(), *vaultId, Json(now));
    } else {
      core::events::VaultEventMetadata metadata;
      metadata.origin.kind = "sync-replica";
      // The events carry the same time and correlation id as the reply, so a listener can tell
      // that they belong to one run.
      metadata.origin.serverTime = static_cast<double>(now);
      metadata.correlationId = correlationId;
      for (const auto& c : result.appliedChanges) {
        core::events::publishEventWithMetadata(engine->events(), "ShareOutboxEntryDispositionUpdated", *vaultId,
                                               {{"entryId", c.entryId},
                                                {"disposition", c.disposition},
                                                {"previousDisposition", c.previousDisposition},
                                                {"updatedAt", c.updatedAt}},
                                               metadata);
      }
    }
    return out;
  };
  Json out;
  out = co_await relay_calls::onCore(app, std::move(publish));
  co_return out;
}

namespace {

// Refreshes one entry in three steps: read its share id on the core, ask the relay off the core,
// then apply the answer on the core. A relay failure is not thrown here but passed to the last
// step, which answers with the disposition and an offline flag.
asio::awaitable<Json> refreshOneEntry(std::shared_ptr<Engine> engine, platform::Application& app,
                                      std::shared_ptr<sharing::ShareOutboxStatusSync> sync, std::string entryId) {
  auto read = [engine, entryId] {
    const std::string vaultId = requireUnlockedVault(*engine);
    const auto entry = sharing::getShareOutboxEntry(engine->sqlClient().openVaultDb(vaultId), entryId);
    if (!entry) throw core::Error("share_outbox_not_found", "Share outbox entry not found.");
    // An entry without a share on the relay goes on as an empty id, which skips the request below.
    return sharing::relayShareIdOfOutboxEntry(*entry).value_or("");
  };
  std::string shareId;
  shareId = co_await relay_calls::onCore(app, std::move(read));
  std::optional<sharing::RelayShareStatus> status;
  // Separates "never asked" from "asked without success". It stays false without a share id,
  // without a ready vault or when signing in throws. It turns true just before the request, so a
  // failed request leaves it true with `status` empty.
  bool asked = false;
  if (!shareId.empty()) {
    try {
      relay_calls::RelayVault vault;
      vault = co_await relay_calls::signedInRelayVault(engine, app);
      if (vault.ready) {
        asked = true;
        sharing::RelayAnswer answer;
        answer = co_await relay_calls::sendToRelay(vault, sharing::relayStatusRequest(shareId));
        status = sharing::parseRelayShareStatus(answer);
      }
    } catch (const std::exception&) {
      status = std::nullopt;
    }
  }
  auto apply = [engine, sync, entryId, status, asked] {
    const std::string vaultId = requireUnlockedVault(*engine);
    const sharing::RelayStatusFetcher fetch = [status](const std::string&) -> sharing::RelayShareStatus {
      if (!status) throw core::Error(sharing::kRelayUnavailableCode, "Could not reach the share relay.");
      return *status;
    };
    // An empty function is passed when the relay was not asked, which keeps that case apart from a
    // failed request.
    const auto result = sync->refreshShareOutboxEntryStatus(engine->sqlClient().openVaultDb(vaultId),
                                                            asked ? fetch : sharing::RelayStatusFetcher(), entryId,
                                                            core::events::nowMs());
    return Json{{"disposition", result.first}, {"offline", result.second}};
  };
  Json out;
  out = co_await relay_calls::onCore(app, std::move(apply));
  co_return out;
}

Json statusSyncJson(const sharing::OutboxStatusSyncResult& result) {
  return {{"updated", result.updated}, {"offline", result.offline}, {"appliedChanges", changesJson(result.appliedChanges)}};
}

// Revokes an entry: a relay share is deleted on the relay first (with its blobs, whose failures are
// left to their expiry), then the entry ends as "revoked".
asio::awaitable<Json> revokeEntry(std::shared_ptr<Engine> engine, platform::Application& app, std::string entryId) {
  // Write access is tested before the relay is contacted. Otherwise a window that may not write
  // could delete the share on the relay and then be unable to mark the entry here.
  auto read = [engine, entryId] {
    const std::string vaultId = requireUnlockedVault(*engine);
    engine->writer().assertWritable(vaultId);
    const auto entry = sharing::getShareOutboxEntry(engine->sqlClient().openVaultDb(vaultId), entryId);
    if (!entry) throw core::Error("share_outbox_not_found", "Share outbox entry not found.");
    // A snapshot from before the revocation. Later steps use its ids, mode and transport
    // reference, but its disposition is out of date once the entry is revoked.
    return std::make_shared<sharing::ShareOutboxEntry>(*entry);
  };
  std::shared_ptr<sharing::ShareOutboxEntry> entry;
  entry = co_await relay_calls::onCore(app, std::move(read));
  const auto shareId = sharing::relayShareIdOfOutboxEntry(*entry);
  // Entries without a relay share, and those that have already ended, skip the relay and go
  // straight to the local revocation.
  if (shareId && !sharing::isShareOutboxDispositionEnded(entry->disposition)) {
    relay_calls::RelayVault vault;
    vault = co_await relay_calls::signedInRelayVault(engine, app);
    // Stops before the local step, so the entry is not shown as revoked while its share may still
    // be open on the relay.
    if (!vault.ready) throw core::Error(sharing::kRelayUnavailableCode, sharing::kRelayNotConfiguredText);
    sharing::RelayAnswer answer;
    answer = co_await relay_calls::sendToRelay(vault, sharing::relayDeleteShareRequest(*shareId));
    // Must pass before the entry is touched, for the same reason: a refused deletion leaves the
    // entry as it was, and the command can be run again.
    sharing::requireRelaySuccess(answer);
    // With the last argument false, malformed text gives a discarded value instead of an
    // exception. That value is not an object, so the blob loop is skipped and the revocation goes
    // on.
    const Json ref = Json::parse(entry->transportRefJson.value_or("{}"), nullptr, false);
    if (ref.is_object() && ref.contains("blobRelayIds") && ref["blobRelayIds"].is_array()) {
      for (const auto& id : ref["blobRelayIds"]) {
        if (!id.is_string()) continue;
        // The try block sits inside the loop, so a blob that cannot be deleted does not keep the
        // next ones from being tried.
        try {
          sharing::RelayRequest drop = sharing::relayBlobDeleteRequest(id.get<std::string>());
          answer = co_await relay_calls::sendToRelay(vault, std::move(drop));
        } catch (const std::exception&) {
        }
      }
    }
  }
  auto revoke = [engine, entry] {
    const std::string vaultId = requireUnlockedVault(*engine);
    // One time serves the entry, its delegations and the event, so the three agree.
    const int64_t now = core::events::nowMs();
    const auto s = engine->sqlClient().openVaultDb(vaultId);
    sharing::revokeShareOutboxEntry(s, entry->id, now);
    // The delegations of its files end with it.
    const Json ref = Json::parse(entry->transportRefJson.value_or("{}"), nullptr, false);
    // The ids come from stored JSON, so the shape is checked again; an entry without delegations
    // simply has nothing to end.
    if (ref.is_object() && ref.contains("delegationIds") && ref["delegationIds"].is_array()) {
      for (const auto& id : ref["delegationIds"]) {
        // The `revoked_at IS NULL` condition keeps the first revocation time: a delegation that
        // already ended is not given a later one.
        if (id.is_string())
          s.execute("UPDATE attachment_delegations SET revoked_at = ? WHERE id = ? AND revoked_at IS NULL",
                    {now, id.get<std::string>()});
      }
    }
    // Sent after the rows are updated, so a listener that reads the entry in response finds it
    // revoked.
    core::events::emitShareOutboxEntryRevoked(engine->events(), vaultId, Json(entry->id), Json(now));
    const auto item = core::assets::getAssetItem(s, entry->itemId);
    engine->activityLog().recordShareOutboxRevoked(
        vaultId, entry->id, entry->mode,
        sharing::shareOutboxEntryTitle(*entry, item ? std::optional<std::string>(item->title) : std::nullopt));
    // The entry is read again because the snapshot still has the old disposition. The dereference
    // relies on revoking to keep the row and not delete it.
    return outboxEntryJson(*engine, s, *sharing::getShareOutboxEntry(s, entry->id));
  };
  Json out;
  out = co_await relay_calls::onCore(app, std::move(revoke));
  co_return out;
}

}  // namespace

// Registers the commands in two forms. `addCoreCommand` handlers do their work in one synchronous
// call, while `table.async` handlers are coroutines that wait on the relay and hop to the core
// themselves. Each handler holds its own shared pointer to the engine, which keeps it alive while
// a request is under way.
void registerShareRelayCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine) {
  // {itemId, fieldMask, delivery, passphrase?, origin?, attachments?} -> {deepLinkUrl, shareFile,
  // fragmentKeyBase64Url}; "inline_share_too_large" tells the page to offer a hosted link or a file.
  addCoreCommand(table, "sharing.createInlineShareLink", [engine](Call& call) {
    const std::string itemId = take(call.args().text("itemId"));
    const auto fieldMask = take(call.args().textList("fieldMask"));
    const auto delivery = linkDeliveryArg(call);
    const auto passphrase = take(call.args().optionalText("passphrase"));
    const std::string origin = linkOriginArg(call);
    const auto attachments = inlineAttachmentsArg(call);
    // The arguments are all read before the vault is touched, so a bad argument is reported even
    // when the vault is locked.
    const SharedRecord record = readSharedRecord(*engine, itemId);
    // One time is used for the package and for building the link.
    const int64_t now = core::events::nowMs();
    sharing::SharePackage package;
    package.mode = "link";
    package.createdAt = now;
    package.itemSnapshot = sharing::buildShareItemSnapshot(record.templ, {record.item.category, record.item.title},
                                                           record.payload, fieldMask, !attachments.empty());
    // Left unset for a share without files, in line with the flag given to the snapshot above.
    if (!attachments.empty()) package.attachments = attachments;
    const auto link =
        sharing::createInlineShareLink(package, delivery, passphrase, origin, shareTemplates(*engine), now);
    return Json{{"deepLinkUrl", link.deepLinkUrl},
                {"shareFile", link.shareFile},
                {"fragmentKeyBase64Url", link.fragmentKeyBase64Url ? Json(*link.fragmentKeyBase64Url) : Json(nullptr)}};
  });

  // {itemId, fieldMask, delivery, passphrase?, origin?, maxViews?, ttlDays?, attachments?,
  // includeAttachments?} -> {deepLinkUrl, shareId, expiresAt, sharePackage, outboxId, fragmentKeyBase64Url}.
  table.async("sharing.createHostedShareLink", [engine](Call call) -> asio::awaitable<Result<Json>> {
    // `call` is a by-value parameter, so it lives in the coroutine's frame and `call.app` can
    // still be reached after a wait.
    HostedArgs args;
    try {
      args = hostedArgs(call);
    } catch (const ArgumentFailure& failure) {
      co_return failure.error;
    } catch (const core::Error& error) {
      co_return fail(error.code(), error.what());
    }
    Json out;
    std::optional<ErrorText> failure;
    try {
      out = co_await createHostedShareLinkOnRelay(engine, call.app, std::move(args));
    } catch (const core::Error& error) {
      // Keeps the relay's or the vault's error code, so the page can tell a locked vault from an
      // unavailable relay.
      failure = fail(error.code(), error.what());
    }
    if (failure) co_return *failure;
    co_return out;
  });

  // {recipient: {kind, contactId}, itemId, fieldMask, delivery?, attachments?, origin?} -> the in-band
  // link of a share signed and encrypted for a saved contact, with deliveredViaRelay false.
  addCoreCommand(table, "sharing.createV2vShareLink", [engine](Call& call) {
    // The object test comes first because `value()` throws on anything else. A missing `kind` then
    // reads as null, so missing and wrongly typed are refused alike.
    const Json recipient = take(call.args().any("recipient"));
    if (!recipient.is_object() || !recipient.value("kind", Json()).is_string())
      refuseShareArgs("`recipient` must be {kind, contactId?}.");
    const std::string itemId = take(call.args().text("itemId"));
    const auto fieldMask = take(call.args().textList("fieldMask"));
    const auto delivery = take(call.args().optionalText("delivery"));
    // An absent `delivery` does not compare equal to "relay", so leaving it out goes on to the
    // in-band link.
    if (delivery == "relay")
      throw core::Error("relay_delivery_unsupported",
                        "Cloud relay is no longer supported. Use in-band delivery or a .obxshare file.");
    const std::string origin = linkOriginArg(call);
    const auto attachments = inlineAttachmentsArg(call);
    const SharedRecord record = readSharedRecord(*engine, itemId);
    auto& session = engine->sessionParts().session();
    const auto* key = session.getVaultKey();
    const auto* signing = session.getVaultSigningKeys();
    // Both keys are pointers that may be null and are dereferenced below. A session can have the
    // vault key without the private signing key, so that case gets its own error, asking for the
    // master password.
    if (key == nullptr) throw core::Error("vault_locked", "Vault is locked.");
    if (signing == nullptr || !signing->signPrivateKey)
      throw core::Error("vault_signing_keys_required", "Unlock with your master password to send encrypted shares.");
    sharing::V2vAssetShareInput input;
    input.recipient = {recipient["kind"].get<std::string>(), recipient.value("contactId", std::string())};
    input.item = record.item;
    input.payload = record.payload;
    input.templ = record.templ;
    input.fieldMask = fieldMask;
    input.inlineAttachments = attachments;
    input.origin = origin;
    const auto share = sharing::buildV2vAssetShare(engine->sqlClient().openVaultDb(record.vaultId), *key, *signing,
                                                   input, core::events::nowMs());
    Json out = share.toJson();
    out["deliveredViaRelay"] = false;
    return out;
  });

  // Lists one page of the outbox, by default the first 50 entries. Too large a `limit` or `offset`
  // is refused rather than trimmed, so a short page is not mistaken for the end of the list.
  addCoreCommand(table, "sharing.listShareOutbox", [engine](Call& call) {
    const std::string filter = outboxFilterArg(call);
    const auto offset = take(call.args().optionalU64("offset")).value_or(0);
    const auto limit = take(call.args().optionalU64("limit")).value_or(50);
    // Compared while still unsigned, before the casts below, so a huge number cannot turn negative
    // on its way to the query.
    if (limit > static_cast<uint64_t>(kOutboxMaxLimit) || offset > static_cast<uint64_t>(INT32_MAX))
      refuseShareArgs("`limit` or `offset` is too large.");
    const std::string vaultId = requireUnlockedVault(*engine);
    const auto s = engine->sqlClient().openVaultDb(vaultId);
    Json out = Json::array();
    for (const auto& entry :
         sharing::listShareOutbox(s, filter, static_cast<int64_t>(offset), static_cast<int64_t>(limit))) {
      // Each entry brings an item lookup for its title, so a full page of 500 makes 500 of them.
      out.push_back(outboxEntryJson(*engine, s, entry));
    }
    return out;
  });
  // {filter?} -> {count, active, expiringSoon}
  addCoreCommand(table, "sharing.countShareOutbox", [engine](Call& call) {
    const std::string filter = outboxFilterArg(call);
    const std::string vaultId = requireUnlockedVault(*engine);
    const auto s = engine->sqlClient().openVaultDb(vaultId);
    // The filter applies to `count` only; `active` and `expiringSoon` cover the whole outbox
    // whatever the page is showing.
    return Json{{"count", sharing::countShareOutbox(s, filter)},
                {"active", sharing::countActiveShareOutbox(s)},
                {"expiringSoon", sharing::countShareOutboxExpiringSoon(s, core::events::nowMs())}};
  });
  // The argument is read before the first wait, and an error raised by any step of the revocation
  // is answered with its own code. Since the relay comes first, a relay error here means the entry
  // was not marked.
  table.async("sharing.revokeShareOutboxEntry", [engine](Call call) -> asio::awaitable<Result<Json>> {
    std::string entryId;
    try {
      entryId = take(call.args().text("entryId"));
    } catch (const ArgumentFailure& failure) {
      co_return failure.error;
    }
    Json out;
    std::optional<ErrorText> failure;
    try {
      out = co_await revokeEntry(engine, call.app, std::move(entryId));
    } catch (const core::Error& error) {
      failure = fail(error.code(), error.what());
    }
    if (failure) co_return *failure;
    co_return out;
  });

  // {entryId}: a share file's entry marked void here (the file itself may have been copied): the
  // same event and activity record as a revocation.
  addCoreCommand(table, "sharing.forgetFileShareOutboxEntry", [engine](Call& call) {
    const std::string entryId = take(call.args().text("entryId"));
    const std::string vaultId = requireUnlockedVault(*engine);
    engine->writer().assertWritable(vaultId);
    const auto s = engine->sqlClient().openVaultDb(vaultId);
    const auto entry = sharing::getShareOutboxEntry(s, entryId);
    if (!entry) throw core::Error("share_outbox_not_found", "Share outbox entry not found.");
    // A revocation shows either as a time or as a disposition, and one of them is enough to
    // refuse. This keeps a second call from replacing the first time and from sending the event
    // again.
    if (entry->mode != "file" || entry->revokedAt || entry->disposition == "revoked") {
      throw core::Error("share_outbox_not_forgettable", "Only a share file's entry that is not revoked can be marked void.");
    }
    const int64_t now = core::events::nowMs();
    sharing::forgetFileShareOutboxEntry(s, entryId, now);
    core::events::emitShareOutboxEntryRevoked(engine->events(), vaultId, Json(entryId), Json(now));
    const auto item = core::assets::getAssetItem(s, entry->itemId);
    engine->activityLog().recordShareOutboxRevoked(
        vaultId, entry->id, entry->mode,
        sharing::shareOutboxEntryTitle(*entry, item ? std::optional<std::string>(item->title) : std::nullopt));
    // Read again after the change, since `entry` still holds the state from before it.
    return outboxEntryJson(*engine, s, *sharing::getShareOutboxEntry(s, entryId));
  });

  // The relay status refresh; it never fails (offline is answered instead). The 30-second rule per
  // share lives as long as the program.
  const std::shared_ptr<sharing::ShareOutboxStatusSync> statusSync =
      engine ? engine->relay().outboxStatusSync() : std::make_shared<sharing::ShareOutboxStatusSync>();
  // {force?} -> {updated, offline, appliedChanges}
  table.async("sharing.syncShareOutboxStatuses", [engine, statusSync](Call call) -> asio::awaitable<Result<Json>> {
    // Read without `take`, so a bad `force` raises no error. The three tests peel off a failed
    // read, an absent value and a wrong type in that order, and each of them counts as not forced.
    const auto force = call.args().optionalAny("force");
    const bool forced = force && force.value() && force.value()->is_boolean() && force.value()->get<bool>();
    sharing::OutboxStatusSyncResult result;
    try {
      result = co_await refreshOutbox(engine, call.app, statusSync, forced);
    } catch (const std::exception&) {
      result = {};
      // The result is cleared first, so the page gets no half-filled list of changes next to the
      // offline flag.
      result.offline = true;
    }
    co_return statusSyncJson(result);
  });
  // {entryId} -> {disposition, offline}: one entry, without the 30-second rule.
  table.async("sharing.refreshShareOutboxEntryStatus", [engine, statusSync](Call call) -> asio::awaitable<Result<Json>> {
    // The failure is returned directly instead of being thrown by `take`, so no catch for
    // `ArgumentFailure` is needed here.
    const auto entryId = call.args().text("entryId");
    if (!entryId) co_return entryId.failure();
    std::optional<ErrorText> failure;
    Json out;
    try {
      out = co_await refreshOneEntry(engine, call.app, statusSync, entryId.value());
    } catch (const core::Error& error) {
      failure = fail(error.code(), error.what());
    }
    if (failure) co_return *failure;
    co_return out;
  });
  // {correlationId?} -> {vaultId, serverTime, correlationId, changes}: the cloud sync engine's run,
  // which also publishes each change (or one merge notice when more than 32 changed).
  table.async("sharing.runShareOutboxStatusSync", [engine](Call call) -> asio::awaitable<Result<Json>> {
    // A missing or badly typed id is replaced with a new one, so the events of a run can always be
    // matched with its reply.
    const auto correlation = call.args().optionalText("correlationId");
    const std::string correlationId =
        correlation && correlation.value() ? *correlation.value() : core::events::newUuidV4();
    Json out;
    out = co_await refreshShareOutboxAfterSync(engine, call.app, correlationId);
    co_return out;
  });
  registerItemShareCommands(table, engine);
}

}  // namespace obx::app
