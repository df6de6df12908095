/*
 * Checks the bus through its public calls, with counters and string logs filled by the listeners
 * as evidence. Each test builds its own bus, so no id history or listener carries over from one to
 * the next. Covered are the edges of the duplicate window, delivery order, throwing listeners,
 * removal, shared identities, publishing from inside a listener, and the forwarder. The helper
 * gives envelopes fresh ids by default, since a repeated id would be dropped before any listener
 * saw it.
 */
#include "core/events/bus.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/events/clock_and_ids.h"

namespace obx::core::events {
namespace {

VaultEventEnvelope envelope(const std::string& vaultId = "vault-1", std::string id = newUuidV4()) {
  VaultEventEnvelope e =
      createVaultEventEnvelope({vaultId,
                                "asset-item",
                                "item-1",
                                "domain",
                                {{"type", "AssetPinned"}, {"vaultId", vaultId}, {"assetItemId", "item-1"}}});
  // Replaces the id set at creation, so a test can repeat an id on purpose.
  e.eventId = std::move(id);
  return e;
}

TEST(VaultEventBusTest, DuplicateIdsAreDeliveredOnceWithinTheWindow) {
  VaultEventBus bus;
  int delivered = 0;
  bus.subscribe([&](const VaultEventEnvelope&) { ++delivered; });
  const auto first = envelope();
  EXPECT_TRUE(bus.publish(first));
  EXPECT_FALSE(bus.publish(first));
  // Shares only the id with `first`; the refusal shows that content plays no part in the
  // comparison.
  auto sameIdOtherContent = envelope("vault-2", first.eventId);
  EXPECT_FALSE(bus.publish(sameIdOtherContent));
  EXPECT_EQ(delivered, 1);

  // Together with `first` these 499 ids fill the ring exactly, so nothing has been evicted yet.
  for (std::size_t i = 0; i < VaultEventBus::kDedupeWindow - 1; ++i) ASSERT_TRUE(bus.publish(envelope()));
  EXPECT_FALSE(bus.publish(first)) << "still inside the window after 499 more ids";
  // This id takes the oldest slot, the one that held `first`.
  ASSERT_TRUE(bus.publish(envelope()));
  EXPECT_TRUE(bus.publish(first)) << "left the window after 500 more ids";
  // 1 first delivery + 499 + 1 + 1 repeat after eviction = 502; the refused publishes add nothing.
  EXPECT_EQ(delivered, 502);
}

// 3000 ids go round the 500-slot ring six times, which exercises erasing from and inserting into
// the index with many different probe runs.
TEST(VaultEventBusTest, AfterManyIdsExactlyTheLast500AreRemembered) {
  VaultEventBus bus;
  std::vector<std::string> ids;
  for (int i = 0; i < 3000; ++i) {
    ids.push_back(newUuidV4());
    ASSERT_TRUE(bus.publish(envelope("v", ids.back())));
  }
  // Covers ids 2500 to 2999. A refused publish leaves the ring unchanged, so the loop does not
  // disturb what it measures.
  for (std::size_t i = ids.size() - VaultEventBus::kDedupeWindow; i < ids.size(); ++i) {
    ASSERT_FALSE(bus.publish(envelope("v", ids[i]))) << i;
  }
  // Id 2499 is the newest one already evicted. It is tested last because accepting it evicts id
  // 2500.
  EXPECT_TRUE(bus.publish(envelope("v", ids[ids.size() - VaultEventBus::kDedupeWindow - 1])));
}

TEST(VaultEventBusTest, IdsAreRememberedWithoutListeners) {
  VaultEventBus bus;
  const auto e = envelope();
  EXPECT_TRUE(bus.publish(e));
  int delivered = 0;
  bus.subscribe([&](const VaultEventEnvelope&) { ++delivered; });
  EXPECT_FALSE(bus.publish(e));
  EXPECT_EQ(delivered, 0);
}

TEST(VaultEventBusTest, DeliversInRegistrationOrderEveryVaultToEveryListener) {
  VaultEventBus bus;
  std::vector<std::string> order;
  bus.subscribe([&](const VaultEventEnvelope& e) { order.push_back("a:" + e.vaultId); });
  bus.subscribe([&](const VaultEventEnvelope& e) {
    if (e.vaultId == "vault-1") order.push_back("b:" + e.vaultId);  // filters on the active vault
  });
  bus.subscribe([&](const VaultEventEnvelope& e) { order.push_back("c:" + e.vaultId); });
  bus.publish(envelope("vault-1"));
  bus.publish(envelope("vault-2"));
  EXPECT_EQ(order,
            (std::vector<std::string>{"a:vault-1", "b:vault-1", "c:vault-1", "a:vault-2", "c:vault-2"}));
}

TEST(VaultEventBusTest, AThrowingListenerIsLoggedAndTheOthersStillReceive) {
  VaultEventBus bus;
  std::vector<std::string> log;
  bus.setErrorLog([&](std::string_view m) { log.emplace_back(m); });
  std::vector<int> got;
  bus.subscribe([&](const VaultEventEnvelope&) { got.push_back(1); });
  bus.subscribe([&](const VaultEventEnvelope&) -> void { throw std::runtime_error("projection broke"); });
  // A thrown int is no std::exception, so this one reaches the bus's catch-all branch.
  bus.subscribe([&](const VaultEventEnvelope&) -> void { throw 42; });
  bus.subscribe([&](const VaultEventEnvelope&) { got.push_back(4); });
  const auto e = envelope();
  bool published = false;
  EXPECT_NO_THROW(published = bus.publish(e));
  EXPECT_TRUE(published);
  EXPECT_EQ(got, (std::vector<int>{1, 4}));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find("projection broke"), std::string::npos);
  EXPECT_NE(log[0].find("AssetPinned"), std::string::npos);
  EXPECT_EQ(log[0].find("item-1"), std::string::npos) << "payload content must not be logged";
  bus.publish(envelope());
  EXPECT_EQ(got, (std::vector<int>{1, 4, 1, 4}));
}

TEST(VaultEventBusTest, RemovedListenersReceiveNothingAndRemovingTwiceIsHarmless) {
  VaultEventBus bus;
  int a = 0, b = 0;
  auto offA = bus.subscribe([&](const VaultEventEnvelope&) { ++a; });
  bus.subscribe([&](const VaultEventEnvelope&) { ++b; });
  bus.publish(envelope());
  offA();
  offA();
  bus.publish(envelope());
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(bus.listenerCount(), 1u);
}

TEST(VaultEventBusTest, SameIdentityRegistersOnce) {
  VaultEventBus bus;
  int calls = 0;
  static const int identity = 0;
  auto off1 = bus.subscribe([&](const VaultEventEnvelope&) { ++calls; }, &identity);
  auto off2 = bus.subscribe([&](const VaultEventEnvelope&) { ++calls; }, &identity);
  bus.publish(envelope());
  EXPECT_EQ(calls, 1);
  // The second remover acts on the first registration, which is why the next publish calls nobody.
  off2();
  bus.publish(envelope());
  EXPECT_EQ(calls, 1);
  off1();
}

// Traces one nested delivery: the first listener publishes `inner`, both listeners receive it, and
// the second unsubscribes there, so the outer loop skips its marked entry.
TEST(VaultEventBusTest, ReentrantPublishingAndChangesDuringDelivery) {
  VaultEventBus bus;
  std::vector<std::string> seen;
  // Declared before subscribing because the listener captures it by reference and calls it later.
  Unsubscribe offSelf;
  const auto inner = envelope("inner");
  bus.subscribe([&](const VaultEventEnvelope& e) {
    seen.push_back("first:" + e.vaultId);
    if (e.vaultId == "outer") {
      bus.publish(inner);  // delivered in full before the outer delivery goes on
      bus.subscribe([&](const VaultEventEnvelope& late) { seen.push_back("late:" + late.vaultId); });
    }
  });
  offSelf = bus.subscribe([&](const VaultEventEnvelope& e) {
    seen.push_back("second:" + e.vaultId);
    offSelf();
  });
  bus.publish(envelope("outer"));
  EXPECT_EQ(seen, (std::vector<std::string>{"first:outer", "first:inner", "second:inner"}))
      << "the second listener removed itself while the inner event was delivered";
  seen.clear();
  // The vault id is not "outer", so the first listener neither publishes nor subscribes again.
  bus.publish(envelope("next"));
  EXPECT_EQ(seen, (std::vector<std::string>{"first:next", "late:next"}));
}

TEST(VaultEventBusTest, ForwardsEveryDeliveredEnvelopeToTheUi) {
  VaultEventBus bus;
  std::vector<Json> forwarded;
  bus.setUiForwarder([&](std::string_view name, const Json& e) {
    EXPECT_EQ(name, "obx-vault-event");
    forwarded.push_back(e);
  });
  const auto e = envelope();
  bus.publish(e);
  // The repeat is dropped before the forwarder is reached, so one JSON document is expected.
  bus.publish(e);
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0]["eventId"], e.eventId);
  EXPECT_EQ(forwarded[0]["payload"]["type"], "AssetPinned");
}

}  // namespace
}  // namespace obx::core::events
