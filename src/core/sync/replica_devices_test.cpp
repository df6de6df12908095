/*
 * Runs the device registry against vault databases of the TwoDevices fixture and checks rows as
 * the sqlite helper prints them. A Registry wraps one Device with an activity log, a translator
 * and a sync counter, and hands them to the functions under test as one services object. The usual
 * path is to give the vault threshold metadata, register, move the device's `now` by hand and
 * compare the printed rows exactly. Later tests send rows between two devices through replica
 * batches, and compare label dates with Node's Intl output.
 */
#include "core/sync/replica_devices.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "core/events/activity_log.h"
#include "core/i18n/date_format.h"
#include "core/i18n/translator.h"
#include "core/sync/replica_sync_test_support.h"
#include "core/util/error.h"

namespace obx::core::sync {
namespace {

using nlohmann::json;
using testing_support::Device;
using testing_support::TwoDevices;

// A device of a threshold vault that holds its device share: the fields registering reads.
void makeThresholdWithShare(Device& d, std::int64_t polynomialVersion = 2, bool share = true) {
  // The password share and the polynomial version make this a threshold vault. Without the block
  // below, the vault is one whose split exists but whose device share is missing here, which
  // registering must leave alone.
  json patch = {{"thresholdPasswordShareCiphertextB64", "cHc="},
                {"thresholdPasswordShareIvB64", "aXY="},
                {"thresholdPolynomialVersion", polynomialVersion}};
  if (share) {
    patch["deviceThresholdShareDevCiphertextB64"] = "ZGV2";
    patch["deviceThresholdShareDevIvB64"] = "aXY=";
    patch["deviceThresholdPolynomialVersion"] = polynomialVersion;
    patch["deviceThresholdMethod"] = "software-local";
  }
  d.meta.updateVaultMeta(d.vaultId, patch);
}

// Must outlive every use of the wrapped device's services, since the constructor stores a pointer
// to the member `log` in them. `services` refers to `device.services` rather than copying it, so
// the activity pointer set in the constructor body is seen through it too.
struct Registry {
  explicit Registry(Device& d) : device(d) {
    device.services.activity = &log;
  }
  Device& device;
  std::optional<std::string> active;
  // Opens the database of whichever vault id it is asked for through the device's own client, so
  // logged events land in the database that `activity` counts.
  events::SecurityActivityLog log{[this](const std::string& id) { return device.data.client.openVaultDb(id); },
                                  [this] { return active; }, device.writer};
  i18n::Translator translator;
  int syncs = 0;
  // The zone is fixed to UTC so the date in a default label does not depend on the machine that
  // runs the tests.
  ReplicaDeviceServices services{device.services, translator, kReplicaPlatformHostDesktop, "UTC",
                                 [this](const std::string&) { ++syncs; }};

