// In-memory stand-ins for the metadata store, the event bus and the local vault index, for tests.
#pragma once

#include <map>
#include <vector>

#include "core/keys/services.h"
#include "core/util/error.h"

namespace obx::core::keys {

// Starts empty, and updateVaultMeta throws for an unknown id instead of adding it, so a test puts
// its vault into `records` before the code under test writes to it.
class FakeVaultMetaStore : public VaultMetaStore {
 public:
  std::map<std::string, nlohmann::json> records;
  int writes = 0;

  std::optional<nlohmann::json> getVaultMeta(const std::string& vaultId) override {
    auto it = records.find(vaultId);
    if (it == records.end()) return std::nullopt;
    return it->second;
  }
  void updateVaultMeta(const std::string& vaultId, const nlohmann::json& patch) override {
    auto it = records.find(vaultId);
    if (it == records.end()) throw Error("Vault metadata not found.");
    // Merges the top level only: null removes a field, and other values, nested objects included,
    // replace the old one whole. {"a":1,"b":2} patched with {"a":null,"b":3} becomes {"b":3}.
    for (auto field = patch.begin(); field != patch.end(); ++field) {
      if (field->is_null()) {
        it->second.erase(field.key());
      } else {
        it->second[field.key()] = *field;
      }
    }
    // Reached only once the record was found, so a call that throws for an unknown id is not
    // counted, while an empty patch is.
    ++writes;
  }
};

class FakeKeyEvents : public KeyEvents {
 public:
  std::vector<nlohmann::json> published;
  void vaultPasswordVerifierSet(const std::string& vaultId, const std::string& ciphertext,
                                const std::string& iv) override {
    published.push_back({{"type", "VaultPasswordVerifierSet"},
                         {"vaultId", vaultId},
                         {"verifierCiphertext", ciphertext},
                         {"verifierIv", iv}});
  }
  void vaultKeyDidMaterialUpdated(const nlohmann::json& payload) override {
    auto event = payload;
    // Set after the copy, so it wins over a `type` already in the payload.
    event["type"] = "VaultKeyDidMaterialUpdated";
    published.push_back(event);
  }
};

class FakeLocalVaultIndex : public LocalVaultIndex {
 public:
  std::map<std::string, std::string> keyDids;
  std::optional<std::string> keyDid(const std::string& vaultId) override {
    auto it = keyDids.find(vaultId);
    if (it == keyDids.end()) return std::nullopt;
    return it->second;
  }
  void setLocalVaultIndexKeyDid(const std::string& vaultId, const std::string& keyDid) override {
    keyDids[vaultId] = keyDid;
  }
};

struct FakeKeyServices {
  FakeVaultMetaStore meta;
  FakeKeyEvents events;
  FakeLocalVaultIndex index;
  std::int64_t now = 1700000000000;
  KeyServices services() {
    // The clock reads `now` through `this` at each call: a test can move time by assigning `now`,
    // and this struct must outlive the returned services.
    return KeyServices{meta, events, index, [this] { return now; }};
  }
};

}  // namespace obx::core::keys
