/*
 * Builds event envelopes, writes them as JSON and reads them back with checks.
 * createVaultEventEnvelope fills in the id, the stream and defaults for time and origin; toJson
 * leaves out absent optional members; validateVaultEventEnvelope rebuilds an envelope from JSON or
 * returns nullopt at the first required part that fails. Creation does not validate the payload,
 * whereas reading replaces it with the normalised form from validateVaultEventPayload. An origin's
 * kind decides which of its other members are read back.
 */
#include "core/events/envelope.h"

#include <algorithm>
#include <cmath>

#include "core/events/clock_and_ids.h"
#include "core/events/event_types.h"
#include "core/events/writer.h"

namespace obx::core::events {

VaultEventOrigin VaultEventOrigin::localCommand(std::string tabId) {
  VaultEventOrigin origin;
  origin.kind = "local-command";
  origin.tabId = std::move(tabId);
  return origin;
}

VaultEventOrigin VaultEventOrigin::syncReplica(double serverTime) {
  VaultEventOrigin origin;
  origin.kind = "sync-replica";
  origin.serverTime = serverTime;
  return origin;
}

// The view points into the payload's own string, so it must not outlive the envelope or a change
// to that member. A payload that is no object, or has no string type, gives an empty view.
std::string_view VaultEventEnvelope::type() const {
  if (!payload.is_object()) return {};
  const auto it = payload.find("type");
  if (it == payload.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

std::string vaultStreamId(std::string_view vaultId) {
  std::string id;
  // Six is the length of "vault:", so "v1" reserves eight characters for "vault:v1".
  id.reserve(6 + vaultId.size());
  id.append("vault:").append(vaultId);
  return id;
}

VaultEventEnvelope createVaultEventEnvelope(VaultEventInput input) {
  VaultEventEnvelope e;
  e.eventId = newUuidV4();
  // Must run before the next line moves vaultId away, or the stream id would be built from a
  // moved-from string.
  e.streamId = vaultStreamId(input.vaultId);
  e.vaultId = std::move(input.vaultId);
  e.aggregateType = std::move(input.aggregateType);
  e.aggregateId = std::move(input.aggregateId);
  e.category = std::move(input.category);
  // The test is for presence, not value, so a supplied time of 0 is kept and the clock is read
  // only when none was given.
  e.occurredAt = input.occurredAt ? *input.occurredAt : static_cast<double>(nowMs());
  // Without an explicit origin the event counts as a command from this tab. The sequence is not
  // set in this function.
  e.metadata.origin = input.origin ? std::move(*input.origin) : VaultEventOrigin::localCommand(getTabId());
  e.metadata.causationId = std::move(input.causationId);
  e.metadata.correlationId = std::move(input.correlationId);
  e.payload = std::move(input.payload);
  return e;
}

namespace {

Json originToJson(const VaultEventOrigin& o) {
  Json j = Json::object();
  j["kind"] = o.kind;
  if (o.commandId) j["commandId"] = *o.commandId;
  if (o.tabId) j["tabId"] = *o.tabId;
  if (o.serverTime) j["serverTime"] = *o.serverTime;
  if (o.backupFormatVersion) j["backupFormatVersion"] = *o.backupFormatVersion;
  if (o.migrationId) j["migrationId"] = *o.migrationId;
  if (o.reason) j["reason"] = *o.reason;
  return j;
}

// An empty string is treated like a missing one, so required text members cannot be blank.
bool isText(const Json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

// Integers pass straight away; only floating-point values can be NaN or infinite and need the
// second test.
bool isFiniteNumber(const Json& v) {
  if (!v.is_number()) return false;
  return !v.is_number_float() || std::isfinite(v.get<double>());
}

// The result points into the given object and is valid only while that object lives unchanged.
// Null means the key is absent, while a JSON null yields a non-null pointer.
const Json* member(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> textMember(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v || !isText(*v)) return std::nullopt;
  return v->get<std::string>();
}

bool setContains(std::span<const std::string_view> set, const std::string& value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

// Rebuilds an origin from the members its kind uses and drops the rest. Members of "local-command"
// are optional: a tabId of 5 is ignored and the origin accepted. The other kinds require theirs,
// so "sync-replica" without a finite serverTime is rejected, as is an unknown kind.
std::optional<VaultEventOrigin> checkOrigin(const Json* value) {
  if (!value || !value->is_object()) return std::nullopt;
  const auto kind = textMember(*value, "kind");
  if (!kind) return std::nullopt;
  VaultEventOrigin origin;
  origin.kind = *kind;
  if (*kind == "local-command") {
    if (const Json* v = member(*value, "commandId"); v && v->is_string())
      origin.commandId = v->get<std::string>();
    if (const Json* v = member(*value, "tabId"); v && v->is_string()) origin.tabId = v->get<std::string>();
    return origin;
  }
  if (*kind == "sync-replica" || *kind == "backup-import") {
    // Both kinds need exactly one finite number, so the flag selects the key to read and the field
    // to fill.
    const bool sync = *kind == "sync-replica";
    const Json* v = member(*value, sync ? "serverTime" : "backupFormatVersion");
    if (!v || !isFiniteNumber(*v)) return std::nullopt;
    (sync ? origin.serverTime : origin.backupFormatVersion) = v->get<double>();
    return origin;
  }
  if (*kind == "legacy-migration" || *kind == "system") {
    const bool migration = *kind == "legacy-migration";
    auto text = textMember(*value, migration ? "migrationId" : "reason");
    if (!text) return std::nullopt;
    (migration ? origin.migrationId : origin.reason) = std::move(text);
    return origin;
  }
  return std::nullopt;
}

}  // namespace

Json toJson(const VaultEventEnvelope& e) {
  Json j = Json::object();
  j["schemaVersion"] = e.schemaVersion;
  j["eventId"] = e.eventId;
  j["streamId"] = e.streamId;
  j["vaultId"] = e.vaultId;
  j["aggregateType"] = e.aggregateType;
  j["aggregateId"] = e.aggregateId;
  j["category"] = e.category;
  j["occurredAt"] = e.occurredAt;
  // An absent sequence is left out rather than written as null, because the validator accepts a
  // missing sequence but rejects a null one.
  if (e.sequence) j["sequence"] = *e.sequence;
  Json metadata = Json::object();
  metadata["origin"] = originToJson(e.metadata.origin);
  if (e.metadata.causationId) metadata["causationId"] = *e.metadata.causationId;
  if (e.metadata.correlationId) metadata["correlationId"] = *e.metadata.correlationId;
  j["metadata"] = std::move(metadata);
  j["payload"] = e.payload;
  return j;
}

// Members it does not know are not carried over, so converting the result back to JSON can give
// less than came in.
std::optional<VaultEventEnvelope> validateVaultEventEnvelope(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const Json* schema = member(value, "schemaVersion");
  // Compared as a double, so 1 and 1.0 both pass while the string "1" fails.
  if (!schema || !schema->is_number() || schema->get<double>() != 1.0) return std::nullopt;

  VaultEventEnvelope e;
  // Pairs each required text key with the field it fills, so the four share one check and any that
  // is missing or empty rejects the envelope.
  for (auto [key, out] : {std::pair{"eventId", &e.eventId}, std::pair{"streamId", &e.streamId},
                          std::pair{"vaultId", &e.vaultId}, std::pair{"aggregateId", &e.aggregateId}}) {
    auto text = textMember(value, key);
    if (!text) return std::nullopt;
    *out = std::move(*text);
  }
  const Json* occurredAt = member(value, "occurredAt");
  if (!occurredAt || !isFiniteNumber(*occurredAt)) return std::nullopt;
  e.occurredAt = occurredAt->get<double>();

  const Json* aggregateType = member(value, "aggregateType");
  // The string test has to come first, since get_ref throws on a value of another type.
  if (!aggregateType || !aggregateType->is_string() ||
      !setContains(kAggregateTypes, aggregateType->get_ref<const std::string&>())) {
    return std::nullopt;
  }
  e.aggregateType = aggregateType->get<std::string>();
  const Json* category = member(value, "category");
  if (!category || !category->is_string() ||
      !setContains(kCategories, category->get_ref<const std::string&>())) {
    return std::nullopt;
  }
  e.category = category->get<std::string>();

  const Json* metadata = member(value, "metadata");
  if (!metadata || !metadata->is_object()) return std::nullopt;
  // A missing origin arrives as a null pointer, which checkOrigin rejects, so no separate test is
  // needed here.
  auto origin = checkOrigin(member(*metadata, "origin"));
  if (!origin) return std::nullopt;
  e.metadata.origin = std::move(*origin);

  const Json* payload = member(value, "payload");
  if (!payload) return std::nullopt;
  auto normalised = validateVaultEventPayload(*payload);
  if (!normalised) return std::nullopt;
  e.payload = std::move(*normalised);

  // These two are lenient: a wrong type or an empty string simply leaves the id unset instead of
  // rejecting the envelope.
  e.metadata.causationId = textMember(*metadata, "causationId");
  e.metadata.correlationId = textMember(*metadata, "correlationId");

  // Optional, but strict once present: a null, a string or a non-finite number rejects the whole
  // envelope.
  if (const Json* sequence = member(value, "sequence")) {
    if (!isFiniteNumber(*sequence)) return std::nullopt;
    e.sequence = sequence->get<double>();
  }
  return e;
}

}  // namespace obx::core::events
