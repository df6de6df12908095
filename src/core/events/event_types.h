// The vocabulary of the vault event bus: one constant table of every event type with its aggregate,
// the payload field that names the aggregate id, whether the program publishes it, and the rule of
// each payload field. The payload validator and the emitters both read this table, so a type is
// described exactly once.
//
// Field rules ("text" is a string of at least one character, "number" a finite number):
//   Text, Number, AnyNumber (any number, finite or not), Flag, Texts (list of strings), List (any list),
//   OneOf (one of `literals`), CategorySlug (the item category rule), Record (an object checked
//   against `shape`; a reduced shape is rebuilt with its fields only, a whole shape passes as it came),
//   RecordList (every element a Record of `shape`), OptionalString / OptionalNumber / OptionalFlag /
//   OptionalOneOf (kept when the value has that type, dropped otherwise), StringOrNull / NumberOrNull
//   (anything else becomes null), StringOrEmpty (anything else becomes ""), NamesFrom (a list whose
//   every element is one of `literals`).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string_view>

namespace obx::core::events {

// The validator's checkField has one case for each rule. The rules form three groups: those that
// refuse the payload, the Optional rules, which leave an unsuitable field out, and the OrNull and
// OrEmpty rules, which write a substitute. A new rule needs its own case there, because falling
// past the switch copies the value unchecked.
enum class Rule : std::uint8_t {
  Text,
  // Zero, negative and fractional numbers pass, also for times, counts and sizes; no range is
  // checked.
  Number,
  AnyNumber,
  Flag,
  Texts,
  // The elements are not inspected, so a list of mixed types passes and is copied as it came.
  List,
  OneOf,
  CategorySlug,
  Record,
  RecordList,
  // An empty string has the right type and is kept; only a missing or non-string value is dropped.
  OptionalString,
  // Tests the type only, so a non-finite number is kept, whereas NumberOrNull turns one into null.
  OptionalNumber,
  OptionalFlag,
  OptionalOneOf,
  StringOrNull,
  NumberOrNull,
  StringOrEmpty,
  NamesFrom,
};

// Declared ahead because a Field points to a Shape while a Shape contains Fields; the pointer
// breaks that circle.
struct Shape;

// One payload field and its rule. Everything in it is a view or a pointer, so names, shapes and
// literal lists must have static storage. Record and RecordList need shape, which the validator
// dereferences without a test. OneOf, OptionalOneOf and NamesFrom need literals: with an empty
// list OneOf would refuse every value.
struct Field {
  std::string_view name;
  Rule rule = Rule::Text;
  const Shape* shape = nullptr;
  std::span<const std::string_view> literals = {};
};

// Capacity of each field list, counting vaultId. The longest list in the table, kIssuanceSummary,
// uses 11 of the 12 places. Raising it enlarges every row and shape, since each holds the full
// array whatever its count.
inline constexpr std::size_t kMaxFields = 12;

// A fixed array with a count instead of a vector, so that whole rows can be compile-time
// constants. Places from count onward hold default Fields with an empty name and the Text rule;
// read the list through view(), which leaves them out.
struct FieldList {
  std::array<Field, kMaxFields> items{};
  std::size_t count = 0;

  // The span points into this object, so it must not be taken from a temporary list that ends
  // before the span is used.
  constexpr std::span<const Field> view() const { return {items.data(), count}; }
};

// Packs its arguments into a FieldList in the order given: fields(vaultId, number("deletedAt"))
// gives two used places and a count of 2, and fields() gives an empty list. The order matters,
// because hasVaultIdField looks at the first place and the validator checks from first to last.
template <typename... F>
constexpr FieldList fields(F... f) {
  // Stops the build with a plain message when a list outgrows the capacity.
  static_assert(sizeof...(F) <= kMaxFields);
  return FieldList{{f...}, sizeof...(F)};
}

// A record shape: `reduced` shapes are rebuilt with their listed fields only.
struct Shape {
  // When false, the listed fields are still checked but the original object is kept, so its
  // unlisted fields reach the listeners unchecked.
  bool reduced = true;
  FieldList fields;
};

// Where the envelope's aggregate id comes from.
enum class AggregateIdFrom : std::uint8_t {
  VaultId,      // the vault id
  Field,        // the payload's text field `idField`
  RecordField,  // the text field `idKey` of the payload's record `idField`
};

enum class Publication : std::uint8_t {
  Emitter,       // published through its emit<Type> function
  Merge,         // published only by the sync merges, through createVaultEventEnvelope
  NotPublished,  // accepted by validation, never published by this program
};

// One row of the table. The members are filled by position in byVault, byField and byRecord, so a
// new or moved member must be matched in all three. idField is used for Field and RecordField,
// idKey for RecordField alone; they stay empty otherwise.
struct EventTypeDef {
  // The look-up key, which must be unique: both the hashed and the compile-time look-up settle on
  // the first row with a given name.
  std::string_view type;
  std::string_view aggregateType;
  AggregateIdFrom idFrom = AggregateIdFrom::VaultId;
  std::string_view idField = {};
  std::string_view idKey = {};
  // Has no influence on validation, which reads only the payload rules and so treats all three
  // kinds of row alike.
  Publication publication = Publication::Emitter;
  // Leaves out "type", which the validator copies by itself before it checks these fields.
  FieldList payload;

