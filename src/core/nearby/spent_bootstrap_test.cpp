/*
 * Exercises the claim logic against an in-memory store and the file store against a temporary
 * directory. Time is passed in as fixed numbers, with the expiry 300 s after the base time, so a
 * record becomes purgeable only after 420 s and the claims made a few milliseconds apart stay
 * live. Distinct bootstraps come from wireNumber, which varies the session id alone.
 */
#include "core/nearby/spent_bootstrap.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/nearby/bootstrap.h"
#include "core/util/error.h"
#include "platform/fs/temp_dir_for_tests.h"

namespace obx::core::nearby {
namespace {

constexpr std::int64_t kSpentNowMs = 1'760'000'000'000;
constexpr std::uint32_t kSpentExpiresAtSec = 1'760'000'300;

// A distinct canonical wire per number.
Bytes wireNumber(std::uint32_t n) {
  PxpBootstrapFields fields;
  Bytes sid(12, 7);
  // Two bytes of n are needed: 0 gives the bytes 0, 0 and 256 gives 0, 1. With the low byte alone
  // both would share a marker and the test of the 256-record cap would see a repeat claim.
  sid[0] = static_cast<std::uint8_t>(n);
  sid[1] = static_cast<std::uint8_t>(n >> 8);
  fields.sid = sid;
  fields.initiatorPublicKey = Bytes(32, 3);
  fields.expiresAtSec = kSpentExpiresAtSec;
  fields.audioProfile = 1;
  fields.phyRev = 2;
  fields.bootstrapAuthenticator = Bytes(16, 9);
  // The round trip through the QR text yields the wire bytes as the parser reports them, which is
  // the form the claim hashes.
  return parsePxpBootstrapQr(buildPxpBootstrapQr(fields), kSpentNowMs).wireBytes;
}

// Stands in for a device without files or locks. The list is replaced only after the callback has
// returned, so a throwing callback leaves it as it was.
class MemoryStorage : public SpentBootstrapStorage {
 public:
  nlohmann::json records = nlohmann::json::array();
  void transact(const std::function<nlohmann::json(const nlohmann::json&)>& update) override {
    records = update(records);
  }
};

// Gives the text of the storage error that body throws, or an empty string when it throws nothing,
// which then fails the comparison with an expected text. Exceptions of other types pass through
// and fail the test.
std::string storageFailureOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const core::Error& error) {
    EXPECT_EQ(error.code(), kSpentStorageErrorCode);
    return error.what();
  }
  return "";
}

TEST(SpentBootstrap, MarkerHidesTheBootstrap) {
  const Bytes wire = wireNumber(1);
  const std::string marker = spentBootstrapMarker(wire);
  EXPECT_EQ(marker.size(), 43u);
  EXPECT_EQ(marker, spentBootstrapMarker(wire));
  EXPECT_NE(marker, spentBootstrapMarker(wireNumber(2)));
}

