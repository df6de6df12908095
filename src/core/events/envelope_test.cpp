/*
 * Pins down how vault event envelopes are built and how outside JSON is checked and written back.
 * One valid JSON envelope is the shared starting point: the validation tests either compare its
 * cleaned form with the output of toJson, or change part of it and expect a refusal. The creation
 * test instead replaces the clock while the envelope is built, which makes the default time
 * predictable.
 */
#include "core/events/envelope.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/events/clock_and_ids.h"
#include "core/events/writer.h"

namespace obx::core::events {
namespace {

// Valid but not yet normalised: it has an unknown "extra" field on three levels and an empty
// correlationId, which validation must drop. Each call parses a fresh copy, so a test may change
// its own freely.
Json validEnvelope() {
  return Json::parse(R"({
    "schemaVersion": 1, "eventId": "0b7c1f8e-3f0a-4d3e-9a57-1c2d3e4f5a6b", "streamId": "vault:v1",
    "vaultId": "v1", "aggregateType": "asset-item", "aggregateId": "item-1", "category": "domain",
    "occurredAt": 1700000000000, "sequence": 4,
    "metadata": {"origin": {"kind": "local-command", "tabId": "tab-1", "commandId": "cmd-1"},
                 "causationId": "c1", "correlationId": "", "extra": 1},
    "payload": {"type": "AssetPinned", "vaultId": "v1", "assetItemId": "item-1", "extra": true},
    "extra": "dropped"})");
}

TEST(EnvelopeTest, CreateFillsTheDefaults) {
  setClockForTesting([] { return 1234; });
  // The braces fill VaultEventInput in member order and stop after payload, so occurredAt and
  // origin stay empty and take their defaults. A member inserted before payload would shift these
  // values.
  const auto e = createVaultEventEnvelope({"v1", "vault", "v1", "domain", {{"type", "VaultSyncDisabled"}}});
  setClockForTesting(nullptr);
  EXPECT_EQ(e.schemaVersion, 1);
  // A lower-case version 4 UUID: the third group begins with 4, the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      e.eventId, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(e.streamId, "vault:v1");
  EXPECT_EQ(e.occurredAt, 1234);
  EXPECT_EQ(e.metadata.origin.kind, "local-command");
  EXPECT_EQ(e.metadata.origin.tabId, getTabId());
  EXPECT_FALSE(e.metadata.causationId);
  EXPECT_FALSE(e.sequence);
  EXPECT_NE(createVaultEventEnvelope({"v1", "vault", "v1", "domain", {}}).eventId, e.eventId);
}

TEST(EnvelopeTest, ValidationNormalisesAndRoundTrips) {
  const auto e = validateVaultEventEnvelope(validEnvelope());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->payload, Json::parse(R"({"type":"AssetPinned","vaultId":"v1","assetItemId":"item-1"})"));
  EXPECT_EQ(e->metadata.causationId, "c1");
  EXPECT_FALSE(e->metadata.correlationId) << "empty ids are dropped";
  EXPECT_EQ(e->sequence, 4);
  // Built from the same input by removing just what validation drops, so the loss of another field
  // would show up.
  Json expected = validEnvelope();
  expected.erase("extra");
  expected["metadata"].erase("extra");
  expected["metadata"].erase("correlationId");
  expected["payload"].erase("extra");
  // sequence and occurredAt come back as doubles; nlohmann compares numbers by value, so 4 equals
  // 4.0.
  EXPECT_EQ(toJson(*e), expected);
  // Validating an already normalised envelope must change nothing.
  EXPECT_EQ(toJson(*validateVaultEventEnvelope(toJson(*e))), expected);
}

TEST(EnvelopeTest, InvalidEnvelopes) {
  struct Case {
    const char* name;
    Json patch;
  } cases[] = {
      {"schema version 2", {{"schemaVersion", 2}}},
      {"schema version as text", {{"schemaVersion", "1"}}},
      {"empty event id", {{"eventId", ""}}},
      {"missing stream id", {{"streamId", nullptr}}},
      {"missing vault id", {{"vaultId", nullptr}}},
      {"numeric aggregate id", {{"aggregateId", 3}}},
      {"occurredAt as text", {{"occurredAt", "now"}}},
      {"aggregate type outside the 17", {{"aggregateType", "folder"}}},
      {"category outside the three", {{"category", "audit"}}},
      {"missing metadata", {{"metadata", nullptr}}},
      {"metadata as list", {{"metadata", Json::array()}}},
      {"unknown origin kind", {{"metadata", {{"origin", {{"kind", "remote"}}}}}}},
      {"sync replica without server time",
       {{"metadata", {{"origin", {{"kind", "sync-replica"}, {"tabId", nullptr}}}}}}},
      {"system without reason", {{"metadata", {{"origin", {{"kind", "system"}}}}}}},
      {"migration with empty id",
       {{"metadata", {{"origin", {{"kind", "legacy-migration"}, {"migrationId", ""}}}}}}},
      {"backup import without version", {{"metadata", {{"origin", {{"kind", "backup-import"}}}}}}},
      {"sequence as text", {{"sequence", "4"}}},
      {"payload of unknown type", {{"payload", {{"type", "Nope"}}}}},
      {"payload missing a field", {{"payload", {{"assetItemId", nullptr}}}}},
  };
  for (const auto& c : cases) {
    Json value = validEnvelope();
    // In a merge patch null deletes the key and nested objects are merged: {"streamId": null}
    // removes streamId, while a patched origin keeps the old tabId and commandId unless the patch
    // names them.
    value.merge_patch(c.patch);
    EXPECT_FALSE(validateVaultEventEnvelope(value)) << c.name;
  }
  EXPECT_FALSE(validateVaultEventEnvelope(Json::array()));
}

TEST(EnvelopeTest, OriginForms) {
  struct Case {
    Json origin;
    Json expected;
  } cases[] = {
      {{{"kind", "local-command"}, {"tabId", 5}, {"commandId", "c"}},
       {{"kind", "local-command"}, {"commandId", "c"}}},
      {{{"kind", "sync-replica"}, {"serverTime", 9}, {"tabId", "t"}},
       {{"kind", "sync-replica"}, {"serverTime", 9.0}}},
      {{{"kind", "backup-import"}, {"backupFormatVersion", 3}},
       {{"kind", "backup-import"}, {"backupFormatVersion", 3.0}}},
      {{{"kind", "legacy-migration"}, {"migrationId", "m"}},
       {{"kind", "legacy-migration"}, {"migrationId", "m"}}},
      {{{"kind", "system"}, {"reason", "r"}}, {{"kind", "system"}, {"reason", "r"}}},
  };
  for (const auto& c : cases) {
    Json value = validEnvelope();
    // Replaces the origin as a whole; a merge would leave the old commandId in it.
    value["metadata"]["origin"] = c.origin;
    const auto e = validateVaultEventEnvelope(value);
    ASSERT_TRUE(e) << c.origin.dump();
    EXPECT_EQ(toJson(*e)["metadata"]["origin"], c.expected);
  }
  Json noSequence = validEnvelope();
  // An absent sequence must stay absent, not turn into null.
  noSequence.erase("sequence");
  EXPECT_FALSE(toJson(*validateVaultEventEnvelope(noSequence)).contains("sequence"));
}

}  // namespace
}  // namespace obx::core::events
