// In-memory stand-ins for the silent-secret store, the platform authenticator and the vault session,
// for tests.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/util/error.h"
#include "core/util/error_codes.h"
#include "core/vaults/unlock_ports.h"

namespace obx::core::vaults::testing_support {

// Keeps secrets in a public map, so a test can seed, replace or inspect entries directly, without
// passing through the injected failures.
class InMemorySilentSecrets : public SilentSecretStore {
 public:
  std::map<std::pair<std::string, std::string>, Bytes> secrets;
  // Thrown (once) by the next set, when given.
  std::optional<Error> failNextSet;
  // When not empty, every call fails with this text (no credential store answers).
  std::string unavailable;
  // Called before the map is cleared, so the hook still sees the secrets.
  std::function<void()> onRemoveAll;
  // Called only for an entry that exists and before it is erased; removing an unknown key stays
  // silent.
  std::function<void(const std::string& kind, const std::string& vaultId)> onRemove;

  // Tells two situations apart: an unknown key gives an empty optional, an unavailable store
  // throws.
  std::optional<crypto::SecretBytes> get(const std::string& kind, const std::string& vaultId) override {
    if (!unavailable.empty()) throw Error(codes::kSecureStorageUnavailable, unavailable);
    auto it = secrets.find({kind, vaultId});
    if (it == secrets.end()) return std::nullopt;
    return crypto::SecretBytes(it->second);
  }
  void set(const std::string& kind, const std::string& vaultId, ByteView secret) override {
    if (!unavailable.empty()) throw Error(codes::kSecureStorageUnavailable, unavailable);
    // Checked after `unavailable`, so a failure set up here is not used up while the store is
    // unavailable.
    if (failNextSet) {
      // Copied out first, because `reset` destroys the stored error. Clearing it before the throw
      // is what lets a retry succeed.
      const Error failure = *failNextSet;
      failNextSet.reset();
      throw failure;
    }
    secrets[{kind, vaultId}] = Bytes(secret.begin(), secret.end());
  }
  void remove(const std::string& kind, const std::string& vaultId) override {
    if (!unavailable.empty()) throw Error(codes::kSecureStorageUnavailable, unavailable);
    if (onRemove && secrets.count({kind, vaultId}) != 0) onRemove(kind, vaultId);
    secrets.erase({kind, vaultId});
  }
  void removeAll() override {
    if (onRemoveAll) onRemoveAll();
    secrets.clear();
  }
  // For assertions: returns null for an unknown key, otherwise a pointer into the map that is
  // valid until that entry is removed.
  const Bytes* find(const std::string& kind, const std::string& vaultId) const {
    auto it = secrets.find({kind, vaultId});
    return it == secrets.end() ? nullptr : &it->second;
  }
};

// A PRF whose output is a fixed 32-byte value per credential; `outputSeed` stands for the
// authenticator's own key (change it to play a different authenticator).
class FixedPrfAuthenticator : public PrfAuthenticator {
 public:
  bool supported = true;
  std::uint8_t outputSeed = 0x5a;
  // Counts successful requests, including those that reuse an existing credential.
  int created = 0;

  bool isWebauthnPrfSupported() override { return supported; }
  PrfCredential createOrReuseCredential(const std::string& vaultId, const std::string&,
                                        const std::optional<std::string>& existing) override {
    if (!supported) throw Error(codes::kPrfUnsupported, kPrfUnsupported);
    ++created;
    PrfCredential credential{existing.value_or("cred-" + vaultId), "c2FsdA==", {}};
    // Uses the same function as later unlocks, so the output seen when enabling matches the one
    // seen when opening.
    credential.prfOutput = getPrfOutput(credential.credentialIdB64url, credential.prfSaltB64);
    return credential;
  }
  crypto::SecretBytes getPrfOutput(const std::string& credentialId, const std::string&) override {
    if (!supported) throw Error(codes::kBiometricUnsupported, kBiometricUnsupported);
    Bytes out(32, outputSeed);
    // Mixes the id into the seed, wrapping after 32 characters. With seed 0x5a and an id starting
    // with "c" (0x63), byte 0 becomes 0x39. The salt plays no part.
    for (std::size_t i = 0; i < credentialId.size(); ++i) out[i % 32] ^= static_cast<std::uint8_t>(credentialId[i]);
    return crypto::SecretBytes(out);
  }
};

// Records each unlock and lock, so tests can check what reached the session and in which order.
class RecordingVaultSession : public VaultSessionPort {
 public:
  struct Unlock {
    std::string vaultId;
    std::string displayName;
    Bytes material;
    std::string keyDid;
    std::string method;
  };
  std::optional<std::string> active;
  std::vector<Unlock> unlocks;
  std::vector<std::string> locks;
  std::string answer = "ok";
  std::function<void()> onLock;

  std::optional<std::string> getActiveVaultId() override { return active; }
  std::string unlockWithoutPassword(UnlockedVault vault, std::string_view method) override {
    const ByteView material = vault.vaultKeyMaterial.view();
    // Recorded whatever the answer is, so refused unlocks appear in the list too; only "ok" makes
    // the vault active.
    unlocks.push_back({vault.vaultId, vault.displayName, Bytes(material.begin(), material.end()),
                       vault.didKeys.keyDid, std::string(method)});
    if (answer == "ok") active = vault.vaultId;
    return answer;
  }
  void lockVault(std::string_view reason) override {
    // The hook runs first, while the vault is still active and the reason is not yet recorded.
    if (onLock) onLock();
    locks.emplace_back(reason);
    active.reset();
  }
};

}  // namespace obx::core::vaults::testing_support