TEST(SpentBootstrap, ClaimsOncePerDevice) {
  MemoryStorage device;
  MemoryStorage otherDevice;
  const Bytes wire = wireNumber(1);
  EXPECT_TRUE(claimPxpBootstrapSpent(wire, kSpentExpiresAtSec, &device, kSpentNowMs));
  EXPECT_FALSE(claimPxpBootstrapSpent(wire, kSpentExpiresAtSec, &device, kSpentNowMs + 1));
  EXPECT_TRUE(claimPxpBootstrapSpent(wire, kSpentExpiresAtSec, &otherDevice, kSpentNowMs + 2));
  ASSERT_EQ(device.records.size(), 1u);
  EXPECT_EQ(device.records[0]["purgeAt"], std::int64_t{kSpentExpiresAtSec} * 1000 + 120'000);
  // The refused second claim at +1 ms did not refresh the time of the first.
  EXPECT_EQ(device.records[0]["claimedAt"], kSpentNowMs);
}

TEST(SpentBootstrap, KeepsTheNewest256) {
  MemoryStorage device;
  // Each number n is claimed at base time plus n, so age order equals number order and number 0 is
  // the first to go.
  ASSERT_TRUE(claimPxpBootstrapSpent(wireNumber(0), kSpentExpiresAtSec, &device, kSpentNowMs));
  for (std::uint32_t n = 1; n <= 255; ++n)
    ASSERT_TRUE(claimPxpBootstrapSpent(wireNumber(n), kSpentExpiresAtSec, &device, kSpentNowMs + n));
  // 256 kept: the first is still known.
  EXPECT_FALSE(claimPxpBootstrapSpent(wireNumber(0), kSpentExpiresAtSec, &device, kSpentNowMs + 300));
  // This makes 257 records and the trim drops number 0. Its refused claim at +300 left its
  // claimedAt at the base time, so it is still the oldest.
  ASSERT_TRUE(claimPxpBootstrapSpent(wireNumber(256), kSpentExpiresAtSec, &device, kSpentNowMs + 301));
  EXPECT_EQ(device.records.size(), 256u);
  // The 257th newer claim pushed the oldest out.
  EXPECT_TRUE(claimPxpBootstrapSpent(wireNumber(0), kSpentExpiresAtSec, &device, kSpentNowMs + 302));
}

TEST(SpentBootstrap, PurgesExpiredAndMalformedRecords) {
  const std::string marker(43, 'A');
  const nlohmann::json stored = nlohmann::json::array({
      {{"marker", marker}, {"purgeAt", kSpentNowMs - 1}, {"claimedAt", 1}},                // purged
      {{"marker", std::string(42, 'A')}, {"purgeAt", kSpentNowMs + 5}, {"claimedAt", 2}},  // short marker
      {{"marker", std::string(42, 'A') + "="}, {"purgeAt", kSpentNowMs + 5}, {"claimedAt", 2}},
      {{"marker", marker}, {"purgeAt", "soon"}, {"claimedAt", 3}},
      {{"marker", marker}, {"purgeAt", kSpentNowMs}, {"claimedAt", 9}},  // due exactly now: kept
      {{"marker", std::string(43, 'b')}, {"purgeAt", kSpentNowMs + 5}, {"claimedAt", 4}},
      "not a record",
  });
  // Two of the seven entries survive, and they come back in claimedAt order, 4 before 9, although
  // they were stored the other way round.
  const nlohmann::json kept = keptSpentRecords(stored, kSpentNowMs);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]["claimedAt"], 4);
  EXPECT_EQ(kept[1]["claimedAt"], 9);
  // A stored value that is not an array counts as an empty list.
  EXPECT_TRUE(keptSpentRecords(nlohmann::json::object(), kSpentNowMs).empty());
}

TEST(SpentBootstrap, NoStorageIsRefused) {
  EXPECT_EQ(storageFailureOf([] { claimPxpBootstrapSpent(wireNumber(1), kSpentExpiresAtSec, nullptr, kSpentNowMs); }),
            "Device-local spent-bootstrap storage is unavailable.");
}

TEST(SpentBootstrapFile, ClaimsSurviveAReopenAndBadFilesAreKept) {
  platform::testing_support::TempDir dir;
  // Neither obx nor device exists yet, so the first claim also proves that transact creates the
  // missing directories.
  const auto file = dir.path() / "obx" / "device" / "pxp-spent-bootstrap.json";
  {
    SpentBootstrapFile storage(file);
    EXPECT_TRUE(claimPxpBootstrapSpent(wireNumber(1), kSpentExpiresAtSec, &storage, kSpentNowMs));
  }
  SpentBootstrapFile reopened(file);
  EXPECT_FALSE(claimPxpBootstrapSpent(wireNumber(1), kSpentExpiresAtSec, &reopened, kSpentNowMs + 1));
  EXPECT_TRUE(claimPxpBootstrapSpent(wireNumber(2), kSpentExpiresAtSec, &reopened, kSpentNowMs + 2));

  // A cut-off JSON text must be refused and left byte for byte in place, since replacing it would
  // forget the claims it held.
  std::ofstream(file, std::ios::trunc) << "[1, 2";
  EXPECT_EQ(
      storageFailureOf([&] { claimPxpBootstrapSpent(wireNumber(3), kSpentExpiresAtSec, &reopened, kSpentNowMs); }),
      "Failed to read spent-bootstrap storage.");
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[1, 2");

  // The unreadable file is detected before the callback runs, so the read error appears and not
  // the aborted one.
  EXPECT_EQ(
      storageFailureOf([&] {
        reopened.transact([](const nlohmann::json&) -> nlohmann::json { throw std::runtime_error("x"); });
      }),
      "Failed to read spent-bootstrap storage.");
  // Without the file the read step succeeds with an empty list, the callback runs, and its
  // exception ends the transaction before a file is written.
  std::filesystem::remove(file);
  EXPECT_EQ(
      storageFailureOf([&] {
        reopened.transact([](const nlohmann::json&) -> nlohmann::json { throw std::runtime_error("x"); });
      }),
      "Spent-bootstrap transaction was aborted.");
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace obx::core::nearby
