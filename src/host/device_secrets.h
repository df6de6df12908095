// Silent device secrets: small per-device secrets of the web application kept in the desktop's
// credential store (the Secret Service, through libsecret), never in the program's own files.
//
// A secret is addressed by (kind, vault id): the store entry's attributes are
//   service = "<application identifier>.silent-device-secret", account = "<kind>:<vault id>".
// Because the store is not listed by the program, "<data dir>/obx/device/silent-secret-index.json"
// names the pairs stored so far (a compact JSON array of {"kind","vault_id"}, first-stored order, one
// entry per pair); delete-all walks it. The index is replaced atomically; failing to write it never
// fails a command, and an unreadable or malformed index reads as empty.
//
// Command answers: get {"secretB64": text or null}; set, delete, deleteAll {"ok": true}. Store
// failures answer the store's text ("Platform secure storage failure: ..." or "Couldn't access
// platform secure storage: ..."); there is no file fallback. Secret values are never logged.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/util/bytes.h"
#include "core/util/result.h"

namespace obx::host {

inline constexpr const char* kInvalidSilentSecretPayload = "Invalid silent secret payload.";
inline constexpr const char* kSilentSecretIndexFile = "silent-secret-index.json";

// A credential store keyed by (service, account). Secrets are opaque bytes.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // nullopt when no entry exists.
  virtual Result<std::optional<Bytes>> read(const std::string& service, const std::string& account) = 0;
  // Replaces any earlier secret of the entry.
  virtual Result<void> write(const std::string& service, const std::string& account, ByteView secret) = 0;
  // False when no entry existed.
  virtual Result<bool> remove(const std::string& service, const std::string& account) = 0;
};

// The Secret Service of the user's session (gnome-keyring and the like).
std::shared_ptr<SecretStore> secretServiceStore();

struct SilentSecretIndexEntry {
  std::string kind;
  std::string vaultId;
  bool operator==(const SilentSecretIndexEntry&) const = default;
};

std::vector<SilentSecretIndexEntry> parseSilentSecretIndex(std::string_view text);
std::string serializeSilentSecretIndex(const std::vector<SilentSecretIndexEntry>& entries);

// Standard Base64 with canonical padding (length a multiple of four, zero trailing bits); the error is
// the decoder's reason.
Result<Bytes> decodeCanonicalBase64(std::string_view text);

// The four operations for one application identifier and data directory.
class DeviceSecrets {
 public:
  DeviceSecrets(SecretStore& store, std::string identifier, std::filesystem::path dataDir);

  std::string serviceName() const { return identifier_ + ".silent-device-secret"; }
  std::filesystem::path indexPath() const { return dataDir_ / "obx" / "device" / kSilentSecretIndexFile; }

  Result<nlohmann::json> get(const std::string& kind, const std::string& vaultId);
  Result<nlohmann::json> set(const std::string& kind, const std::string& vaultId, std::string_view secretB64);
  Result<nlohmann::json> remove(const std::string& kind, const std::string& vaultId);
  Result<nlohmann::json> removeAll();

 private:
  std::vector<SilentSecretIndexEntry> readIndex() const;
  Result<void> writeIndex(const std::vector<SilentSecretIndexEntry>& entries) const;

  SecretStore& store_;
  std::string identifier_;
  std::filesystem::path dataDir_;
};

}  // namespace obx::host