  // Looks at the first place only, so a row that has vaultId must list it first. VaultDeleted has
  // vaultId and deletedAt and so an emitter arity of 1. LocalVaultIndexEntryUpdated has entry and
  // changedFields but no vaultId, so its arity is 2.
  constexpr bool hasVaultIdField() const { return payload.count > 0 && payload.items[0].name == "vaultId"; }
  // Arguments of the generic emitter after the vault id: the payload fields other than `vaultId`.
  constexpr std::size_t emitterArity() const { return payload.count - (hasVaultIdField() ? 1 : 0); }
  // "sync" for sync-state, "session" for session, "domain" otherwise.
  constexpr std::string_view category() const {
    // Every aggregate type not named here falls through to "domain", including
    // "local-vault-index". A result added here must also appear in kCategories.
    if (aggregateType == "sync-state") return "sync";
    if (aggregateType == "session") return "session";
    return "domain";
  }
  // The sync summaries carry the merge's server time in a sync-replica origin.
  constexpr bool isSyncSummary() const { return type.starts_with("Sync"); }
};

namespace table {

// These small builders keep the rows short and pair each rule with the extra data it needs. The
// name is stored as a view, so pass a string literal.
constexpr Field text(std::string_view n) { return {n, Rule::Text}; }
constexpr Field number(std::string_view n) { return {n, Rule::Number}; }
// Takes NaN and infinity as well, unlike number(). The rows use it for enabledAt and for the
// figures of VaultHealthScanCompleted.
constexpr Field anyNumber(std::string_view n) { return {n, Rule::AnyNumber}; }
constexpr Field flag(std::string_view n) { return {n, Rule::Flag}; }
// For lists of ids or keys. An empty list passes, as do repeated entries.
constexpr Field texts(std::string_view n) { return {n, Rule::Texts}; }
constexpr Field list(std::string_view n) { return {n, Rule::List}; }
// The nullptr fills the shape member, which comes before literals in Field. The list is stored as
// a span, so it must be a named constant such as those below.
constexpr Field oneOf(std::string_view n, std::span<const std::string_view> l) {
  return {n, Rule::OneOf, nullptr, l};
}
// Used for the category of an item summary. The rows for deleted and archived items use text()
// instead, so a category of "unknown" passes there but is refused inside a summary.
constexpr Field categorySlug(std::string_view n) { return {n, Rule::CategorySlug}; }
// Keeps only the address of the shape, so the shape must be a constant with static storage and
// must be defined before the rows that use it.
constexpr Field record(std::string_view n, const Shape& s) { return {n, Rule::Record, &s}; }
// An empty list passes, but a single bad element refuses the whole payload: three items of which
// one lacks its iv are all rejected together.
constexpr Field recordList(std::string_view n, const Shape& s) { return {n, Rule::RecordList, &s}; }
constexpr Field optionalString(std::string_view n) { return {n, Rule::OptionalString}; }
constexpr Field optionalNumber(std::string_view n) { return {n, Rule::OptionalNumber}; }
constexpr Field optionalFlag(std::string_view n) { return {n, Rule::OptionalFlag}; }
// Softer than oneOf: a value outside the list is dropped and the record still passes.
constexpr Field optionalOneOf(std::string_view n, std::span<const std::string_view> l) {
  return {n, Rule::OptionalOneOf, nullptr, l};
}
// The field is present in every normalised payload, as text or as null, so a reader need not test
// whether the key exists.
constexpr Field stringOrNull(std::string_view n) { return {n, Rule::StringOrNull}; }
constexpr Field numberOrNull(std::string_view n) { return {n, Rule::NumberOrNull}; }
// Gives readers a string in all cases; a missing field and an empty one can no longer be told
// apart afterwards.
constexpr Field stringOrEmpty(std::string_view n) { return {n, Rule::StringOrEmpty}; }
// The list may be empty and may repeat a name, but one name outside the literals refuses the
// payload.
constexpr Field namesFrom(std::string_view n, std::span<const std::string_view> l) {
  return {n, Rule::NamesFrom, nullptr, l};
}

// Shared by nearly all rows as their first field. Its name is the one hasVaultIdField compares
// with, so the two must change together.
inline constexpr Field vaultId = text("vaultId");

// These values are spelled with underscores, whereas the aggregate types use hyphens: "asset_item"
// here, "asset-item" there. Matching is exact, so the two spellings are not interchangeable.
inline constexpr std::string_view kTagEntityTypes[] = {"asset_item", "secure_contact", "inbox_message"};
// The fields of kLocalVaultIndexEntry other than id and createdAt. A field added to the entry must
// be added here before an update event can name it as changed.
inline constexpr std::string_view kIndexChangedFields[] = {"displayName", "keyDid", "vaultKind",
                                                           "defaultVaultBiometricEnabled"};
// Used through optionalOneOf, so an unfamiliar kind vanishes from the entry without refusing the
// event.
inline constexpr std::string_view kVaultKinds[] = {"default", "password"};
inline constexpr std::string_view kDraftSources[] = {"manual", "scheduled"};
inline constexpr std::string_view kFeedRoles[] = {"publisher", "subscriber"};
inline constexpr std::string_view kFeedStatuses[] = {"active", "archived"};
// Used through oneOf, so a subscription with another status refuses its whole event. A new status
// must be listed here before it is published or accepted.
inline constexpr std::string_view kSubscriptionStatuses[] = {"pending", "active", "declined", "revoked"};

// Summaries.
inline constexpr Shape kAssetItemSummary{
    true, fields(text("id"), categorySlug("category"), text("title"), text("encryptedPayload"), text("iv"),
                 number("updatedAt"))};
// A whole shape: the five listed fields must be present and well typed, and everything else in the
// vault's metadata passes through as it came.
inline constexpr Shape kVaultMetaSummary{false, fields(text("vaultId"), text("displayName"), text("saltHex"),
                                                       number("createdAt"), flag("syncEnabled"))};
// The first three fields are required and the rest are dropped when unsuitable. An entry with id
// "v1", a displayName, a createdAt and a vaultKind of "other" passes and comes out with just the
// first three.
inline constexpr Shape kLocalVaultIndexEntry{
    true, fields(text("id"), text("displayName"), number("createdAt"), optionalString("keyDid"),
                 optionalOneOf("vaultKind", kVaultKinds), optionalFlag("defaultVaultBiometricEnabled"))};
// Both name and nameNormalized must be non-empty; whether one matches the other is not checked.
// Only color may be left out.
inline constexpr Shape kVaultTagSummary{
    true, fields(text("id"), text("name"), text("nameNormalized"), optionalString("color"),
                 number("createdAt"), number("updatedAt"))};
// The four fields at the end are written as null when missing, so a normalised issuance has all
// eleven keys. The seven before them are required. One place is left before kMaxFields has to
// grow.
inline constexpr Shape kIssuanceSummary{
    true,
    fields(text("issuanceId"), text("programKind"), text("status"), text("custodyRole"), text("issuerKeyDid"),
           text("assetItemId"), number("lastUpdatedAt"), stringOrNull("externalRef"),
           stringOrNull("holderKeyDid"), stringOrNull("contactId"), numberOrNull("walletLastSyncedAt"))};
// An unknown role or status refuses the event, since both use oneOf; these values are not dropped
// as vaultKind is in the index entry.
inline constexpr Shape kFeedSummary{
    true, fields(text("feedId"), text("publisherKeyDid"), text("title"), oneOf("role", kFeedRoles),
                 oneOf("status", kFeedStatuses), number("updatedAt"))};
// Holds two ids: the feed-entry rows take entryId as the aggregate id, and feedId only says which
// feed the entry belongs to.
inline constexpr Shape kFeedEntrySummary{
    true, fields(text("feedId"), text("entryId"), text("publisherKeyDid"), number("publishedAt"),
                 number("updatedAt"))};
// The aggregate id is the subscription's own id, not feedId.
inline constexpr Shape kFeedSubscriptionSummary{
    true, fields(text("id"), text("feedId"), text("publisherKeyDid"), text("subscriberKeyDid"),
                 oneOf("status", kSubscriptionStatuses), number("updatedAt"))};
inline constexpr Shape kGrantSummary{
    true, fields(text("grantId"), text("contactId"), text("contactKeyDid"), number("updatedAt"))};
// fieldVersion is checked only as a finite number, so a fraction or a negative value passes.
inline constexpr Shape kViewSummary{true, fields(text("viewId"), text("contactId"), text("subjectKeyDid"),
                                                 number("fieldVersion"), number("updatedAt"))};
// Its row is built with byVault, so the aggregate id is the vault id and storeKey is read from the
// payload alone.
inline constexpr Shape kMetaSection{true, fields(text("storeKey"), number("updatedAt"))};
// A whole shape: further attachment fields are neither checked nor removed. The three listed must
// be valid, and id also serves as the aggregate id.
inline constexpr Shape kAttachment{false, fields(text("id"), text("assetItemId"), number("createdAt"))};
// With no fields to check, any JSON object passes, an empty one included, and is copied unchanged.
// Lists, text and null are still refused.
inline constexpr Shape kAnyRecord{false, fields()};
// Checks only the id, which the byRecord rows using this shape take as the aggregate id; the rest
// of the record travels on unchecked.
inline constexpr Shape kWithId{false, fields(text("id"))};
// This shape and the next three each check the one key that their row names as idKey, so a payload
// that passes can always supply its aggregate id. If a row's idKey changes, its shape must change
// too.
inline constexpr Shape kWithSlug{false, fields(text("slug"))};
inline constexpr Shape kWithPresetId{false, fields(text("presetId"))};
inline constexpr Shape kWithDeviceReplicaId{false, fields(text("deviceReplicaId"))};
inline constexpr Shape kWithItemId{false, fields(text("itemId"))};

using A = AggregateIdFrom;
using P = Publication;

// For events about the vault as a whole, or about several records at once such as
// AssetItemsReplaced. The two empty braces are idField and idKey, which this source does not use.
constexpr EventTypeDef byVault(std::string_view type, std::string_view aggregate, FieldList f,
                               Publication p = P::Emitter) {
  return {type, aggregate, A::VaultId, {}, {}, p, f};
}
// id must be the name of a text field listed in f, spelled the same way. The compiler does not
// compare them, and the neighbouring text arguments can be swapped without an error.
constexpr EventTypeDef byField(std::string_view type, std::string_view aggregate, std::string_view id,
                               FieldList f, Publication p = P::Emitter) {
  return {type, aggregate, A::Field, id, {}, p, f};
}
// rec names a record field of f and key a text field inside that record. For VaultTagCreated these
// are "tag" and "id", so a payload whose tag has the id "t1" belongs to aggregate "t1".
constexpr EventTypeDef byRecord(std::string_view type, std::string_view aggregate, std::string_view rec,
                                std::string_view key, FieldList f, Publication p = P::Emitter) {
  return {type, aggregate, A::RecordField, rec, key, p, f};
}

// One row per event type. In a new row vaultId comes first when present, the aggregate type must
// be in kAggregateTypes, and a name beginning with "Sync" makes isSyncSummary true. For example,
// AssetAttachmentDeleted has category "domain", takes its aggregate id from attachmentId and has
// an emitter arity of 3. Row order decides the numbers eventTypeIndex returns, so positions must
// not be stored or sent elsewhere.
inline constexpr EventTypeDef kEventTypes[] = {
    // Vault lifecycle, metadata and vault-level records.
    byVault("VaultCreated", "vault",
            fields(vaultId, record("meta", kVaultMetaSummary), record("indexEntry", kLocalVaultIndexEntry))),
    byVault("VaultDeleted", "vault", fields(vaultId, number("deletedAt"))),
    byVault("VaultImported", "vault",
            fields(vaultId, record("meta", kVaultMetaSummary), number("itemCount"), number("attachmentCount"),
                   flag("replacedExisting"))),
    byVault("VaultMetaUpdated", "vault",
            fields(vaultId, record("meta", kVaultMetaSummary), list("changedFields"))),
    byVault("VaultDisplayNameChanged", "vault",
            fields(vaultId, text("displayName"), text("previousDisplayName")), P::NotPublished),
    byVault("VaultPasswordVerifierSet", "vault",
            fields(vaultId, text("verifierCiphertext"), text("verifierIv"))),
    byVault("VaultKeyDidMaterialUpdated", "vault",
            fields(vaultId, text("keyDid"), text("signPublicKeyMultibase"), text("agreePublicKeyMultibase"),
                   text("signPublicKeyJwkJson"), text("agreePublicKeyJwkJson"))),
    byVault("DefaultVaultMasterPasswordEnabled", "vault",
            fields(vaultId, text("keyDid"), anyNumber("enabledAt"))),
    byVault("VaultWebAuthnUnlockEnabled", "vault",
            fields(vaultId, text("credentialIdB64url"), text("publicKeyJwkJson"), text("prfSaltB64"),
                   text("wrappedVaultKeyByPasswordCiphertextB64"), text("wrappedVaultKeyByPasswordIvB64"),
                   text("wrappedVaultKeyByWebauthnCiphertextB64"), text("wrappedVaultKeyByWebauthnIvB64")),
            P::NotPublished),
    byVault("VaultWebAuthnUnlockDisabled", "vault", fields(vaultId), P::NotPublished),
    byVault("VaultNativeBiometricUnlockEnabled", "vault",
            fields(vaultId, text("keyRef"), text("wrappedVaultKeyByPasswordCiphertextB64"),
                   text("wrappedVaultKeyByPasswordIvB64"), text("wrappedVaultKeyByNativeCiphertextB64"),
                   text("wrappedVaultKeyByNativeIvB64")),
            P::NotPublished),
    byVault("VaultNativeBiometricUnlockDisabled", "vault", fields(vaultId), P::NotPublished),
    byVault("VaultSyncEnabled", "vault",
            fields(vaultId, number("cloudRegisteredAt"), text("initialSyncCursor"))),
    byVault("VaultSyncDisabled", "vault", fields(vaultId, number("disabledAt"))),
    byVault("VaultMetaSectionUpdated", "vault", fields(vaultId, record("section", kMetaSection)), P::Merge),
    byRecord("CategoryTemplateUpserted", "vault", "template", "slug",
             fields(vaultId, record("template", kWithSlug)), P::Merge),
    byField("CategoryTemplateDisabled", "vault", "slug", fields(vaultId, text("slug"), number("disabledAt")),
            P::NotPublished),
    byRecord("TemplateDisplayPresetUpserted", "vault", "preset", "presetId",
             fields(vaultId, record("preset", kWithPresetId)), P::Merge),
    byRecord("ReplicaDeviceUpserted", "vault", "device", "deviceReplicaId",
             fields(vaultId, record("device", kWithDeviceReplicaId)), P::Merge),
    byField("DuplicateHintDismissed", "vault", "dismissalKey", fields(vaultId, text("dismissalKey"))),
    byVault(
        "VaultHealthScanCompleted", "vault",
        fields(vaultId, anyNumber("credentialCount"), anyNumber("findingCount"), anyNumber("durationMs"))),
    byRecord("VaultTagCreated", "vault", "tag", "id", fields(vaultId, record("tag", kVaultTagSummary))),
    byRecord("VaultTagRenamed", "vault", "tag", "id",
             fields(vaultId, record("tag", kVaultTagSummary), text("previousName"))),
    byField("VaultTagDeleted", "vault", "tagId", fields(vaultId, text("tagId"))),
    byField("VaultTagAssigned", "vault", "tagId",
            fields(vaultId, text("tagId"), oneOf("entityType", kTagEntityTypes), text("entityId"))),
    byField("VaultTagUnassigned", "vault", "tagId",
            fields(vaultId, text("tagId"), oneOf("entityType", kTagEntityTypes), text("entityId"))),
    byField("VaultTagPinned", "vault", "tagId", fields(vaultId, text("tagId"))),
    byField("VaultTagUnpinned", "vault", "tagId", fields(vaultId, text("tagId"))),

    // Local vault index: the envelope's vault id is the entry's id.
    byRecord("LocalVaultIndexEntryCreated", "local-vault-index", "entry", "id",
             fields(record("entry", kLocalVaultIndexEntry))),
    byRecord("LocalVaultIndexEntryUpdated", "local-vault-index", "entry", "id",
             fields(record("entry", kLocalVaultIndexEntry), namesFrom("changedFields", kIndexChangedFields))),
    byVault("LocalVaultIndexEntryRemoved", "local-vault-index", fields(vaultId, number("removedAt"))),

    // Items, pins, drafts, origins and expiry schedules.
    byRecord("AssetItemCreated", "asset-item", "item", "id",
             fields(vaultId, record("item", kAssetItemSummary))),
    byRecord("AssetItemUpdated", "asset-item", "item", "id",
             fields(vaultId, record("item", kAssetItemSummary), number("previousUpdatedAt"))),
    byField("AssetItemDeleted", "asset-item", "itemId",
            fields(vaultId, text("itemId"), text("category"), number("deletedAt"))),
    byField("AssetItemArchived", "asset-item", "itemId",
            fields(vaultId, text("itemId"), text("category"), number("archivedAt"))),
    byRecord("AssetItemUnarchived", "asset-item", "item", "id",
             fields(vaultId, record("item", kAssetItemSummary))),
    byField("AssetItemDraftPublished", "asset-item", "itemId",
            fields(vaultId, text("itemId"), oneOf("source", kDraftSources))),
    byField("AssetItemDraftDiscarded", "asset-item", "itemId", fields(vaultId, text("itemId"))),
    byField("AssetItemDraftSaved", "asset-item", "itemId", fields(vaultId, text("itemId"))),
    byVault("AssetItemsReplaced", "asset-item",
            fields(vaultId, recordList("items", kAssetItemSummary), text("reason"))),
    byField("AssetPinned", "asset-item", "assetItemId", fields(vaultId, text("assetItemId"))),
    byField("AssetUnpinned", "asset-item", "assetItemId", fields(vaultId, text("assetItemId"))),
    byField("AssetRecentAccess", "asset-item", "assetItemId",
            fields(vaultId, text("assetItemId"), number("accessedAt"))),
    byRecord("AssetItemOriginUpserted", "asset-item", "origin", "itemId",
             fields(vaultId, record("origin", kWithItemId)), P::Merge),
    byField("AssetItemOriginRemoved", "asset-item", "itemId",
            fields(vaultId, text("itemId"), number("removedAt")), P::Merge),
    byField("ExpiryScheduleUpdated", "asset-item", "assetItemId",
            fields(vaultId, text("assetItemId"), text("expiryDate"))),
    byField("ExpiryScheduleDeleted", "asset-item", "assetItemId", fields(vaultId, text("assetItemId"))),

    // Attachments and item links.
    byRecord("AssetAttachmentCreated", "asset-attachment", "attachment", "id",
             fields(vaultId, record("attachment", kAttachment))),
    byRecord("AssetAttachmentUpdated", "asset-attachment", "attachment", "id",
             fields(vaultId, record("attachment", kAttachment), number("previousUpdatedAt")),
             P::NotPublished),
    byField("AssetAttachmentDeleted", "asset-attachment", "attachmentId",
            fields(vaultId, text("attachmentId"), text("assetItemId"), number("deletedAt"))),
    byField("AssetAttachmentsForItemDeleted", "asset-attachment", "assetItemId",
            fields(vaultId, text("assetItemId"), texts("attachmentIds"), number("deletedAt"))),
    byField(
        "AssetAttachmentBlobStored", "asset-attachment", "attachmentId",
        fields(vaultId, text("attachmentId"), text("assetItemId"), number("sizeBytes"), number("storedAt"))),
    byRecord("AssetItemLinkCreated", "asset-item-link", "link", "id",
             fields(vaultId, record("link", kWithId))),
    byField("AssetItemLinkRemoved", "asset-item-link", "linkId",
            fields(vaultId, text("linkId"), text("sourceItemId"), text("targetItemId"), number("removedAt"))),

    // Contacts and peer connections.
    byRecord("SecureContactCreated", "secure-contact", "contact", "id",
             fields(vaultId, record("contact", kWithId))),
    byRecord(
        "SecureContactUpdated", "secure-contact", "contact", "id",
        fields(vaultId, record("contact", kAnyRecord), number("previousUpdatedAt"), list("changedFields"))),
    byField("SecureContactDeleted", "secure-contact", "contactId",
            fields(vaultId, text("contactId"), text("primaryDid"), number("deletedAt"))),
    byField("SecureContactTrustStateChanged", "secure-contact", "contactId",
            fields(vaultId, text("contactId"), text("trustState"), text("previousTrustState"),
                   number("updatedAt"))),
    byRecord("PeerConnectionCreated", "peer-connection", "connection", "id",
             fields(vaultId, record("connection", kWithId))),
    byField("PeerConnectionUpdated", "peer-connection", "remoteKeyDid",
            fields(vaultId, text("remoteKeyDid"), text("peerDid"), number("updatedAt"),
                   stringOrEmpty("peerSignPublicKeyJwkJson"), stringOrEmpty("peerAgreePublicKeyJwkJson")),
            P::Merge),
    byField("PeerConnectionRemoved", "peer-connection", "connectionId",
            fields(vaultId, text("connectionId"), text("remoteKeyDid"), number("removedAt")), P::Merge),

    // Inbox and share outbox.
    byRecord("InboxMessageCreated", "inbox-message", "message", "id",
             fields(vaultId, record("message", kWithId))),
    byField("InboxMessageStatusChanged", "inbox-message", "messageId",
            fields(vaultId, text("messageId"), text("status"), text("previousStatus"), number("updatedAt"),
                   optionalString("errorCode"), optionalNumber("dispositionAt"))),
    byField("InboxMessageOpened", "inbox-message", "messageId",
            fields(vaultId, text("messageId"), number("openedAt"))),
    byVault("InboxMessagesExpired", "inbox-message",
            fields(vaultId, texts("messageIds"), number("expiredAt"))),
    byRecord("ShareOutboxEntryCreated", "share-outbox", "entry", "id",
             fields(vaultId, record("entry", kWithId))),
    byField("ShareOutboxEntryRevoked", "share-outbox", "entryId",
            fields(vaultId, text("entryId"), number("revokedAt"))),
    byField("ShareOutboxEntryDispositionUpdated", "share-outbox", "entryId",
            fields(vaultId, text("entryId"), text("disposition"), text("previousDisposition"),
                   number("updatedAt")),
            P::Merge),

    // Sync summaries.
    byVault("SyncPullMerged", "sync-state",
            fields(vaultId, recordList("itemsUpserted", kAssetItemSummary), texts("itemIdsDeleted"),
                   number("serverTime"))),
    byVault("SyncCursorAdvanced", "sync-state", fields(vaultId, number("lastSyncAt"), text("syncCursor"))),
    byVault(
        "SyncAttachmentBatchMerged", "sync-state",
        fields(vaultId, list("attachmentsUpserted"), texts("attachmentIdsDeleted"), number("serverTime"))),
    byVault("SyncContactsMerged", "sync-state", fields(vaultId, number("serverTime"))),
    byVault("SyncInboxMerged", "sync-state", fields(vaultId, number("serverTime"))),
    byVault("SyncTagsMerged", "sync-state", fields(vaultId, number("serverTime"))),
    byVault("SyncMetaSectionsMerged", "sync-state",
            fields(vaultId, texts("changedStoreKeys"), number("serverTime"))),
    byVault("SyncCategoryTemplatesMerged", "sync-state", fields(vaultId, number("serverTime"))),
    byVault("SyncTemplateDisplayPresetsMerged", "sync-state", fields(vaultId, number("serverTime"))),
    byVault("SyncPeerConnectionsMerged", "sync-state", fields(vaultId, number("serverTime"))),
    byVault("SyncItemLinksMerged", "sync-state", fields(vaultId, number("serverTime"))),
    byVault("SyncItemDraftsMerged", "sync-state", fields(vaultId, number("serverTime"))),
    byVault("SyncItemOriginsMerged", "sync-state", fields(vaultId, number("serverTime"))),
    byVault("SyncReplicaDevicesMerged", "sync-state", fields(vaultId, number("serverTime"))),
    byVault("SyncShareOutboxMerged", "sync-state", fields(vaultId, number("serverTime"))),

    // Session.
    byVault("VaultUnlocked", "session", fields(vaultId, text("displayName"), text("tabId"))),
    byVault("VaultLocked", "session", fields(vaultId, text("tabId"), text("reason"))),
    byVault("WriterLockAcquired", "session", fields(vaultId, text("tabId"))),
    byVault("WriterLockReleased", "session", fields(vaultId, text("tabId"))),
    byVault("WriterLockTransferred", "session", fields(vaultId, text("fromTabId"), text("toTabId"))),

    // Program issuances, feeds and contact profiles.
    byRecord("IssuanceCreated", "program-issuance", "issuance", "issuanceId",
             fields(vaultId, record("issuance", kIssuanceSummary))),
    byRecord("IssuanceUpdated", "program-issuance", "issuance", "issuanceId",
             fields(vaultId, record("issuance", kIssuanceSummary), number("previousLastUpdatedAt"))),
    byRecord("IssuanceReceived", "program-issuance", "issuance", "issuanceId",
             fields(vaultId, record("issuance", kIssuanceSummary))),
    byRecord("IssuanceSliceSynced", "program-issuance", "issuance", "issuanceId",
             fields(vaultId, record("issuance", kIssuanceSummary), number("lastSeq"))),
    byField(
        "IssuanceRedeemed", "program-issuance", "issuanceId",
        fields(vaultId, text("issuanceId"), text("threadId"), text("holderKeyDid"), number("lastUpdatedAt"))),
    byField(
        "IssuanceRedeemedAckApplied", "program-issuance", "issuanceId",
        fields(vaultId, text("issuanceId"), text("threadId"), text("ackStatus"), number("lastUpdatedAt"))),
    byRecord("FeedCreated", "feed", "feed", "feedId", fields(vaultId, record("feed", kFeedSummary))),
    byRecord("FeedEntryPublished", "feed-entry", "entry", "entryId",
             fields(vaultId, record("entry", kFeedEntrySummary))),
    byRecord("FeedEntryProjected", "feed-entry", "entry", "entryId",
             fields(vaultId, record("entry", kFeedEntrySummary))),
    byRecord("FeedEntryRevoked", "feed-entry", "entry", "entryId",
             fields(vaultId, record("entry", kFeedEntrySummary))),
    byRecord("FeedSubscriptionActivated", "feed-subscription", "subscription", "id",
             fields(vaultId, record("subscription", kFeedSubscriptionSummary))),
    byRecord("ContactProfileGrantCreated", "contact-profile-grant", "grant", "grantId",
             fields(vaultId, record("grant", kGrantSummary))),
    byRecord("ContactProfileGrantRevoked", "contact-profile-grant", "grant", "grantId",
             fields(vaultId, record("grant", kGrantSummary))),
    byRecord("ContactProfileViewAccepted", "contact-profile-view", "view", "viewId",
             fields(vaultId, record("view", kViewSummary))),
    byRecord("ContactProfileViewUpdated", "contact-profile-view", "view", "viewId",
             fields(vaultId, record("view", kViewSummary))),
    byRecord("ContactProfileViewRevoked", "contact-profile-view", "view", "viewId",
             fields(vaultId, record("view", kViewSummary))),
};

}  // namespace table

// The table as a span, so that users need neither its length nor the table namespace. The
// qualified name is required, as both constants are called kEventTypes.
inline constexpr std::span<const EventTypeDef> kEventTypes{table::kEventTypes};

// Must contain the aggregate type of each row above. The comparison is by exact text, so a new
// aggregate needs the same spelling in both places.
inline constexpr std::string_view kAggregateTypes[] = {"vault",
                                                       "local-vault-index",
                                                       "asset-item",
                                                       "asset-item-link",
                                                       "asset-attachment",
                                                       "secure-contact",
                                                       "peer-connection",
                                                       "inbox-message",
                                                       "share-outbox",
                                                       "program-issuance",
                                                       "feed",
                                                       "feed-subscription",
                                                       "feed-entry",
                                                       "contact-profile-grant",
                                                       "contact-profile-view",
                                                       "sync-state",
                                                       "session"};
// The three values category() can return.
inline constexpr std::string_view kCategories[] = {"domain", "session", "sync"};

// Index of `type` in kEventTypes, or kEventTypes.size() when unknown. Usable at compile time.
constexpr std::size_t eventTypeIndex(std::string_view type) {
  // A linear search, because the hash index behind findEventType exists only at run time.
  // "VaultCreated" gives 0 and "VaultDeleted" 1.
  for (std::size_t i = 0; i < kEventTypes.size(); ++i) {
    if (kEventTypes[i].type == type) return i;
  }
  // One past the last row, so the caller must compare with the size before using the result as an
  // index.
  return kEventTypes.size();
}

// The row of `type`, or null when the type is unknown (hashed look-up).
const EventTypeDef* findEventType(std::string_view type);

// The normalised payload, or nullopt when `value` is not a well-formed payload of a known type.
std::optional<nlohmann::json> validateVaultEventPayload(const nlohmann::json& value);
// Runs the full validation and discards the normalised copy; call validateVaultEventPayload
// directly when the payload is needed as well. A true result does not mean the payload is already
// normalised: unlisted fields and unsuitable optional ones do not make it invalid.
bool isValidVaultEvent(const nlohmann::json& payload);

// The item category rule: 2 to 32 characters of [a-z0-9-], and none of "meta", "all", "unknown".
bool isValidCategorySlug(std::string_view slug);

// The trimmed text when it begins with "did:key:" and is 12 to 512 characters long; nullopt otherwise.
std::optional<std::string_view> normalizeDidKey(std::string_view text);

}  // namespace obx::core::events