  // Dereferences the metadata without a check, so the vault must have some. The result is empty
  // until a sync device id has been stored.
  std::string thisId() { return device.meta.getVaultMeta(device.vaultId)->value("syncDeviceId", ""); }
  std::string activity(const std::string& kind) {
    return device.sqlite("SELECT count(*) FROM vault_security_activity_log WHERE event_type = '" + kind + "';");
  }
  // One line per row with fields joined by "|", ordered by device id so two databases can be
  // compared as text. NULL times print as "-", which keeps an unset time apart from a stored zero.
  std::string rows() {
    return device.sqlite(
        "SELECT label, platform, enrolled_at, IFNULL(last_seen_at, '-'), polynomial_version_at_enroll, "
        "IFNULL(revoked_at, '-'), updated_at FROM replica_device_registry ORDER BY device_replica_id;");
  }
};

// A row of some other device: platform "web" and enrolled at 100. With no `lastSeenAt`, the list
// has just that enrolment time to sort it by.
codec::ReplicaDevice other(const std::string& id, std::int64_t updatedAt, std::int64_t version = 2,
                           std::optional<std::int64_t> revokedAt = std::nullopt,
                           std::optional<std::int64_t> lastSeenAt = std::nullopt) {
  return {id, "Other " + id, "web", "software-local", 100, lastSeenAt, version, revokedAt, updatedAt};
}

// Registering, in the cases that differ only in what the vault's metadata holds.
TEST_F(TwoDevices, RegisteringOnlyQualifyingVaults) {
  struct Case {
    const char* name;
    std::function<void(Device&)> setUp;
    const char* rows;
  };
  const std::vector<Case> cases = {
      {"not a threshold vault", [](Device&) {}, ""},
      {"threshold vault without this device's share", [](Device& d) { makeThresholdWithShare(d, 2, false); }, ""},
      {"threshold vault with the share", [](Device& d) { makeThresholdWithShare(d, 2); },
       "Desktop device (Nov 14, 2023)|host-desktop|1700000000000|1700000000000|2|-|1700000000000\n"},
  };
  // A new Device and Registry per case keep rows and metadata of one case out of the next. The
  // activity count must agree with the rows: no row stored, no registration logged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device d{identity, vaultId};
    Registry r{d};
    c.setUp(d);
    registerLocalReplicaDevice(r.services, vaultId);
    EXPECT_EQ(r.rows(), c.rows);
    EXPECT_EQ(r.activity("replica_device_registered"), std::string(c.rows).empty() ? "0\n" : "1\n");
  }
}

TEST_F(TwoDevices, ReRegisteringKeepsLabelEnrolmentAndRevocation) {
  makeThresholdWithShare(a, 2);
  Registry r{a};
  registerLocalReplicaDevice(r.services, vaultId);
  const std::string id = r.thisId();
  // Another device renamed and revoked this one; the rows came in by sync.
  auto s = a.session();
  // Writes straight to the repository to imitate a row received by sync, with label, revocation
  // and `updatedAt` all set 500 ms after enrolment.
  auto row = *replicaDeviceRegistryRepo.get(s, id);
  row.label = "Work laptop";
  row.revokedAt = 1700000000500;
  row.updatedAt = 1700000000500;
  replicaDeviceRegistryRepo.upsert(s, row);
  a.now += 10'000;
  makeThresholdWithShare(a, 3);
  registerLocalReplicaDevice(r.services, vaultId);
  // The label, the enrolment time and the revocation survive. Last seen and `updatedAt` move to
  // 1700000000000 + 10000, and the version follows the metadata from 2 to 3.
  EXPECT_EQ(r.rows(), "Work laptop|host-desktop|1700000000000|1700000010000|3|1700000000500|1700000010000\n");
  EXPECT_EQ(r.activity("replica_device_registered"), "1\n");  // a refresh is no new registration
  // The backfill of an unlock leaves an existing row alone; the touch moves last seen.
  a.now += 5;
  runReplicaDeviceUnlockStep(r.services, vaultId);
  // Five more milliseconds show in last seen and `updatedAt` alone, so the unlock step did not
  // renew anything else.
  EXPECT_EQ(r.rows(), "Work laptop|host-desktop|1700000000000|1700000010005|3|1700000000500|1700000010005\n");
}

TEST_F(TwoDevices, RotationRenewsVersionAndClearsRevocation) {
  makeThresholdWithShare(a, 2);
  Registry r{a};
  // Without a sync device id nothing happens.
  updateLocalReplicaAfterRotation(r.services, vaultId, 3);
  EXPECT_EQ(r.rows(), "");
  registerLocalReplicaDevice(r.services, vaultId);
  replicaDeviceRegistryRepo.revoke(a.session(), r.thisId(), 1700000000001);
  a.now += 50;
  updateLocalReplicaAfterRotation(r.services, vaultId, 3);
  // Unlike registering again, a rotation drops the revocation: it was set at 1700000000001 and now
  // prints "-". Last seen and `updatedAt` take the new time, 50 ms on.
  EXPECT_EQ(r.rows(), "Desktop device (Nov 14, 2023)|host-desktop|1700000000000|1700000000050|3|-|1700000000050\n");
  // A row lost meanwhile is registered again.
  a.sqlite("DELETE FROM replica_device_registry;");
  updateLocalReplicaAfterRotation(r.services, vaultId, 3);
  EXPECT_NE(r.rows(), "");
}

TEST_F(TwoDevices, RenameLabelRules) {
  makeThresholdWithShare(a, 2);
  Registry r{a};
  replicaDeviceRegistryRepo.upsert(a.session(), other("dev-b", 10));
  struct Case {
    std::string label;
    std::string deviceId;
    std::string error;  // empty: accepted
    std::string stored;
  };
  const std::string sixtyFour(64, 'x');
  // The cases run in order on one row, so the label accepted first is what the refused ones must
  // leave in place. Spaces around a label do not count towards the limit: 68 characters with two
  // blanks on either side are stored as 64.
  const std::vector<Case> cases = {
      {"  " + sixtyFour + "  ", "dev-b", "", sixtyFour},
      {sixtyFour + "y", "dev-b", "Device name must be at most 64 characters.", sixtyFour},
      // 64 UTF-16 units in 32 characters outside the basic plane
      {[] { std::string t; for (int i = 0; i < 32; ++i) t += "\xF0\x9F\x94\x91"; return t; }(), "dev-b", "", ""},
      {"   ", "dev-b", "Enter a device name.", ""},
      {"Phone", "dev-missing", "Device not found.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string before = r.rows();
    try {
      const auto row = renameReplicaDevice(r.services, vaultId, c.deviceId, c.label);
      EXPECT_TRUE(c.error.empty());
      if (!c.stored.empty()) EXPECT_EQ(row.label, c.stored);
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.error);
      EXPECT_EQ(r.rows(), before);  // nothing written
    }
  }
  // Two of the five cases are accepted, the padded 64-character label and the one of 32 wide
  // characters. Refused renames log nothing.
  EXPECT_EQ(r.activity("replica_device_renamed"), "2\n");
}

TEST_F(TwoDevices, RevokeOnceAndNeverThisDevice) {
  makeThresholdWithShare(a, 2);
  Registry r{a};
  registerLocalReplicaDevice(r.services, vaultId);
  replicaDeviceRegistryRepo.upsert(a.session(), other("dev-b", 10));
  a.now += 7;
  const auto first = revokeReplicaDevice(r.services, vaultId, "dev-b");
  EXPECT_EQ(first.revokedAt, a.now);
  a.now += 7;
  const auto second = revokeReplicaDevice(r.services, vaultId, "dev-b");
  // The clock moved 7 ms between the calls, so an equal row proves the second revoke kept the
  // first `revokedAt` and `updatedAt` instead of stamping new ones.
  EXPECT_EQ(second, first);
  EXPECT_EQ(r.activity("replica_device_revoked"), "1\n");
  // The inner try checks the message and rethrows, because EXPECT_THROW sees the type of an
  // exception but not its text.
  EXPECT_THROW(
      {
        try {
          revokeReplicaDevice(r.services, vaultId, r.thisId());
        } catch (const Error& e) {
          EXPECT_STREQ(e.what(), "You cannot revoke the device you are using.");
          throw;
        }
      },
      Error);
  EXPECT_THROW(revokeReplicaDevice(r.services, vaultId, "dev-zzz"), Error);
  // Without the writer role nothing is changed from here.
  a.writer.release(vaultId);
  EXPECT_THROW(renameReplicaDevice(r.services, vaultId, "dev-b", "X"), Error);
}

TEST(ReplicaDeviceStatusTest, StatusTable) {
  struct Case {
    const char* name;
    codec::ReplicaDevice device;
    std::int64_t current;
    const char* status;
  };
  // The arguments after the id are `updatedAt`, version and `revokedAt`. Together the cases fix
  // the order of the checks: this device wins over revoked, revoked over stale, and a version
  // above the current one still counts as active.
  const std::vector<Case> cases = {
      {"this device, even revoked and stale", other("me", 1, 1, 5), 3, "thisDevice"},
      {"revoked beats stale", other("x", 1, 2, 5), 3, "revoked"},
      {"enrolled at 2, vault at 3", other("x", 1, 2), 3, "stale"},
      {"current version", other("x", 1, 3), 3, "active"},
      {"newer than known", other("x", 1, 4), 3, "active"},
  };
  for (const auto& c : cases) EXPECT_EQ(replicaDeviceStatus(c.device, "me", c.current), c.status) << c.name;
}

TEST_F(TwoDevices, ListThisDeviceFirstThenNewestSeen) {
  Registry r{a};
  replicaDeviceRegistryRepo.upsert(a.session(), other("dev-old", 10, 2, std::nullopt, 50));
  EXPECT_TRUE(listReplicaDevicesForUi(r.services, vaultId).empty());  // no threshold split: empty
  makeThresholdWithShare(a, 3);
  registerLocalReplicaDevice(r.services, vaultId);
  replicaDeviceRegistryRepo.upsert(a.session(), other("dev-new", 5, 3, std::nullopt, 90));
  // Never seen, so its enrolment time 100 is used. That puts it before "dev-new", seen at 90, and
  // "dev-old", seen at 50.
  replicaDeviceRegistryRepo.upsert(a.session(), other("dev-enrolled", 5, 3));  // enrolled at 100
  std::vector<std::string> order;
  // This device's id is generated, so it is shown as "this". The others keep their "dev-" ids and
  // can be compared literally.
  for (const auto& d : listReplicaDevicesForUi(r.services, vaultId))
    order.push_back(d.device.deviceReplicaId.substr(0, 4) == "dev-" ? d.device.deviceReplicaId + ":" + d.status
                                                                    : "this:" + d.status);
  EXPECT_EQ(order, (std::vector<std::string>{"this:thisDevice", "dev-enrolled:active", "dev-new:active", "dev-old:stale"}));
}

// Rows travel in batches and merge by updatedAt; both devices end up with both rows.
TEST_F(TwoDevices, RegistryRowsTravelAndMergeByUpdatedAt) {
  makeThresholdWithShare(a, 2);
  makeThresholdWithShare(b, 2);
  // A fixed id for the second device, set before registering, keeps its row apart from the first
  // device's. Equal ids would merge into one row and the size check below would fail.
  b.meta.updateVaultMeta(vaultId, {{"syncDeviceId", "00000000-0000-4000-8000-00000000000b"}});
  Registry ra{a}, rb{b};
  registerLocalReplicaDevice(ra.services, vaultId);
  b.now += 1000;
  registerLocalReplicaDevice(rb.services, vaultId);
  const auto fromA = buildReplicaBatch(a.services, vaultId);
  ASSERT_EQ(fromA.replicaDevices.size(), 1u);
  mergeReplicaBatch(b.services, vaultId, fromA);
  // By now the second device holds both rows, so its batch also returns the first device's own
  // row, which is equally old and changes nothing.
  mergeReplicaBatch(a.services, vaultId, buildReplicaBatch(b.services, vaultId));
  EXPECT_EQ(ra.rows(), rb.rows());
  EXPECT_EQ(listReplicaDevicesForUi(ra.services, vaultId).size(), 2u);

  // An older or equally old copy changes nothing; a newer one is stored as received.
  auto stale = fromA.replicaDevices[0];
  stale.label = "Older";
  // Ordered by rising time on purpose: the first two copies must be ignored, and the last, one
  // millisecond newer than the stored row, replaces the label.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {stale.updatedAt - 1, "Desktop device (Nov 14, 2023)"},
      {stale.updatedAt, "Desktop device (Nov 14, 2023)"},
      {stale.updatedAt + 1, "Older"}};
  for (const auto& [at, label] : cases) {
    codec::ReplicaBatch batch;
    batch.replicaDevices = {stale};
    batch.replicaDevices[0].updatedAt = at;
    mergeReplicaBatch(b.services, vaultId, batch);
    EXPECT_EQ(replicaDeviceRegistryRepo.get(b.session(), stale.deviceReplicaId)->label, label) << at;
  }
  // A delta carries only rows changed after its start.
  EXPECT_TRUE(buildReplicaBatch(a.services, vaultId, {std::nullopt, a.now + 5000}).replicaDevices.empty());
}

