// Test fixture: a threshold vault as creation leaves it, in the in-memory metadata store, with a
// device share binding kept in memory. Tests only.
#pragma once

#include <map>

#include "core/keys/fake_services.h"
#include "core/keys/threshold.h"

namespace obx::core::keys::testing {

// Hands out shares from a map and logs what unlock asked of it, so tests can check whether the
// device share was reached at all.
class FakeDeviceShareBinding : public DeviceShareBinding {
 public:
  std::map<std::string, ThresholdShare> shares;
  std::vector<std::string> staleReports;
  int releases = 0;

  ThresholdShare releaseDeviceShare(const std::string& vaultId, const nlohmann::json&) override {
    // Counted before the lookup, so a release that fails for lack of a share counts too.
    ++releases;
    auto it = shares.find(vaultId);
    if (it == shares.end()) throw Error("No device share.");
    return it->second;
  }
  void staleReplicaDeviceReenrollRequired(const std::string& vaultId, std::int64_t, std::int64_t) override {
    staleReports.push_back(vaultId);
  }
};

// Keeps the password, raw key material and identity keys that went into the vault, so a test can
// compare them with what unlock returns.
struct ThresholdVault {
  std::string vaultId = "vault-threshold";
  std::string password = "correct horse";
  Bytes salt;
  Bytes material;
  // The third share of the split; it is in neither the metadata nor the binding.
  ThresholdShare recoveryShare;
  VaultKeyDidKeys didKeys;
};

// Creates the vault's sections: identity, threshold (counters 1, 1, 0), device.threshold, did and a
// version 2 integrity record.
inline ThresholdVault createThresholdVault(FakeKeyServices& fake, FakeDeviceShareBinding& binding,
                                           const std::string& displayName = "My vault") {
  ThresholdVault v;
  v.salt = generateSalt();
  v.material = Bytes(32);
  crypto::fillRandom(v.material);
  auto services = fake.services();
  // Placed straight into the store as the base record that the updates below extend.
  fake.meta.records[v.vaultId] = nlohmann::json{
      {"vaultId", v.vaultId}, {"displayName", displayName}, {"saltHex", bytesToHex(v.salt)}, {"createdAt", fake.now}};
  auto split = splitVaultKey(v.material);
  // These counters must equal the ones stored below, because unlock rebuilds the additional data
  // from the metadata.
  const ShareAadContext context{v.vaultId, 1, 1};
  const auto encrypted = encryptPasswordShare(v.password, v.salt, split.shares[0], context);
  // Unlock only requires the two device share fields to be non-empty; the share itself comes from
  // the binding's map.
  services.meta.updateVaultMeta(v.vaultId, nlohmann::json{{"thresholdK", 2},
                                                          {"thresholdN", 3},
                                                          {"thresholdPolynomialVersion", 1},
                                                          {"thresholdRotationEpoch", 1},
                                                          {"thresholdPasswordShareCiphertextB64", encrypted.ciphertextB64},
                                                          {"thresholdPasswordShareIvB64", encrypted.ivB64},
                                                          {"thresholdPasswordShareCipherFormat", 1},
                                                          {"deviceThresholdPolynomialVersion", 1},
                                                          {"deviceThresholdMethod", "software-local"},
                                                          {"deviceThresholdShareDevCiphertextB64", "c2hhcmU="},
                                                          {"deviceThresholdShareDevIvB64", "aXY="}});
  binding.shares[v.vaultId] = split.shares[1];
  v.recoveryShare = split.shares[2];
  v.didKeys = generateRandomVaultKeyDid();
  provisionThresholdVaultKeyDid(services, v.vaultId, importVaultKey(v.material), v.didKeys, 1);
  // Must come last and read the stored record, since the hashes cover the threshold fields and the
  // did fields written just before.
  services.meta.updateVaultMeta(
      v.vaultId, computeThresholdIntegrityMetaUpdate(fake.meta.records[v.vaultId], v.material, fake.now));
  return v;
}

}  // namespace obx::core::keys::testing
