/*
 * Turns payload values into envelopes and hands them to the bus. An event type's table row decides
 * its aggregate type, its category and where its aggregate id comes from. Events whose payload
 * follows the row field by field go through emitRow; the others build their payload by hand here,
 * because they reduce a record, rename members or leave out optional ones. Both routes end in
 * publishEventOfType, while publishEventWithMetadata makes its own envelope to carry causation and
 * correlation ids. Publishing is synchronous, so listeners have run by the time an emitter
 * returns.
 */
#include "core/events/emitters.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "core/events/bus.h"

namespace obx::core::events {

namespace {

// Accepts a null pointer, so it can wrap memberOf directly. A missing member, a JSON null and a
// number all give the empty string; nothing is converted to text.
std::string textOrEmpty(const Json* value) {
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// The pointer refers into `object` and is good only while that object lives unchanged. A member
// holding JSON null still gives a non-null pointer, so callers that treat null as absent must test
// for it.
const Json* memberOf(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Reads the finished payload rather than the caller's record, so `idField` and `idKey` must name
// members as they stand after any renaming. A grant's id, for instance, is found under "grantId",
// not "id".
std::string aggregateIdOf(const EventTypeDef& def, std::string_view vaultId, const Json& payload) {
  switch (def.idFrom) {
    case AggregateIdFrom::VaultId:
      return std::string(vaultId);
    case AggregateIdFrom::Field:
      return textOrEmpty(memberOf(payload, def.idField));
    case AggregateIdFrom::RecordField:
      // Two steps down: first the record inside the payload, then the id inside that record. A
      // payload without the record falls through to an empty id.
      if (const Json* record = memberOf(payload, def.idField)) return textOrEmpty(memberOf(*record, def.idKey));
      return {};
  }
  return {};
}

// For names written as literals in this code: a miss means code and table disagree, so it throws
// instead of returning. publishEventWithMetadata takes names from its caller and returns false for
// a miss.
const EventTypeDef& row(std::string_view type) {
  const auto* def = findEventType(type);
  if (!def) throw std::logic_error("unknown vault event type");
  return *def;
}

// Copies the listed fields of `from` that it has into `to`, optionally under new names.
void copyPresent(const Json& from, Json& to,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> keys) {
  for (const auto& [source, target] : keys) {
    if (const Json* v = memberOf(from, source)) to[std::string(target)] = *v;
  }
}

// Start of the hand-built payloads that carry the vault id; the index entry events do not use it.
Json payloadOf(std::string_view type, std::string_view vaultId) {
  Json payload = Json::object();
  payload["type"] = type;
  payload["vaultId"] = vaultId;
  return payload;
}

// Builds a new object from a fixed list, so a member added to the record later stays out of the
// event until it is listed here. The record's `id` becomes "grantId".
Json grantSummary(const Json& grant) {
  Json out = Json::object();
  copyPresent(grant, out,
              {{"id", "grantId"},
               {"contactId", "contactId"},
               {"contactKeyDid", "contactKeyDid"},
               {"updatedAt", "updatedAt"}});
  return out;
}

Json viewSummary(const Json& view) {
  Json out = Json::object();
  copyPresent(view, out,
              {{"id", "viewId"},
               {"contactId", "contactId"},
               {"subjectKeyDid", "subjectKeyDid"},
               {"fieldVersion", "fieldVersion"},
               {"updatedAt", "updatedAt"}});
  return out;
}

Json tagSummary(const Json& tag) {
  Json out = Json::object();
  copyPresent(tag, out,
              {{"id", "id"},
               {"name", "name"},
               {"nameNormalized", "nameNormalized"},
               {"color", "color"},
               {"createdAt", "createdAt"},
               {"updatedAt", "updatedAt"}});
  return out;
}

// `field` must match the name the row expects, since the aggregate id may be looked up inside that
// record.
void emitWithRecord(VaultEventBus& bus, std::string_view type, std::string_view vaultId, std::string_view field, Json record) {
  const auto& def = row(type);
  Json payload = payloadOf(def.type, vaultId);
  payload[std::string(field)] = std::move(record);
  publishEventOfType(bus, def, vaultId, std::move(payload));
}

}  // namespace

void publishEventOfType(VaultEventBus& bus, const EventTypeDef& def, std::string_view vaultId, Json payload,
                        std::optional<VaultEventOrigin> origin) {
  VaultEventInput input;
  // Must come before the payload is moved into the input below, because the id is read from it.
  input.aggregateId = aggregateIdOf(def, vaultId, payload);
  input.vaultId = std::string(vaultId);
  input.aggregateType = std::string(def.aggregateType);
  input.category = std::string(def.category());
  input.payload = std::move(payload);
  input.origin = std::move(origin);
  bus.publish(createVaultEventEnvelope(std::move(input)));
}

// Looks up the type at run time and does not check whether the row has an emitter, so it can also
// publish types that emitEvent refuses to compile.
bool publishEventWithMetadata(VaultEventBus& bus, std::string_view type, std::string_view vaultId, const Json& fields,
                              const VaultEventMetadata& metadata) {
  const EventTypeDef* def = findEventType(type);
  if (def == nullptr) return false;
  Json payload = Json::object();
  payload["type"] = def->type;
  payload["vaultId"] = vaultId;
  // Copied after the two members above, so a key of the same name in `fields` replaces them in the
  // payload. The envelope's own vault id still comes from the argument. A value that is not an
  // object adds nothing.
  if (fields.is_object())
    for (auto it = fields.begin(); it != fields.end(); ++it) payload[it.key()] = *it;
  VaultEventInput input;
  input.aggregateId = aggregateIdOf(*def, vaultId, payload);
  input.vaultId = std::string(vaultId);
  input.aggregateType = std::string(def->aggregateType);
  input.category = std::string(def->category());
  input.payload = std::move(payload);
  input.origin = metadata.origin;
  input.causationId = metadata.causationId;
  input.correlationId = metadata.correlationId;
  // The bus's answer is not passed on: true says that the type was found.
  bus.publish(createVaultEventEnvelope(std::move(input)));
  return true;
}

namespace detail {

// Pairs values with row fields purely by position. `values` must hold at least one value for each
// field after the vault id, and `index` must be within the table; emitEvent proves both at compile
// time, so nothing is checked here.
void emitRow(VaultEventBus& bus, std::size_t index, std::string_view vaultId, std::initializer_list<const Json*> values) {
  const EventTypeDef& def = kEventTypes[index];
  const auto fields = def.payload.view();
  // A row that lists the vault id has it as field 0, and the argument fills it. With fields
  // vaultId, a, b the loop starts at 1 and gives a the first value and b the second.
  const std::size_t first = def.hasVaultIdField() ? 1 : 0;
  Json payload = Json::object();
  payload["type"] = def.type;
  if (first == 1) payload["vaultId"] = vaultId;
  auto value = values.begin();
  for (std::size_t i = first; i < fields.size(); ++i, ++value) payload[std::string(fields[i].name)] = **value;

  std::optional<VaultEventOrigin> origin;
  if (def.isSyncSummary()) {
    // The last value is the server time by convention, whether or not the loop above also stored
    // it as a field.
    const Json& serverTime = *values.begin()[values.size() - 1];
    // A server time that is not a number becomes NaN, so the event still goes out as a sync
    // replica.
    origin = VaultEventOrigin::syncReplica(serverTime.is_number() ? serverTime.get<double>()
                                                                  : std::numeric_limits<double>::quiet_NaN());
  }
  publishEventOfType(bus, def, vaultId, std::move(payload), std::move(origin));
}

}  // namespace detail

void emitVaultKeyDidMaterialUpdated(VaultEventBus& bus, std::string_view vaultId, const Json& material) {
  const auto& def = row("VaultKeyDidMaterialUpdated");
  Json payload = payloadOf(def.type, vaultId);
  copyPresent(material, payload,
              {{"keyDid", "keyDid"},
               {"signPublicKeyMultibase", "signPublicKeyMultibase"},
               {"agreePublicKeyMultibase", "agreePublicKeyMultibase"},
               {"signPublicKeyJwkJson", "signPublicKeyJwkJson"},
               {"agreePublicKeyJwkJson", "agreePublicKeyJwkJson"}});
  publishEventOfType(bus, def, vaultId, std::move(payload));
}

void emitVaultHealthScanCompleted(VaultEventBus& bus, std::string_view vaultId, const Json& scanResult) {
  const auto& def = row("VaultHealthScanCompleted");
  Json payload = payloadOf(def.type, vaultId);
  copyPresent(scanResult, payload,
              {{"credentialCount", "credentialCount"},
               {"findingCount", "findingCount"},
               {"durationMs", "durationMs"}});
  publishEventOfType(bus, def, vaultId, std::move(payload));
}

void emitVaultTagCreated(VaultEventBus& bus, std::string_view vaultId, const Json& tag) {
  emitWithRecord(bus, "VaultTagCreated", vaultId, "tag", tagSummary(tag));
}

// Only the tag is reduced; the previous name is stored as given, even when it is null.
void emitVaultTagRenamed(VaultEventBus& bus, std::string_view vaultId, const Json& tag, const Json& previousName) {
  const auto& def = row("VaultTagRenamed");
  Json payload = payloadOf(def.type, vaultId);
  payload["tag"] = tagSummary(tag);
  payload["previousName"] = previousName;
  publishEventOfType(bus, def, vaultId, std::move(payload));
}

void emitLocalVaultIndexEntryCreated(VaultEventBus& bus, const Json& entry) {
  const auto& def = row("LocalVaultIndexEntryCreated");
  // The id is taken from the entry and serves the envelope only: this payload has no top-level
  // vault id. An entry without a text `id` gives an empty one.
  const std::string vaultId = textOrEmpty(memberOf(entry, "id"));
  Json payload = Json::object();
  payload["type"] = def.type;
  payload["entry"] = entry;
  publishEventOfType(bus, def, vaultId, std::move(payload));
}

void emitLocalVaultIndexEntryUpdated(VaultEventBus& bus, const Json& entry, const Json& changedFields) {
  const auto& def = row("LocalVaultIndexEntryUpdated");
  const std::string vaultId = textOrEmpty(memberOf(entry, "id"));
  Json payload = Json::object();
  payload["type"] = def.type;
  payload["entry"] = entry;
  payload["changedFields"] = changedFields;
  publishEventOfType(bus, def, vaultId, std::move(payload));
}

void emitInboxMessageStatusChanged(VaultEventBus& bus, std::string_view vaultId, const Json& messageId, const Json& status,
                                   const Json& previousStatus, const Json& updatedAt, const Json& options) {
  const auto& def = row("InboxMessageStatusChanged");
  Json payload = payloadOf(def.type, vaultId);
  payload["messageId"] = messageId;
  payload["status"] = status;
  payload["previousStatus"] = previousStatus;
  payload["updatedAt"] = updatedAt;
  for (const char* key : {"errorCode", "dispositionAt"}) {
    // Null counts as absent here, unlike in copyPresent, which copies a null member. Listeners can
    // therefore test for the key alone.
    if (const Json* v = memberOf(options, key); v && !v->is_null()) payload[key] = *v;
  }
  publishEventOfType(bus, def, vaultId, std::move(payload));
}

void emitSyncCursorAdvanced(VaultEventBus& bus, std::string_view vaultId, const Json& lastSyncAt, const Json& syncCursor,
                            double serverTime) {
  const auto& def = row("SyncCursorAdvanced");
  Json payload = payloadOf(def.type, vaultId);
  payload["lastSyncAt"] = lastSyncAt;
  payload["syncCursor"] = syncCursor;
  // The time is a plain double because it never enters the payload, so a listener must read it
  // from the origin.
  publishEventOfType(bus, def, vaultId, std::move(payload), VaultEventOrigin::syncReplica(serverTime));
}

void emitContactProfileGrantCreated(VaultEventBus& bus, std::string_view vaultId, const Json& grant) {
  emitWithRecord(bus, "ContactProfileGrantCreated", vaultId, "grant", grantSummary(grant));
}

void emitContactProfileGrantRevoked(VaultEventBus& bus, std::string_view vaultId, const Json& grant) {
  emitWithRecord(bus, "ContactProfileGrantRevoked", vaultId, "grant", grantSummary(grant));
}

void emitContactProfileViewAccepted(VaultEventBus& bus, std::string_view vaultId, const Json& view) {
  emitWithRecord(bus, "ContactProfileViewAccepted", vaultId, "view", viewSummary(view));
}

void emitContactProfileViewUpdated(VaultEventBus& bus, std::string_view vaultId, const Json& view) {
  emitWithRecord(bus, "ContactProfileViewUpdated", vaultId, "view", viewSummary(view));
}

// The view is reduced just as for accepted and updated views, so the event type alone tells
// listeners that it was revoked.
void emitContactProfileViewRevoked(VaultEventBus& bus, std::string_view vaultId, const Json& view) {
  emitWithRecord(bus, "ContactProfileViewRevoked", vaultId, "view", viewSummary(view));
}

}  // namespace obx::core::events