// Needs `node` on the path. Error output is joined to the result and a failing exit status gives
// "node failed: ...", so a missing or broken Node shows up in the comparison instead of passing as
// an empty date.
std::string nodeDate(const std::string& locale, std::int64_t ms) {
  const std::string command = "node -e 'process.stdout.write(new Intl.DateTimeFormat(process.argv[1], "
                              "{month: \"short\", day: \"numeric\", year: \"numeric\", timeZone: \"UTC\"})"
                              ".format(new Date(Number(process.argv[2]))))' " +
                              locale + " " + std::to_string(ms) + " 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    if (::pclose(pipe) != 0) return "node failed: " + out;
  }
  return out;
}

// The label's date in every language of the program equals the web platform's.
TEST(DefaultReplicaDeviceLabelTest, DatesMatchNodeIntl) {
  // The second time is midnight UTC on 5 March 2024 and the third is the last second of 1999, so a
  // date worked out in another zone would differ in day or even year.
  const std::vector<std::int64_t> times = {1700000000000, 1709596800000, 946684799000};
  for (const char* locale : {"en", "de", "fr", "es", "ja", "ko", "zh-TW", "zh-CN"}) {
    for (const auto ms : times) {
      EXPECT_EQ(i18n::formatShortDate(locale, ms, "UTC"), nodeDate(locale, ms)) << locale << " " << ms;
    }
  }
  i18n::Translator translator;
  ASSERT_TRUE(translator.setUiLocale("de"));
  const auto identity = keys::generateRandomVaultKeyDid();
  Device d{identity, "v"};
  ReplicaDeviceServices services{d.services, translator, kReplicaPlatformHostDesktop, "UTC", {}};
  EXPECT_EQ(buildDefaultReplicaDeviceLabel(services, "host-desktop", 1700000000000),
            "Desktop-Gerät (" + nodeDate("de", 1700000000000) + ")");
}

TEST(FindLocalVaultByKeyDidTest, NormalisedAndOnlyWhenPresent) {
  const auto ids = keys::generateRandomVaultKeyDid();
  const std::string vaultId = vaults::deriveVaultIdFromKeyDid(ids.keyDid);
  // Stands in for the lookup on this device: exactly one derived vault id is present, so a match
  // also proves that the id was derived from the trimmed Key DID.
  const auto present = [&](const std::string& id) { return id == vaultId; };
  EXPECT_EQ(findLocalVaultIdByKeyDid("  " + ids.keyDid + "\n", present), vaultId);
  EXPECT_EQ(findLocalVaultIdByKeyDid(ids.keyDid, [](const std::string&) { return false; }), std::nullopt);
  EXPECT_EQ(findLocalVaultIdByKeyDid("did:web:example.org", present), std::nullopt);
  EXPECT_EQ(findLocalVaultIdByKeyDid("did:key:z", present), std::nullopt);
}

}  // namespace
}  // namespace obx::core::sync
