// The UI's projection tests replay envelopes recorded here from the real emitters, exactly as the bus
// forwards them to the windows ("obx-vault-event"). This test re-records the sequences and compares
// them with web/src/lib/events/testdata/recorded_sequences.json; run it with
// OBX_UPDATE_UI_EVENT_FIXTURES=1 to rewrite that file after a deliberate change of the format.
//
// Random parts are made stable: the clock advances one second per envelope from a fixed start, event
// ids become numbered version-4 UUIDs, and the engine's tab id becomes a fixed UUID.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/events/bus.h"
#include "core/events/clock_and_ids.h"
#include "core/events/emitters.h"
#include "core/events/envelope.h"
#include "core/events/writer.h"

namespace obx::core::events {
namespace {

// Built from the source directory, so the test finds the file from any working directory, and a
// rewrite lands in the source tree.
const std::string kFixturePath =
    std::string(OBX_SOURCE_DIR) + "/web/src/lib/events/testdata/recorded_sequences.json";
constexpr std::string_view kStableTabId = "7ab1e000-0000-4000-8000-00000000e001";
// The first clock reading returns exactly this value, the second 1765870001000.
constexpr std::int64_t kStartMs = 1765870000000;

// Replaces every text equal to `from` inside `value`.
void replaceText(Json& value, const std::string& from, std::string_view to) {
  if (value.is_string()) {
    // Compares the whole string, so a text that merely contains `from` stays unchanged.
    if (value.get<std::string>() == from) value = std::string(to);
  } else if (value.is_structured()) {
    // Iterating an object visits its values, so keys are not rewritten.
    for (auto& child : value) replaceText(child, from, to);
  }
}

// Captures what the bus forwards to the UI and files it under the sequence being recorded. The
// clock and forwarder callbacks hold `this`, so the object must stay where it was built, and both
// are taken out again in the destructor.
class Recording {
 public:
  Recording() {
    // Every reading moves the clock on by one second, so an emitter that read it once more than
    // before would shift all later timestamps in the recording.
    setClockForTesting([this] { return kStartMs + 1000 * ticks_++; });
    bus.setUiForwarder([this](std::string_view name, const Json& envelope) {
      EXPECT_EQ(name, "obx-vault-event");
      Json stable = envelope;
      // The fixed part has 24 characters and the number 12 digits, so 37 bytes with the terminator
      // fit. The first id ends in 000000000001.
      char id[40];
      std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", ++count_);
      stable["eventId"] = id;
      // Runs over the whole envelope because the tab id can also sit inside a payload, as in the
      // writer lock events, which are given it as an argument.
      replaceText(stable, getTabId(), kStableTabId);
      // Needs a sequence in progress: outside sequence() the pointer is null, so every event has
      // to be published from within a steps callback.
      current_->push_back(std::move(stable));
    });
  }
  ~Recording() {
    // Both callbacks refer to this object, so they must be gone before its members are. The clock
    // hook is not owned by the object and would otherwise outlive it.
    bus.setUiForwarder({});
    setClockForTesting({});
  }

  void sequence(const std::string& name, const std::function<void()>& steps) {
    Json list = Json::array();
    // Points at a local list, which works because the envelopes arrive while steps() is still
    // running.
    current_ = &list;
    steps();
    current_ = nullptr;
    result["sequences"][name] = std::move(list);
  }

  Json result = {{"sequences", Json::object()}};
  VaultEventBus bus;

