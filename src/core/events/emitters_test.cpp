/*
 * Drives the event emitters against a live bus and checks the envelopes a recorder captures. One
 * test walks the kEventTypes table by index, feeding golden payload values to detail::emitRow and
 * comparing the result with what the row itself declares. The others call named emitters to pin
 * behavior such as dropped fields, renamed keys and ids taken from a record. Each recorder must
 * exist before the emit it observes, and recorded events are then read by position, so the order
 * of calls is part of each check.
 */
#include "core/events/emitters.h"

#include <gtest/gtest.h>

#include "core/events/bus.h"
#include "core/events/test_support.h"
#include "core/events/writer.h"

namespace obx::core::events {
namespace {

using testing::Recorder;

// Loaded on first use and shared by the tests afterwards. The reference is const, so operator[]
// cannot insert a missing key, and every event type or member looked up here has to be present in
// the data.
const Json& golden() {
  static const Json data = testing::loadTestData("event_payloads.json");
  return data;
}

// Works out the id from the row's own rule, independently of the emitter. With RecordField,
// idField picks a nested record and idKey the member inside it: "tag" and "id" on a payload
// holding {"tag": {"id": "t1"}} give "t1".
std::string expectedAggregateId(const EventTypeDef& def, const Json& payload, const std::string& vaultId) {
  switch (def.idFrom) {
    case AggregateIdFrom::VaultId:
      return vaultId;
    case AggregateIdFrom::Field:
      return payload[std::string(def.idField)];
    case AggregateIdFrom::RecordField:
      return payload[std::string(def.idField)][std::string(def.idKey)];
  }
  return {};
}

// Every row with an emitter, driven with its golden payload's values in row order, publishes an
// envelope whose payload validates and whose aggregate, id, category and origin follow the row.
TEST(EmittersTest, EveryEmitterRowPublishesAWellFormedEnvelope) {
  VaultEventBus bus;
  // The loop counts by index because emitRow identifies the row by its position in the table.
  for (std::size_t index = 0; index < kEventTypes.size(); ++index) {
    const auto& def = kEventTypes[index];
    if (def.publication != Publication::Emitter) continue;
    SCOPED_TRACE(std::string(def.type));
    const Json& payload = golden()[std::string(def.type)]["payload"];
    std::vector<Json> values;
    for (const auto& f : def.payload.view()) {
      // The vault id travels as its own argument, so it is left out of the values. A field absent
      // from the golden payload becomes a null Json instead of being skipped, which keeps later
      // values lined up with their fields.
      if (f.name != "vaultId") values.push_back(payload.value(std::string(f.name), Json()));
    }
    // Addresses are taken only once values is complete, since a push_back that reallocates would
    // leave earlier pointers dangling.
    std::vector<const Json*> pointers;
    for (const auto& v : values) pointers.push_back(&v);
    // A new recorder for each row makes the expected count one per row, although the bus is shared
    // by all of them.
    Recorder recorder(bus);
    // emitRow takes an initializer list; spread the values through a switch on the count.
    switch (pointers.size()) {
      case 0:
        detail::emitRow(bus, index, "vault-1", {});
        break;
      case 1:
        detail::emitRow(bus, index, "vault-1", {pointers[0]});
        break;
      case 2:
        detail::emitRow(bus, index, "vault-1", {pointers[0], pointers[1]});
        break;
      case 3:
        detail::emitRow(bus, index, "vault-1", {pointers[0], pointers[1], pointers[2]});
        break;
      case 4:
        detail::emitRow(bus, index, "vault-1", {pointers[0], pointers[1], pointers[2], pointers[3]});
        break;
      case 5:
        detail::emitRow(bus, index, "vault-1", {pointers[0], pointers[1], pointers[2], pointers[3], pointers[4]});
        break;
      case 6:
        detail::emitRow(bus, index, "vault-1",
                        {pointers[0], pointers[1], pointers[2], pointers[3], pointers[4], pointers[5]});
        break;
      default:
        // FAIL returns from the test, so a row with seven or more values also stops the rows after
        // it from being checked. Such a row needs another case above.
        FAIL() << "row too long for this test";
    }
    // ASSERT rather than EXPECT, because the next line indexes the first event.
    ASSERT_EQ(recorder.events.size(), 1u);
    const auto& e = recorder.events[0];
    // Rows without a vaultId field may take the envelope's vault from elsewhere, so they are
    // exempt here, and the aggregate check below uses e.vaultId instead of the literal.
    if (def.hasVaultIdField()) {
      EXPECT_EQ(e.vaultId, "vault-1");
    }
    // The golden entry holds both the raw payload and its normalized form; what validation returns
    // must equal the latter.
    EXPECT_EQ(validateVaultEventPayload(e.payload), golden()[std::string(def.type)]["normalized"]);
    EXPECT_EQ(e.aggregateType, def.aggregateType);
    EXPECT_EQ(e.category, def.category());
    EXPECT_EQ(e.aggregateId, expectedAggregateId(def, e.payload, e.vaultId));
    if (def.isSyncSummary()) {
      EXPECT_EQ(e.metadata.origin.kind, "sync-replica");
      EXPECT_TRUE(e.metadata.origin.serverTime.has_value());
    } else {
      EXPECT_EQ(e.metadata.origin.kind, "local-command");
      EXPECT_EQ(e.metadata.origin.tabId, getTabId());
    }
    EXPECT_FALSE(e.metadata.causationId);
    EXPECT_FALSE(e.metadata.correlationId);
  }
}

// Ten emits fill positions 0 to 9, and the checks below refer to those positions. A call inserted
// in the middle shifts every later index.
TEST(EmittersTest, NamedEmittersFollowTheirExceptions) {
  VaultEventBus bus;
  Recorder r(bus);
  emitAssetItemsReplaced(bus, "v1", Json::array(), "restore");
  emitInboxMessagesExpired(bus, "v1", Json{"m-1", "m-2", "m-3"}, 5);
  // The last argument, 99, must surface as the origin's serverTime and stay out of the payload.
  emitSyncCursorAdvanced(bus, "v1", 10, "cursor-2", 99);
  emitLocalVaultIndexEntryRemoved(bus, "v1", 7);
  // No vault id is passed: the record's own id, "v9", has to become both the vault and the
  // aggregate id, with no vaultId in the payload.
  emitLocalVaultIndexEntryCreated(bus, {{"id", "v9"}, {"displayName", "Nine"}, {"createdAt", 1}});
  // usageCount is extra and must be dropped, while the null color must survive as null.
  emitVaultTagCreated(bus, "v1", {{"id", "t1"},
                             {"name", "A"},
                             {"nameNormalized", "a"},
                             {"color", nullptr},
                             {"createdAt", 1},
                             {"updatedAt", 2},
                             {"usageCount", 4}});
  // The record's id is expected back as grantId, and fieldKeys must not be published.
  emitContactProfileGrantCreated(bus, "v1", {{"id", "g1"},
                                        {"contactId", "c1"},
                                        {"contactKeyDid", "did:key:zC"},
                                        {"updatedAt", 3},
                                        {"fieldKeys", Json::array()}});
  emitInboxMessageStatusChanged(bus, "v1", "m-1", "failed", "pending", 4, {{"errorCode", "relay_down"}});
  // Includes a privateKey to prove that it does not reach the published payload.
  emitVaultKeyDidMaterialUpdated(bus, "v1", {{"keyDid", "did:key:z1"},
                                        {"signPublicKeyMultibase", "zS"},
                                        {"agreePublicKeyMultibase", "zA"},
                                        {"signPublicKeyJwkJson", "{}"},
                                        {"agreePublicKeyJwkJson", "{}"},
                                        {"privateKey", "never"}});
  emitVaultHealthScanCompleted(bus, 
      "v1", {{"credentialCount", 3}, {"findingCount", 1}, {"durationMs", 20}, {"findings", 1}});
  ASSERT_EQ(r.events.size(), 10u);

  EXPECT_EQ(r.events[0].aggregateId, "v1");
  EXPECT_EQ(r.events[1].aggregateId, "v1");
  EXPECT_EQ(r.events[1].payload["messageIds"].size(), 3u);
  EXPECT_FALSE(r.events[2].payload.contains("serverTime"));
  EXPECT_EQ(r.events[2].metadata.origin.kind, "sync-replica");
  EXPECT_EQ(r.events[2].metadata.origin.serverTime, 99);
  EXPECT_EQ(r.events[3].payload["vaultId"], "v1");
  EXPECT_EQ(r.events[4].vaultId, "v9");
  EXPECT_EQ(r.events[4].aggregateId, "v9");
  EXPECT_FALSE(r.events[4].payload.contains("vaultId"));
  // The extra parentheses keep the commas inside the braces from being read as separate macro
  // arguments.
  EXPECT_EQ(r.events[5].payload["tag"], (Json{{"id", "t1"},
                                              {"name", "A"},
                                              {"nameNormalized", "a"},
                                              {"color", nullptr},
                                              {"createdAt", 1},
                                              {"updatedAt", 2}}));
  EXPECT_EQ(r.events[5].aggregateId, "t1");
  EXPECT_EQ(
      r.events[6].payload["grant"],
      (Json{{"grantId", "g1"}, {"contactId", "c1"}, {"contactKeyDid", "did:key:zC"}, {"updatedAt", 3}}));
  EXPECT_EQ(r.events[6].aggregateId, "g1");
  EXPECT_EQ(r.events[7].payload["errorCode"], "relay_down");
  EXPECT_FALSE(r.events[7].payload.contains("dispositionAt"));
  EXPECT_FALSE(r.events[8].payload.contains("privateKey"));
  EXPECT_EQ(r.events[8].payload["agreePublicKeyJwkJson"], "{}");
  // Comparing the whole payload also proves that the surplus findings member was dropped.
  EXPECT_EQ(r.events[9].payload, (Json{{"type", "VaultHealthScanCompleted"},
                                       {"vaultId", "v1"},
                                       {"credentialCount", 3},
                                       {"findingCount", 1},
                                       {"durationMs", 20}}));
  for (const auto& e : r.events) EXPECT_TRUE(isValidVaultEvent(e.payload)) << e.payload.dump();
}

// Contrasts with the tag and grant cases above: an asset item is published with every member it
// came with.
TEST(EmittersTest, WholeRecordsReachListenersUnreduced) {
  VaultEventBus bus;
  Recorder r(bus);
  const Json item = golden()["AssetItemCreated"]["payload"]["item"];
  emitAssetItemCreated(bus, "v1", item);
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].payload["item"], item);
}

// Identical arguments must still give two events with different ids, so repeats are not merged.
TEST(EmittersTest, RepeatedCallsPublishDistinctEvents) {
  VaultEventBus bus;
  Recorder r(bus);
  emitAssetPinned(bus, "v1", "item-1");
  emitAssetPinned(bus, "v1", "item-1");
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_NE(r.events[0].eventId, r.events[1].eventId);
}

}  // namespace
}  // namespace obx::core::events
