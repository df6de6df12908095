// The share sheet's commands: what the sheet needs to plan a share (the record's package size and
// files, the relay's readiness and limits), and the three shares it creates from one record, each
// written to the share outbox with its event and activity record, the outbox pruned after: a share
// file, a share link (inline in the link unless files are included or the link would be too large,
// then hosted on the relay) and a vault-to-vault message for a saved contact. The per-record outbox
// list feeds the detail pane's "Shared" panel.

#include <nlohmann/json.hpp>

#include "app/command_args.h"
#include "app/commands.h"
#include "app/hosted_share_link.h"
#include "app/item_share_parts.h"
#include "app/link_origin.h"
#include "app/relay_calls.h"
#include "core/assets/asset_item_service.h"
#include "core/assets/attachments.h"
#include "core/events/clock_and_ids.h"
#include "core/events/emitters.h"
#include "core/sharing/item_snapshot.h"
#include "core/sharing/service/share_outbox.h"
#include "core/sharing/service/v2v_share.h"
#include "core/sharing/share_import.h"
#include "core/sharing/share_links.h"
#include "core/sharing/share_secrets.h"
#include "core/templates/field_projection.h"
#include "core/util/encoding.h"

namespace obx::app {

namespace {

using platform::Call;
using platform::Json;
namespace sharing = core::sharing;
namespace asio = platform::asio;

// The reasons a hosted link cannot be made, each its own code so the sheet tells them apart.
constexpr const char* kHostedApiUnconfiguredCode = "hosted_link_api_unconfigured";
constexpr const char* kHostedKeyDidMissingCode = "hosted_link_key_did_missing";
constexpr const char* kHostedKeyDidMissingText = "Finish Key DID setup in Settings before creating hosted links.";
constexpr const char* kHostedCloudNotRegisteredCode = "hosted_link_cloud_not_registered";
constexpr const char* kHostedCloudNotRegisteredText = "Register this vault with cloud sync to enable hosted links.";
constexpr const char* kAttachmentsUnlockCode = "attachments_unlock_required";
constexpr const char* kAttachmentsUnlockText = "Unlock the vault again to include attachments.";
constexpr std::size_t kShareTitleSlugLength = 40;
constexpr int64_t kItemOutboxListLimit = 50;

// Never returns, so a caller may go on to use the value it has just checked without an else
// branch.
[[noreturn]] void refuseItemShareArgs(const std::string& message) { throw core::Error("invalid_arguments", message); }

sharing::TemplateLookup itemShareTemplates(Engine& engine) {
  // The lookup keeps a reference to the engine and must not outlive it. Slugs are asked of the
  // engine's own templates together with the built-in ones.
  return sharing::templateLookupWithBuiltins(
      [&engine](std::string_view slug) { return engine.templates().findBySlug(slug); });
}

}  // namespace

// Reads everything a share needs from one record in one go. The unlock check comes first because
// the payload has to be decrypted; callers that have already made that check simply make it again
// here.
ItemShareRecord readItemShareRecord(Engine& engine, const std::string& itemId) {
  ItemShareRecord out;
  out.vaultId = requireUnlockedVault(engine);
  auto& items = engine.assets().items();
  out.item = items.getActiveAssetItem(itemId);
  auto opened = items.decryptAssetPayloadWithExtras(out.item);
  out.payload = std::move(opened.payload);
  out.extraFieldTypes = std::move(opened.extraFieldTypes);
  const auto templ = itemShareTemplates(engine)(out.item.category);
  // A category without a template gives JSON null here and not an error, so the record can still
  // be read; users of templ must be ready for null.
  out.templ = templ ? *templ : Json(nullptr);
  return out;
}

namespace {

bool includeAttachmentsArg(Call& call) {
  const auto include = take(call.args().optionalAny("includeAttachments"));
  // Left out means false. A value of another type, such as the text "true", is refused rather than
  // read as no, since the user would then get a share without the files asked for.
  if (include && !include->is_boolean()) refuseItemShareArgs("`includeAttachments` must be a boolean.");
  return include && include->get<bool>();
}

// The key delivery a share is sealed for, within `allowed`.
sharing::KeyDelivery itemShareDeliveryArg(Call& call, bool openAllowed) {
  // One parser serves both callers: a file may be "open", a link may not, so "open" passes with
  // openAllowed true and is refused, like an unknown word, with it false. The message names just
  // the words that are allowed.
  const auto delivery = sharing::parseKeyDelivery(take(call.args().text("delivery")));
  if (!delivery || (!openAllowed && *delivery == sharing::KeyDelivery::Open)) {
    refuseItemShareArgs(openAllowed ? "`delivery` must be \"open\", \"passphrase\" or \"fragment\"."
                                    : "`delivery` must be \"passphrase\" or \"fragment\".");
  }
  return *delivery;
}

// A passphrase delivery needs a passphrase, and never the unlocked vault's master password (whoever
// got the share would hold the vault's password).
void checkItemSharePassphrase(Engine& engine, sharing::KeyDelivery delivery, const std::optional<std::string>& passphrase) {
  if (delivery != sharing::KeyDelivery::Passphrase) return;
  // This test has to come first: the comparison after it reads the passphrase, which may be
  // absent.
  if (!passphrase || !sharing::isPassphraseNonEmpty(*passphrase))
    throw core::Error(sharing::kSharePassphraseRequiredCode, sharing::kSharePassphraseRequiredText);
  if (engine.sessionParts().session().sharePassphraseMatchesMasterPassword(*passphrase))
    throw core::Error("share_passphrase_same_as_master", "Do not use your master password as the passphrase.");
}

}  // namespace

// The record's live files, decrypted, for a share that includes them.
std::vector<sharing::InlineAttachment> storedAttachmentsForShare(Engine& engine, const std::string& vaultId,
                                                                 const std::string& itemId) {
  const auto* key = engine.sessionParts().session().getVaultKey();
  // The share fails here rather than going out without the files it was asked to include. The
  // files cannot be decrypted without the vault key, so its presence is tested on its own.
  if (key == nullptr) throw core::Error(kAttachmentsUnlockCode, kAttachmentsUnlockText);
  return sharing::readAttachmentsForShare(engine.sqlClient(), engine.blobs(), vaultId, *key, itemId);
}

// The outbox row of a created share, then its event, its activity record and the pruning.
sharing::ShareOutboxEntry recordItemShare(Engine& engine, const std::string& vaultId, sharing::ShareOutboxEntry entry,
                                          int64_t now) {
  const auto s = engine.sqlClient().openVaultDb(vaultId);
  entry.id = core::events::newUuidV4();
  // The row is stored before anyone is told: if the insert throws, no event and no activity record
  // speak of a share that has no row. From here on stored is used, as entry has been moved away.
  const sharing::ShareOutboxEntry stored = sharing::insertShareOutboxEntry(s, std::move(entry), now);
  core::events::emitShareOutboxEntryCreated(engine.events(), vaultId, stored.toJson());
  engine.activityLog().recordShareOutboxCreated(vaultId, stored.id, stored.mode, stored.itemId,
                                                stored.assetTitleSnapshot.value_or(""));
  // Pruning runs last, with the time the row was inserted with, so both go by one clock reading.
  sharing::pruneShareOutbox(s, now);
  return stored;
}

namespace {

// The first 40 characters (not bytes) of the title.
std::string shareTitlePrefix(const std::string& title) {
  // at counts bytes and count counts characters; the loop moves one whole character at a time, so
  // the cut never falls inside a well-formed one. A title of 50 two-byte letters is 100 bytes long
  // and is cut at byte 80, after 40 letters.
  std::size_t at = 0;
  std::size_t count = 0;
  while (at < title.size() && count < kShareTitleSlugLength) {
    const unsigned char lead = static_cast<unsigned char>(title[at]);
    // The first byte of a UTF-8 character gives its length: below 0x80 one byte, below 0xE0 two,
    // below 0xF0 three, otherwise four. For example 0xC3 opens a two-byte character and 0xE2 a
    // three-byte one.
    at += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    ++count;
  }
  return title.substr(0, std::min(at, title.size()));
}

// Order matters in this command: arguments, vault and passphrase are checked before the record is
// decrypted, and the outbox row is written only after the file has been sealed, so a failure
// before that leaves no row for a share that was not made. The file itself is returned and not
// stored; the row keeps only facts about it.
Json createItemShareFile(Engine& engine, Call& call) {
  const std::string itemId = take(call.args().text("itemId"));
  const auto fieldMask = take(call.args().textList("fieldMask"));
  const auto delivery = itemShareDeliveryArg(call, true);
  const bool includeAttachments = includeAttachmentsArg(call);
  const std::string vaultId = requireUnlockedVault(engine);
  engine.writer().assertWritable(vaultId);
  const auto given = take(call.args().optionalText("passphrase"));
  checkItemSharePassphrase(engine, delivery, given);
  // Holds a value whenever the delivery is by passphrase, because the check above throws without
  // one; the sealing below relies on that when it dereferences it.
  const std::optional<std::string> passphrase = delivery == sharing::KeyDelivery::Passphrase ? given : std::nullopt;
  const ItemShareRecord record = readItemShareRecord(engine, itemId);
  std::vector<sharing::InlineAttachment> attachments;
  if (includeAttachments) attachments = storedAttachmentsForShare(engine, vaultId, itemId);

  const int64_t now = core::events::nowMs();
  // The snapshot is told about files by what was actually read, not by what was asked:
  // includeAttachments on a record without files counts as no files.
  sharing::SharePackage package;
  package.mode = "file";
  package.createdAt = now;
  package.itemSnapshot = sharing::buildShareItemSnapshot(record.templ, {record.item.category, record.item.title},
                                                         record.payload, fieldMask, !attachments.empty());
  if (!attachments.empty()) package.attachments = attachments;
  const auto lookup = itemShareTemplates(engine);
  sharing::ShareEnvelope envelope;
  std::optional<std::string> fragmentKey;
  switch (delivery) {
    case sharing::KeyDelivery::Open:
      envelope = sharing::buildOpenShareFile(package, lookup, now);
      break;
    case sharing::KeyDelivery::Passphrase:
      envelope = sharing::buildPassphraseShareFile(*passphrase, package, lookup, now);
      break;
    // Only this delivery hands back a key. The key goes out in the answer and is not put in the
    // outbox row, so it cannot be read from there later.
    case sharing::KeyDelivery::Fragment: {
      auto built = sharing::buildFragmentKeyShareFile(package, lookup, now);
      envelope = std::move(built.envelope);
      fragmentKey = std::move(built.keyBase64Url);
      break;
    }
  }
  const sharing::ShareFileDownload download = sharing::shareFileDownload(envelope, record.item.title);

  sharing::ShareOutboxEntry entry;
  entry.mode = std::string(sharing::kOutboxModeFile);
  entry.itemId = itemId;
  entry.fieldMaskJson = Json(fieldMask).dump();
  entry.recipientHint = "file";
  entry.transportRefJson = Json{{"fileCreatedAt", envelope.createdAt}}.dump();
  entry.disposition = "created";
  // The title as it is now, so the row still holds it after the record is renamed.
  entry.assetTitleSnapshot = record.item.title;
  const auto stored = recordItemShare(engine, vaultId, std::move(entry), now);

  // byteSize counts the bytes of the file and not of its base64 text, which is about a third
  // longer: 300 bytes become 400 characters.
  return Json{{"outboxId", stored.id},
              {"keyDelivery", sharing::keyDeliveryName(delivery)},
              {"fragmentKeyBase64Url", fragmentKey ? Json(*fragmentKey) : Json(nullptr)},
              {"titleSlug", shareTitlePrefix(record.item.title)},
              {"title", record.item.title},
              {"createdAt", envelope.createdAt},
              {"fileName", download.fileName},
              {"mimeType", download.mimeType},
              {"fileBase64", util::base64Encode(download.bytes)},
              {"byteSize", download.bytes.size()},
              {"attachmentCount", attachments.size()}};
}

Json createItemV2vShare(Engine& engine, Call& call) {
  const Json recipient = take(call.args().any("recipient"));
  // The object test must stand first, since value throws on anything else. The null fallback makes
  // a missing kind fail the same way as one that is not a text.
  if (!recipient.is_object() || !recipient.value("kind", Json()).is_string())
    refuseItemShareArgs("`recipient` must be {kind, contactId?}.");
  const std::string itemId = take(call.args().text("itemId"));
  const auto fieldMask = take(call.args().textList("fieldMask"));
  const bool includeAttachments = includeAttachmentsArg(call);
  const std::string origin = linkOriginArg(call);
  const std::string vaultId = requireUnlockedVault(engine);
  engine.writer().assertWritable(vaultId);
  auto& session = engine.sessionParts().session();
  const auto* key = session.getVaultKey();
  const auto* signing = session.getVaultSigningKeys();
  if (key == nullptr) throw core::Error("vault_locked", "Vault is locked.");
  // Signing keys can be there without their private half, which is needed to sign the share; the
  // message therefore asks for the master password and not just for an unlock.
  if (signing == nullptr || !signing->signPrivateKey)
    throw core::Error("vault_signing_keys_required", "Unlock with your master password to send encrypted shares.");
  const ItemShareRecord record = readItemShareRecord(engine, itemId);
  sharing::V2vAssetShareInput input;
  input.recipient = {recipient["kind"].get<std::string>(), recipient.value("contactId", std::string())};
  input.item = record.item;
  input.payload = record.payload;
  input.templ = record.templ;
  input.fieldMask = fieldMask;
  if (includeAttachments) input.inlineAttachments = storedAttachmentsForShare(engine, vaultId, itemId);
  input.origin = origin;
  const int64_t now = core::events::nowMs();
  const auto share = sharing::buildV2vAssetShare(engine.sqlClient().openVaultDb(vaultId), *key, *signing, input, now);

  // The message id ties the parts together: it is kept as the link's reference and as the thread
  // id, so the row can be matched with the message in the link.
  const std::string deepLinkId = share.deepLinkPayload.message.id;
  sharing::ShareOutboxEntry entry;
  entry.mode = std::string(sharing::kOutboxModeV2v);
  entry.itemId = itemId;
  entry.fieldMaskJson = Json(fieldMask).dump();
  entry.recipientHint = share.recipientHint;
  entry.transportRefJson = Json{{"deepLinkId", deepLinkId}}.dump();
  entry.disposition = "active";
  entry.threadId = deepLinkId;
  entry.recipientDid = share.recipientDid;
  entry.assetTitleSnapshot = record.item.title;
  const auto stored = recordItemShare(engine, vaultId, std::move(entry), now);
  Json out = share.toJson();
  // This command hands back the link and makes no relay call of its own, so the flag is a fixed
  // false.
  out["deliveredViaRelay"] = false;
  out["outboxId"] = stored.id;
  return out;
}

// ---- links ----

struct ItemLinkArgs {
  // The hosted arguments serve the inline attempt too, which reads only part of them: it does not
  // look at maxViews or ttlDays.
  HostedLinkArgs hosted;
  bool includeAttachments = false;
};

std::optional<int64_t> itemSharePositiveArg(Call& call, const char* key, uint64_t max) {
  const auto value = take(call.args().optionalU64(key));
  if (!value) return std::nullopt;
  // Zero is out of range; leaving the argument out is the way to set no value. With a maximum of
  // 3650, 1 and 3650 pass while 0 and 3651 are refused. The maximum must itself fit a signed
  // 64-bit number, or the cast below would change the value.
  if (*value == 0 || *value > max) refuseItemShareArgs(std::string("`") + key + "` is out of range.");
  return static_cast<int64_t>(*value);
}

ItemLinkArgs itemLinkArgs(Call& call) {
  ItemLinkArgs a;
  a.hosted.itemId = take(call.args().text("itemId"));
  a.hosted.fieldMask = take(call.args().textList("fieldMask"));
  a.hosted.delivery = itemShareDeliveryArg(call, false);
  a.hosted.passphrase = take(call.args().optionalText("passphrase"));
  a.hosted.origin = linkOriginArg(call);
  a.hosted.maxViews = itemSharePositiveArg(call, "maxViews", 1'000'000);
  a.hosted.ttlDays = itemSharePositiveArg(call, "ttlDays", 3650);
  a.includeAttachments = includeAttachmentsArg(call);
  a.hosted.includeStoredAttachments = a.includeAttachments;
  return a;
}

// The inline link when it fits and no file goes with it; none when the share needs hosting.
std::optional<Json> inlineItemShareLink(Engine& engine, const HostedLinkArgs& args, bool includeAttachments) {
  // All the checks and the reading of the record happen even when files already rule out an inline
  // link, so a locked vault, a bad passphrase or an unreadable record fails here before the relay
  // path starts.
  const std::string vaultId = requireUnlockedVault(engine);
  engine.writer().assertWritable(vaultId);
  checkItemSharePassphrase(engine, args.delivery, args.passphrase);
  const std::optional<std::string> passphrase =
      args.delivery == sharing::KeyDelivery::Passphrase ? args.passphrase : std::nullopt;
  const ItemShareRecord record = readItemShareRecord(engine, args.itemId);
  if (includeAttachments) return std::nullopt;
  const int64_t now = core::events::nowMs();
  sharing::SharePackage package;
  package.mode = "link";
  package.createdAt = now;
  package.itemSnapshot = sharing::buildShareItemSnapshot(record.templ, {record.item.category, record.item.title},
                                                         record.payload, args.fieldMask);
  try {
    const auto link =
        sharing::createInlineShareLink(package, args.delivery, passphrase, args.origin, itemShareTemplates(engine), now);
    // No outbox row is written for an inline link, hence the null outboxId.
    return Json{{"deepLinkUrl", link.deepLinkUrl},
                {"transport", "inline_blob"},
                {"outboxId", nullptr},
                {"relayShareId", nullptr},
                {"fragmentKeyBase64Url", link.fragmentKeyBase64Url ? Json(*link.fragmentKeyBase64Url) : Json(nullptr)}};
  } catch (const core::Error& error) {
    // Being too large is the one failure that means hosting; it becomes an empty result and the
    // caller goes on to the relay. Any other error passes through.
    if (std::string_view(error.code()) != sharing::kInlineShareTooLargeCode) throw;
    return std::nullopt;
  }
}

// Asks cloud sync, on the core strand, whether the vault is registered.
asio::awaitable<bool> itemShareCloudRegistered(std::shared_ptr<Engine> engine, std::string vaultId) {
  // The check is held by reference, and the engine pointer taken by value keeps the engine alive
  // across the wait. Without a check the vault counts as not registered.
  const auto& check = engine->relay().cloudRelayReadyCheck();
  if (!check) co_return false;
  bool ready = false;
  ready = co_await check(vaultId);
  co_return ready;
}

asio::awaitable<bool> cloudRegisteredOnCore(std::shared_ptr<Engine> engine, platform::Application& app,
                                            std::string vaultId) {
  // The engine and vault id are moved into the coroutine's own frame, as it runs on the core
  // strand while this one waits. With use_awaitable this coroutine then resumes on its own
  // executor, not on the core strand.
  auto work = itemShareCloudRegistered(std::move(engine), std::move(vaultId));
  bool ready = false;
  ready = co_await asio::co_spawn(app.runtime().coreStrand(), std::move(work), asio::use_awaitable);
  co_return ready;
}

struct HostedReadiness {
  std::string vaultId;
  bool relayConfigured = false;
  bool keyDidProvisioned = false;
};
HostedReadiness hostedReadinessOf(Engine& engine) {
  HostedReadiness out;
  out.vaultId = requireUnlockedVault(engine);
  out.relayConfigured = engine.relay().baseUrl().has_value();
  const auto meta = engine.vaultMeta().getVaultMeta(out.vaultId);
  // A missing record, one that is not an object and an empty keyDid all count as not provisioned.
  // The object test must come before value, which throws on other JSON types.
  out.keyDidProvisioned = meta && meta->is_object() && !meta->value("keyDid", std::string()).empty();
  return out;
}

// Tries the inline link first and turns to the relay only on its empty result, so a small share
// without files needs no relay set up.
asio::awaitable<Json> createItemShareLink(std::shared_ptr<Engine> engine, platform::Application& app,
                                          ItemLinkArgs args) {
  std::optional<Json> inlineLink;
  // Captures copies: the pointer keeps the engine alive during the hop, and args is needed again
  // for the hosted link.
  auto tryInline = [engine, args] { return inlineItemShareLink(*engine, args.hosted, args.includeAttachments); };
  inlineLink = co_await onCore(app, std::move(tryInline));
  if (inlineLink) co_return *inlineLink;

  // Hosted: the prerequisites in order, before anything reaches the relay.
  auto readiness = [engine] { return hostedReadinessOf(*engine); };
  HostedReadiness ready;
  ready = co_await onCore(app, std::move(readiness));
  // The first missing prerequisite is the one reported. With neither a relay nor a key DID the
  // caller hears about the relay; registration is asked last, and only once the other two hold,
  // since it needs a further wait.
  if (!ready.relayConfigured) throw core::Error(kHostedApiUnconfiguredCode, sharing::kRelayNotConfiguredText);
  if (!ready.keyDidProvisioned) throw core::Error(kHostedKeyDidMissingCode, kHostedKeyDidMissingText);
  bool registered = false;
  registered = co_await cloudRegisteredOnCore(engine, app, ready.vaultId);
  if (!registered) throw core::Error(kHostedCloudNotRegisteredCode, kHostedCloudNotRegisteredText);

  Json made;
  HostedLinkArgs hosted = args.hosted;
  made = co_await createHostedShareLinkOnRelay(engine, app, std::move(hosted));
  // expiresAt and the key may be missing from the relay result and are then answered as null. The
  // inline answer has no expiresAt at all, so readers must allow for its absence.
  co_return Json{{"deepLinkUrl", made["deepLinkUrl"]},
                 {"transport", "hosted_link"},
                 {"outboxId", made["outboxId"]},
                 {"relayShareId", made["shareId"]},
                 {"expiresAt", made.value("expiresAt", Json(nullptr))},
                 {"fragmentKeyBase64Url", made.value("fragmentKeyBase64Url", Json(nullptr))}};
}

// The relay facts the sheet plans with: whether a relay is configured, whether the vault has its Key
// DID, whether it is registered with cloud sync and, when it is, the relay's limits (whose failure
// leaves them out).
asio::awaitable<Json> itemShareRelayFacts(std::shared_ptr<Engine> engine, platform::Application& app) {
  auto readiness = [engine] { return hostedReadinessOf(*engine); };
  HostedReadiness ready;
  ready = co_await onCore(app, std::move(readiness));
  // Starts with the least that can be said, so each early return below answers the full set of
  // keys; a false cloudRegistered can therefore also mean that it was not asked.
  Json out = {{"relayConfigured", ready.relayConfigured},
              {"keyDidProvisioned", ready.keyDidProvisioned},
              {"cloudRegistered", false},
              {"maxBytes", nullptr},
              {"ttlMaxDays", nullptr}};
  if (!ready.relayConfigured || !ready.keyDidProvisioned) co_return out;
  bool registered = false;
  registered = co_await cloudRegisteredOnCore(engine, app, ready.vaultId);
  out["cloudRegistered"] = registered;
  if (!registered) co_return out;
  // The handler below takes std::exception and not just core::Error, so a failed sign-in, a lost
  // connection or an unreadable answer costs only the limits, and the facts above are still
  // answered.
  try {
    relay_calls::RelayVault vault;
    vault = co_await relay_calls::signedInRelayVault(engine, app);
    if (vault.ready) {
      sharing::RelayAnswer answer;
      answer = co_await relay_calls::sendToRelay(vault, sharing::relayLimitsRequest());
      const sharing::RelayLimits limits = sharing::parseRelayLimits(answer);
      out["maxBytes"] = limits.maxBytes;
      out["ttlMaxDays"] = limits.ttlMaxDays;
    }
  } catch (const std::exception&) {
    out["maxBytes"] = nullptr;
  }
  co_return out;
}

}  // namespace

// Each handler holds its own shared pointer, so the engine lives as long as the table can call
// them. The commands that may wait for the relay are registered as async and turn errors into
// failures themselves; the others run through addCoreCommand and simply throw.
void registerItemShareCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine) {
  // {itemId, fieldMask?, includeAttachments?} -> {fields: [{id, label, hardBlocked}], defaultMask,
  // packageBytes, preview: [{id, label, value}], attachments: [{id, fileName, mimeType, sizeBytes}]}:
  // the record's shareable fields (the template's and its extra ones; a hard-blocked field is listed
  // but cannot be chosen), the link package's size for the chosen fields (the default mask when none
  // is given; 0 when nothing would be shared), what the recipient will see of them, and the record's
  // live files. The sheet estimates the sealed size from the sizes.
  addCoreCommand(table, "sharing.describeItemShare", [engine](Call& call) {
    const std::string itemId = take(call.args().text("itemId"));
    const auto maskArg = take(call.args().optionalAny("fieldMask"));
    std::optional<std::vector<std::string>> givenMask;
    if (maskArg) {
      if (!maskArg->is_array()) refuseItemShareArgs("`fieldMask` must be a list of texts.");
      // Set before the loop, so an empty list stays a given mask with nothing in it and is not
      // replaced by the default mask, which applies only when the argument is left out.
      givenMask.emplace();
      for (const auto& id : *maskArg) {
        if (!id.is_string()) refuseItemShareArgs("`fieldMask` must be a list of texts.");
        givenMask->push_back(id.get<std::string>());
      }
    }
    const bool includeAttachments = includeAttachmentsArg(call);
    const ItemShareRecord record = readItemShareRecord(*engine, itemId);
    const auto& extras = record.extraFieldTypes;
    Json fields = Json::array();
    for (const auto& id : core::templates::fieldKeysForItem(record.templ, extras)) {
      bool blocked = false;
      try {
        // Each field is tested alone, with a thrown error taken as blocked, so one blocked field
        // does not decide for the rest.
        core::templates::assertNoHardBlockedFields(record.templ, {id});
      } catch (const core::Error&) {
        blocked = true;
      }
      const auto labels = core::templates::fieldLabelsForMask(record.templ, {id});
      fields.push_back({{"id", id}, {"label", labels.empty() ? id : labels[0]}, {"hardBlocked", blocked}});
    }
    const auto defaultMask = core::templates::defaultShareFieldMask(record.templ, extras);
    const auto fieldMask = givenMask.value_or(defaultMask);
    // The files are listed whatever includeAttachments says, so the sheet can offer them; the flag
    // only matters for the snapshot below.
    const auto stored =
        core::assets::listAttachmentsForItem(engine->sqlClient().openVaultDb(record.vaultId), itemId);
    Json files = Json::array();
    for (const auto& file : stored) {
      files.push_back(
          {{"id", file.id}, {"fileName", file.fileName}, {"mimeType", file.mimeType}, {"sizeBytes", file.sizeBytes}});
    }
    std::size_t packageBytes = 0;
    Json preview = Json::array();
    try {
      const auto snapshot =
          sharing::buildShareItemSnapshot(record.templ, {record.item.category, record.item.title}, record.payload,
                                          fieldMask, includeAttachments && !stored.empty());
      // No files are passed, so the size covers the fields alone, also when files are to be
      // included; their sizes are in the attachment list.
      packageBytes = sharing::sharePackageByteSize(snapshot, {}, "link", core::events::nowMs());
      for (const auto& [id, value] : snapshot.fields) {
        const auto labels = core::templates::fieldLabelsForMask(record.templ, {id});
        preview.push_back({{"id", id},
                           {"label", labels.empty() ? id : labels[0]},
                           {"value", core::templates::formatFieldForPresentation(id, value)}});
      }
    } catch (const core::Error& error) {
      // An empty choice or a blocked field is a normal state while the user is choosing: the size
      // stays 0 and the preview empty. Other errors are passed on.
      const std::string_view code = error.code();
      if (code != sharing::kShareFieldsRequiredCode && code != "field_hard_blocked") throw;
    }
    return Json{{"fields", fields},
                {"defaultMask", defaultMask},
                {"packageBytes", packageBytes},
                {"preview", preview},
                {"attachments", files}};
  });

  // -> {relayConfigured, keyDidProvisioned, cloudRegistered, maxBytes, ttlMaxDays}
  table.async("sharing.getItemShareRelayFacts", [engine](Call call) -> asio::awaitable<Result<Json>> {
    Json out;
    std::optional<ErrorText> failure;
    try {
      out = co_await itemShareRelayFacts(engine, call.app);
    } catch (const core::Error& error) {
      failure = fail(error.code(), error.what());
    }
    if (failure) co_return *failure;
    co_return out;
  });

  // {itemId, fieldMask, delivery ("open" | "passphrase" | "fragment"), passphrase?, includeAttachments?}
  // -> {outboxId, keyDelivery, fragmentKeyBase64Url, titleSlug, title, createdAt, fileName, mimeType,
  // fileBase64, byteSize, attachmentCount}
  addCoreCommand(table, "sharing.createItemShareFile", [engine](Call& call) { return createItemShareFile(*engine, call); });

  // {itemId, fieldMask, delivery ("passphrase" | "fragment"), passphrase?, origin?, includeAttachments?,
  // ttlDays?, maxViews?} -> {deepLinkUrl, transport ("inline_blob" | "hosted_link"), outboxId,
  // relayShareId, fragmentKeyBase64Url}. A record's files travel only when included; a link hosts
  // only then or when it is too large to be inline. The hosted prerequisites fail with
  // "hosted_link_api_unconfigured", "hosted_link_key_did_missing" or "hosted_link_cloud_not_registered".
  table.async("sharing.createItemShareLink", [engine](Call call) -> asio::awaitable<Result<Json>> {
    // The call is taken by value, since a coroutine can outlive the object it was started with.
    // The arguments are read before the first wait, so bad ones are answered before any engine
    // work.
    ItemLinkArgs args;
    try {
      args = itemLinkArgs(call);
    } catch (const ArgumentFailure& failure) {
      co_return failure.error;
    } catch (const core::Error& error) {
      co_return fail(error.code(), error.what());
    }
    Json out;
    std::optional<ErrorText> failure;
    try {
      out = co_await createItemShareLink(engine, call.app, std::move(args));
    } catch (const ArgumentFailure& argumentFailure) {
      failure = argumentFailure.error;
    } catch (const core::Error& error) {
      failure = fail(error.code(), error.what());
    }
    if (failure) co_return *failure;
    co_return out;
  });

  // {recipient: {kind, contactId}, itemId, fieldMask, includeAttachments?, origin?} -> the in-band link
  // of the contact's share (as "sharing.createV2vShareLink") with its outboxId.
  addCoreCommand(table, "sharing.createItemV2vShare", [engine](Call& call) { return createItemV2vShare(*engine, call); });

  // {itemId} -> the record's outbox entries, newest first (at most 50).
  addCoreCommand(table, "sharing.listShareOutboxForItem", [engine](Call& call) {
    const std::string itemId = take(call.args().text("itemId"));
    const std::string vaultId = requireUnlockedVault(*engine);
    const auto s = engine->sqlClient().openVaultDb(vaultId);
    // The record may be gone while its shares are still listed; the title is then worked out from
    // the entry without it.
    const auto item = core::assets::getAssetItem(s, itemId);
    Json out = Json::array();
    for (const auto& entry : sharing::listShareOutboxForItem(s, itemId, kItemOutboxListLimit)) {
      Json row = entry.toJson();
      row["title"] =
          sharing::shareOutboxEntryTitle(entry, item ? std::optional<std::string>(item->title) : std::nullopt);
      out.push_back(std::move(row));
    }
    return out;
  });
}

}  // namespace obx::app
