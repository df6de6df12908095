// The vault side of LAN sync between two devices of one vault, without the network: the host's bridge
// operations answer the joining device's steps, refusals carry their texts, and a push too large for
// one envelope travels as several complete batches.
#include "core/sync/lan_sync_vault.h"

#include <gtest/gtest.h>

#include "core/sync/replica_sync_test_support.h"
#include "core/util/encoding.h"

namespace obx::core::sync {
namespace {

using namespace testing_support;
using nlohmann::json;

// Returns a fixed text when nothing is thrown, so a missing refusal shows up as a readable
// mismatch against the expected message.
std::string messageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

// Pads the number to twelve digits, so 7 ends in 000000000007 and the text order of the ids
// matches their numeric order, which the sorted listings rely on.
std::string uuid(int n) {
  std::string digits = std::to_string(n);
  return "00000000-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits;
}

// The session is a member initialised after the `TwoDevices` base, so each test starts with a
// hosting session that has a known code and no handshake yet.
struct LanSync : TwoDevices {
  const std::string baseUrl = "http://10.77.0.1:3847";

  // Host a; b joins with the offer's code unless told otherwise, up to the accepted handshake.
  LanSyncHostVaultSession host = createLanSyncHostVaultSession(a.services, vaultId, std::string("123456"), true);
  LanSyncJoin join() { return beginLanSyncJoin(b.services, vaultId, lanSyncSessionOffer(host, baseUrl)); }
  LanSyncJoin joined() {
    LanSyncJoin j = join();
    const json answer = handleLanSyncBridgeOperation(a.services, &host, "handshake",
                                                     lanSyncHandshakeBody(b.services, j, std::nullopt));
    acceptLanSyncHandshakeAnswer(b.services, j, answer);
    return j;
  }
  // Gives the item ids, one per line and sorted, so a whole table can be compared with one string.
  std::string titles(Device& device) { return device.sqlite("SELECT id FROM asset_items ORDER BY id"); }
};

TEST_F(LanSync, PullThenPushBringsEachSidesItemsToTheOther) {
  a.putItem(uuid(1), 100);
  a.putItem(uuid(2), 200);
  b.putItem(uuid(3), 300);
  LanSyncJoin j = joined();
  const json pull = handleLanSyncBridgeOperation(a.services, &host, "export_batch", {{"sinceWatermark", 0}});
  EXPECT_EQ(pull["seq"], 1);
  // `pull` is passed as an lvalue and therefore copied, which keeps it intact for the replay
  // further down.
  const LanSyncPullResult pulled = mergeLanSyncPull(b.services, j, pull);
  EXPECT_EQ(pulled.pulledItems, 2);
  EXPECT_EQ(titles(b), uuid(1) + "\n" + uuid(2) + "\n" + uuid(3) + "\n");
  EXPECT_EQ(getLanSyncPeerWatermark(b.services, vaultId, "lan:" + host.keyDid + ":" + host.seed.sessionId.substr(0, 8)),
            pulled.watermark);

  const LanSyncPush push = buildLanSyncPush(b.services, j);
  ASSERT_EQ(push.envelopes.size(), 1u);
  // The two items just pulled go back along with the local one, so three are counted, but the host
  // upserts only the one it did not have.
  EXPECT_EQ(push.itemCount, 3);
  const json merged = handleLanSyncBridgeOperation(a.services, &host, "import_batch", push.envelopes[0]);
  EXPECT_EQ(merged["upsertedItems"], 1) << merged.dump();
  EXPECT_EQ(titles(a), uuid(1) + "\n" + uuid(2) + "\n" + uuid(3) + "\n");
  EXPECT_GT(getLanSyncPeerWatermark(a.services, vaultId, "lan:client"), 0);

  // The same pull envelope again is a replay; so is the same push.
  EXPECT_EQ(messageOf([&] { mergeLanSyncPull(b.services, j, pull); }), "Replica sync envelope sequence replay detected.");
  EXPECT_EQ(messageOf([&] { handleLanSyncBridgeOperation(a.services, &host, "import_batch", push.envelopes[0]); }),
            "Replica sync envelope sequence replay detected.");
  // A watermark given as text counts as 0: every row again.
  const json again = handleLanSyncBridgeOperation(a.services, &host, "export_batch", {{"sinceWatermark", "5"}});
  // The second export of this session, so the number has moved on to 2, and the host now holds
  // three items to send.
  EXPECT_EQ(again["seq"], 2);
  EXPECT_EQ(mergeLanSyncPull(b.services, j, again).pulledItems, 3);
}

// The cases follow the order of the checks: each request is right up to the member under test, so
// the text shows which check refused it. Locking comes last because it would make the earlier
// steps fail.
TEST_F(LanSync, RefusalsCarryTheirTexts) {
  EXPECT_EQ(messageOf([&] { handleLanSyncBridgeOperation(a.services, &host, "export_batch", json::object()); }),
            "LAN sync session is not established.");
  EXPECT_EQ(messageOf([&] { handleLanSyncBridgeOperation(a.services, nullptr, "handshake", json::object()); }),
            "LAN sync host session is not active.");
  EXPECT_EQ(messageOf([&] { handleLanSyncBridgeOperation(a.services, &host, "purge", json::object()); }),
            "Unknown LAN sync bridge operation: purge");

  LanSyncJoin j = join();
  // One digit short of the host's 123456, while the offer still carries the right code.
  json body = lanSyncHandshakeBody(b.services, j, std::string("12345"));
  EXPECT_EQ(body["pairingCode"], "12345") << "the typed code wins over the offer's";
  EXPECT_EQ(messageOf([&] { handleLanSyncBridgeOperation(a.services, &host, "handshake", body); }),
            "Incorrect pairing code.");
  body = lanSyncHandshakeBody(b.services, j, std::nullopt);
  // Altered on a copy, so `body` stays valid as the base for the forged request.
  json wrongSession = body;
  wrongSession["sessionId"] = "00000000-0000-4000-8000-000000000000";
  EXPECT_EQ(messageOf([&] { handleLanSyncBridgeOperation(a.services, &host, "handshake", wrongSession); }),
            "Handshake sessionId mismatch.");
  // Signed with another vault's key while naming this vault's Key DID.
  const keys::VaultKeyDidKeys other = keys::generateRandomVaultKeyDid();
  json forged = body;
  forged["clientSignature"] = signSyncTranscript(*other.signPrivateKey, j.transcript);
  EXPECT_EQ(messageOf([&] { handleLanSyncBridgeOperation(a.services, &host, "handshake", forged); }),
            "Client handshake signature is invalid.");
  EXPECT_FALSE(host.activeCrypto) << "a failed handshake leaves no session state";

  // The host's answer is checked too.
  EXPECT_EQ(messageOf([&] {
              acceptLanSyncHandshakeAnswer(b.services, j,
                                           {{"serverSignature", signSyncTranscript(*other.signPrivateKey, j.transcript)}});
            }),
            "Server handshake signature is invalid.");

  // An offer of another vault, or with a path, is refused before anything is sent.
  codec::LanSyncSessionPayload offer = lanSyncSessionOffer(host, baseUrl);
  // The DID is compared before the URL, and the next case restores it so that only the path is
  // wrong.
  offer.keyDid = other.keyDid;
  EXPECT_EQ(messageOf([&] { beginLanSyncJoin(b.services, vaultId, offer); }),
            "This LAN sync session belongs to a different vault.");
  offer = lanSyncSessionOffer(host, baseUrl + "/x");
  EXPECT_EQ(messageOf([&] { beginLanSyncJoin(b.services, vaultId, offer); }), "LAN sync URL must not include a path.");
  // Building the offer needs no keys, so the refusal comes from the joining device's own lock and
  // not from the host.
  b.locked = true;
  EXPECT_EQ(messageOf([&] { join(); }), "Vault must be unlocked to sync over LAN.");
  a.locked = true;
  EXPECT_EQ(messageOf([&] { createLanSyncHostVaultSession(a.services, vaultId, std::nullopt, true); }),
            "Vault must be unlocked with Key DID keys to host LAN sync.");
}

// Thirty items of 3000 payload bytes make 90000 bytes before any overhead. A 32 KiB target leaves
// (32768 - 4096) / 4 * 3 = 21504 bytes for each signed batch, so even fifteen items are too many
// and the halves must be split again.
TEST_F(LanSync, APushLargerThanOneEnvelopeTravelsAsSeveralCompleteBatches) {
  const std::string payload = util::base64Encode(Bytes(3000, 0x5a));
  for (int i = 0; i < 30; ++i) b.putItem(uuid(100 + i), 1000 + i, std::nullopt, std::nullopt, payload);
  LanSyncJoin j = joined();
  (void)mergeLanSyncPull(b.services, j, handleLanSyncBridgeOperation(a.services, &host, "export_batch", json::object()));

  constexpr std::size_t kTarget = 32 * 1024;
  const LanSyncPush push = buildLanSyncPush(b.services, j, kTarget);
  ASSERT_GT(push.envelopes.size(), 2u);
  for (std::size_t i = 0; i < push.envelopes.size(); ++i) {
    EXPECT_EQ(push.envelopes[i]["seq"], i + 1);
    // Measures the finished JSON, so the Base64 growth and the header must fit within the target
    // as well.
    EXPECT_LE(push.envelopes[i].dump().size(), kTarget) << "envelope " << i + 1;
    // Imported one by one in sequence order, each opened and merged by itself; the final count
    // shows that no item was lost where the batch was cut.
    handleLanSyncBridgeOperation(a.services, &host, "import_batch", push.envelopes[i]);
  }
  EXPECT_EQ(a.sqlite("SELECT count(*) FROM asset_items"), "30\n");
}

// The code is random, so many draws are checked for length and for both ends of the range; the
// evenness of the spread is not tested.
TEST(LanSyncPairingCode, SixDigitsInRange) {
  for (int i = 0; i < 2000; ++i) {
    const std::string code = randomLanSyncPairingCode();
    ASSERT_EQ(code.size(), 6u);
    ASSERT_GE(std::stoi(code), 100000);
    ASSERT_LE(std::stoi(code), 999999);
  }
}

}  // namespace
}  // namespace obx::core::sync
