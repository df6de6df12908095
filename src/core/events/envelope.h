// The vault event envelope: every change to a vault's records, its local index entry and the
// unlocked session travels as one envelope. Within the engine it is a plain value that every
// listener receives by reference; toward the UI and from outside it travels as JSON, and
// validateVaultEventEnvelope turns outside JSON back into a checked, normalised envelope.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace obx::core::events {

using Json = nlohmann::json;

// The origin of an event; `kind` selects which of the optional fields belong to it:
//   "local-command" (commandId, tabId optional), "sync-replica" (serverTime), "backup-import"
//   (backupFormatVersion), "legacy-migration" (migrationId), "system" (reason).
struct VaultEventOrigin {
  std::string kind = "local-command";
  std::optional<std::string> commandId;
  std::optional<std::string> tabId;
  std::optional<double> serverTime;
  std::optional<double> backupFormatVersion;
  std::optional<std::string> migrationId;
  std::optional<std::string> reason;

  static VaultEventOrigin localCommand(std::string tabId);
  static VaultEventOrigin syncReplica(double serverTime);
};

struct VaultEventMetadata {
  VaultEventOrigin origin;
  std::optional<std::string> causationId;
  std::optional<std::string> correlationId;
};

struct VaultEventEnvelope {
  int schemaVersion = 1;
  std::string eventId;
  std::string streamId;
  std::string vaultId;
  std::string aggregateType;
  std::string aggregateId;
  std::string category;
  double occurredAt = 0;
  std::optional<double> sequence;
  VaultEventMetadata metadata;
  Json payload;

  // The payload's event type name, or "" when the payload has none.
  std::string_view type() const;
};

struct VaultEventInput {
  std::string vaultId;
  std::string aggregateType;
  std::string aggregateId;
  std::string category;
  Json payload;
  std::optional<double> occurredAt;
  std::optional<VaultEventOrigin> origin;
  std::optional<std::string> causationId;
  std::optional<std::string> correlationId;
};

// A new envelope: schema version 1, a fresh random event id, stream "vault:<vaultId>", the given
// time or now, and the given origin or the local-command origin of this engine's tab id.
// Validates nothing.
VaultEventEnvelope createVaultEventEnvelope(VaultEventInput input);

// "vault:<vaultId>".
std::string vaultStreamId(std::string_view vaultId);

// The JSON form: the fields in table order, optional fields only when present.
Json toJson(const VaultEventEnvelope& envelope);

// A checked and normalised envelope, or nullopt when `value` is not a valid envelope (its payload
// included). Applied to envelopes that come from outside the engine.
std::optional<VaultEventEnvelope> validateVaultEventEnvelope(const Json& value);

}  // namespace obx::core::events