 private:
  // The clock and the id counter run on across sequences. Adding an event to an early sequence
  // therefore changes the times and ids in all the later ones, and the fixture has to be recorded
  // again as a whole.
  std::int64_t ticks_ = 0;
  int count_ = 0;
  Json* current_ = nullptr;
};

// Only the id, title and update time vary; everything else is fixed, so differences between
// recorded items come from the arguments.
Json item(const std::string& id, const std::string& title, double updatedAt) {
  return {{"id", id},           {"vaultId", "vault-a"}, {"category", "bank-account"},
          {"title", title},     {"encryptedPayload", "cGF5bG9hZA=="},
          {"iv", "aXYxMjM0NTY3ODkw"}, {"createdAt", 1765860000000.0}, {"updatedAt", updatedAt},
          {"tags", Json::array()}, {"pinned", false}};
}

Json recordAll() {
  Recording r;
  // The real tab id goes in here, and the forwarder swaps it for the stable one. A made-up id
  // would pass through unchanged and leave that replacement untested for payloads.
  const Json tab = std::string(getTabId());

  // One session of vault-a, in an order a replay can follow: things are created before they are
  // changed or deleted, and the writer lock is taken before the unlock and released before the
  // lock.
  r.sequence("unlockEditLock", [&] {
    emitWriterLockAcquired(r.bus, "vault-a", tab);
    emitVaultUnlocked(r.bus, "vault-a", "Home", tab);
    emitAssetItemCreated(r.bus, "vault-a", item("item-1", "Everyday account", 1765870002000.0));
    Json updated = item("item-1", "Everyday account (joint)", 1765870004000.0);
    // item() leaves these two fields out, so the recording holds the item both without them
    // (created) and with them (updated).
    updated["payloadCekWrapCiphertext"] = "d3JhcHBlZA==";
    updated["payloadCekWrapIv"] = "d3JhcGl2";
    // The last argument equals the update time of item-1 as created above, 1765870002000, while
    // the new version carries 1765870004000.
    emitAssetItemUpdated(r.bus, "vault-a", updated, 1765870002000.0);
    emitAssetPinned(r.bus, "vault-a", "item-1");
    emitAssetRecentAccess(r.bus, "vault-a", "item-1", 1765870006000.0);
    emitVaultTagCreated(r.bus, "vault-a", {{"id", "tag-1"}, {"name", "Bills"}, {"nameNormalized", "bills"},
                                    {"color", "#aa3300"}, {"createdAt", 1.0}, {"updatedAt", 1.0},
                                    {"itemCount", 0}});
    emitVaultTagAssigned(r.bus, "vault-a", "tag-1", "asset_item", "item-1");
    // The tag carries its new name and a later update time; the separate argument is the name it
    // was created with.
    emitVaultTagRenamed(r.bus, "vault-a", {{"id", "tag-1"}, {"name", "Monthly bills"},
                                    {"nameNormalized", "monthly bills"}, {"createdAt", 1.0},
                                    {"updatedAt", 2.0}}, "Bills");
    emitExpiryScheduleUpdated(r.bus, "vault-a", "item-1", "2027-03-31");
    emitAssetItemArchived(r.bus, "vault-a", "item-1", "bank-account", 1765870011000.0);
    emitAssetItemUnarchived(r.bus, "vault-a", item("item-1", "Everyday account (joint)", 1765870012000.0));
    emitAssetItemDeleted(r.bus, "vault-a", "item-1", "bank-account", 1765870013000.0);
    emitSecureContactCreated(r.bus, "vault-a", {{"id", "contact-1"}, {"displayName", "Ada"},
                                         {"primaryDid", "did:key:z6MkContactOne"}, {"trustState", "unverified"}});
    // The new state comes first and the previous one second, matching the "unverified" the contact
    // was created with. The inbox status change below uses the same order.
    emitSecureContactTrustStateChanged(r.bus, "vault-a", "contact-1", "verified", "unverified", 1765870015000.0);
    emitSecureContactDeleted(r.bus, "vault-a", "contact-1", "did:key:z6MkContactOne", 1765870016000.0);
    emitInboxMessageCreated(r.bus, "vault-a", {{"id", "msg-1"}, {"status", "pending"}, {"kind", "share"}});
    emitInboxMessageStatusChanged(r.bus, "vault-a", "msg-1", "accepted", "pending", 1765870018000.0, Json::object());
    emitInboxMessageOpened(r.bus, "vault-a", "msg-1", 1765870019000.0);
    // msg-2 was never created in this sequence, so a replay also meets an id it does not know.
    emitInboxMessagesExpired(r.bus, "vault-a", Json::array({"msg-1", "msg-2"}), 1765870020000.0);
    emitShareOutboxEntryCreated(r.bus, "vault-a", {{"id", "share-1"}, {"itemId", "item-1"}});
    emitShareOutboxEntryRevoked(r.bus, "vault-a", "share-1", 1765870022000.0);
    emitVaultMetaUpdated(r.bus, "vault-a",
                         {{"vaultId", "vault-a"}, {"displayName", "Home"}, {"saltHex", "00ff"},
                          {"createdAt", 1.0}, {"syncEnabled", true}, {"lastSyncAt", 1765869000000.0}},
                         Json::array({"travelMode"}));
    emitIssuanceCreated(r.bus, "vault-a", {{"issuanceId", "iss-1"}, {"programKind", "membership"},
                                    {"status", "active"}, {"custodyRole", "issuer"},
                                    {"issuerKeyDid", "did:key:z6MkIssuer"}, {"assetItemId", "item-1"},
                                    {"lastUpdatedAt", 1.0}});
    emitLocalVaultIndexEntryUpdated(r.bus, {{"id", "vault-a"}, {"displayName", "Home"}, {"createdAt", 1.0},
                                     {"vaultKind", "password"}},
                                    Json::array({"displayName"}));
    emitWriterLockReleased(r.bus, "vault-a", tab);
    emitVaultLocked(r.bus, "vault-a", tab, "user");
  });

  r.sequence("syncMerge", [&] {
    // A small merge publishes one event per change with the merge's origin and correlation id.
    const std::string correlation = "merge-7";
    // Builds the envelope by hand, since these events need the merge's origin and ids. It adds the
    // type and vault id to the payload, so callers pass just the fields special to the event.
    auto merged = [&](const char* type, std::string aggregateType, std::string aggregateId, Json payload) {
      VaultEventInput input;
      input.vaultId = "vault-a";
      input.aggregateType = std::move(aggregateType);
      input.aggregateId = std::move(aggregateId);
      input.category = "domain";
      payload["type"] = type;
      payload["vaultId"] = "vault-a";
      input.payload = std::move(payload);
      input.origin = VaultEventOrigin::syncReplica(1765870100000.0);
      // Cause and correlation share one id, which ties the three events below to the same merge.
      input.causationId = correlation;
      input.correlationId = correlation;
      // Goes through the same bus as the emitters, so these envelopes are stabilised and recorded
      // like the others.
      r.bus.publish(createVaultEventEnvelope(std::move(input)));
    };
    merged("VaultMetaSectionUpdated", "vault", "vault-a",
           {{"section", {{"storeKey", "prefs.travel"}, {"updatedAt", 1765870099000.0}}}});
    merged("ReplicaDeviceUpserted", "vault", "device-2",
           {{"device", {{"deviceReplicaId", "device-2"}, {"label", "Laptop"}}}});
    merged("ShareOutboxEntryDispositionUpdated", "share-outbox", "share-1",
           {{"entryId", "share-1"}, {"disposition", "delivered"}, {"previousDisposition", "pending"},
            {"updatedAt", 1765870099500.0}});
    // From here on come the emitters' own merge events, which report a whole area at once instead
    // of one change each.
    emitSyncPullMerged(r.bus, "vault-a", Json::array({item("item-2", "Savings", 1765870090000.0)}),
                       Json::array({"item-1"}), 1765870100000.0);
    emitSyncMetaSectionsMerged(r.bus, "vault-a", Json::array({"prefs.expiry"}), 1765870100000.0);
    // Two sections in one event, after the single section above, so both list sizes are recorded.
    emitSyncMetaSectionsMerged(r.bus, "vault-a", Json::array({"identity", "prefs.travel"}), 1765870100000.0);
    emitSyncTagsMerged(r.bus, "vault-a", 1765870100000.0);
    emitSyncContactsMerged(r.bus, "vault-a", 1765870100000.0);
    emitSyncInboxMerged(r.bus, "vault-a", 1765870100000.0);
    emitSyncCategoryTemplatesMerged(r.bus, "vault-a", 1765870100000.0);
    emitSyncReplicaDevicesMerged(r.bus, "vault-a", 1765870100000.0);
    emitSyncShareOutboxMerged(r.bus, "vault-a", 1765870100000.0);
    emitSyncCursorAdvanced(r.bus, "vault-a", 1765870100000.0, "cursor-42", 1765870100000.0);
    // Concerns vault-b in the middle of vault-a's sequence, so a replay has to tell the two
    // cursors apart.
    emitSyncCursorAdvanced(r.bus, "vault-b", 1765870200000.0, "cursor-b", 1765870200000.0);
  });

  // Every event here is published for vault-b. The lock reason is "idle", where the first sequence
  // used "user".
  r.sequence("otherVault", [&] {
    emitAssetItemCreated(r.bus, "vault-b", item("item-9", "Other vault's item", 1765870300000.0));
    emitVaultSyncDisabled(r.bus, "vault-b", 1765870301000.0);
    emitLocalVaultIndexEntryCreated(r.bus, {{"id", "vault-b"}, {"displayName", "Work"}, {"createdAt", 2.0},
                                     {"vaultKind", "password"}, {"keyDid", "did:key:z6MkWork"}});
    emitVaultLocked(r.bus, "vault-b", tab, "idle");
    emitVaultDeleted(r.bus, "vault-b", 1765870304000.0);
  });

  // Follows the cursor through a full cycle: sync starts at cursor-0, advances to cursor-1 and is
  // switched off.
  r.sequence("syncSwitch", [&] {
    emitVaultSyncEnabled(r.bus, "vault-a", 1765870400000.0, "cursor-0");
    emitSyncCursorAdvanced(r.bus, "vault-a", 1765870401000.0, "cursor-1", 1765870401000.0);
    emitVaultSyncDisabled(r.bus, "vault-a", 1765870402000.0);
  });
  return r.result;
}

TEST(UiEventRecordingTest, RecordedSequencesMatchTheEngine) {
  const Json recorded = recordAll();

  // Every recorded envelope is one the engine itself accepts.
  for (const auto& [name, list] : recorded["sequences"].items()) {
    // Comes before the rewrite branch, so envelopes are validated in both modes, with the stable
    // ids already in place.
    for (const auto& envelope : list) {
      EXPECT_TRUE(validateVaultEventEnvelope(envelope).has_value()) << name << ": " << envelope.dump();
    }
  }

  // Looks at the first character only: unset, empty or "0" leaves the test in comparison mode.
  if (const char* update = std::getenv("OBX_UPDATE_UI_EVENT_FIXTURES"); update && *update == '1') {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    // The indent puts values on lines of their own, which keeps changes to the fixture readable.
    std::ofstream(kFixturePath) << recorded.dump(1) << '\n';
    // Ends the test as skipped, so a rewriting run is not mistaken for a successful comparison.
    GTEST_SKIP() << "rewrote " << kFixturePath;
  }
  std::ifstream in(kFixturePath);
  // Stops here when the file cannot be opened; parsing the empty text would otherwise throw and
  // hide the cause.
  ASSERT_TRUE(in) << "missing " << kFixturePath;
  std::stringstream text;
  text << in.rdbuf();
  // Compares parsed values, so the file's indentation and line breaks do not matter.
  EXPECT_EQ(Json::parse(text.str()), recorded)
      << "the engine's envelopes changed: re-record with OBX_UPDATE_UI_EVENT_FIXTURES=1 and check the UI tests";
}

}  // namespace
}  // namespace obx::core::events
