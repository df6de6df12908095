// The duress PIN: a second code of a password vault that, typed at the unlock screen in place of the
// master password, opens a separate decoy vault (an ordinary password vault of this device whose
// master password is the PIN), or, without a decoy, leaves everything locked as if the vault were
// empty. The real vault keeps no trace of such an unlock.
//
// The real vault holds only a verifier of the PIN (a fixed label of our own, distinct from the
// master-password verifier's, sealed under the key derived from the PIN and the REAL vault's salt)
// and the decoy's id, in its device-local "prefs.duress" section.
//
// The settings operations prove the master password without writing anything: a threshold vault by
// its verifier, an older password vault through its own unlock path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/events/writer.h"
#include "core/keys/services.h"
#include "core/keys/vault_did.h"
#include "core/util/error.h"
#include "core/vaults/local_vault_index.h"

namespace obx::core::session {

inline constexpr const char* kDuressVerifierPlaintext = "OBX duress verifier v1 ok";
inline constexpr const char* kDefaultDecoyVaultName = "Personal notes";
inline constexpr std::size_t kDuressPinMinLength = 6;
inline constexpr const char* kDuressPinNotEnabled = "Duress PIN is not enabled.";
inline constexpr const char* kDecoyMetaNotFound = "Decoy vault metadata not found.";
inline constexpr const char* kDuressPinDidNotMatch = "Duress PIN did not match.";

struct DuressSettings {
  bool enabled = false;
  std::string verifierCiphertext;
  std::string verifierIv;
  std::optional<std::string> decoyVaultId;
};

DuressSettings duressSettingsFromMeta(const std::optional<nlohmann::json>& meta);
bool isDuressPinConfigured(const DuressSettings& settings);

// The first rule a PIN breaks ("too_short", "mismatch", "same_as_master"), checked in that order.
std::optional<std::string> validateDuressPinInput(std::string_view pin, std::string_view confirmation,
                                                  std::string_view masterPassword);
// The rule's error as the settings show it (its code and catalogue text).
Error duressPinRuleError(const std::string& code);

// False when no PIN is configured or the text is not the PIN; never fails.
bool tryVerifyDuressPin(const nlohmann::json& meta, std::string_view text, ByteView realSalt) noexcept;

struct DuressUnlock {
  enum class Kind { Decoy, NoDecoy } kind = Kind::NoDecoy;
  std::string vaultId;
  std::string label;
  keys::AesKey vaultKey;
  crypto::SecretBytes vaultKeyMaterial;
  std::string saltHex;
  std::optional<keys::VaultKeyDidKeys> didKeys;
};

class DuressPin {
 public:
  struct Services {
    keys::KeyServices& keys;
    vaults::LocalVaultIndex& index;
    const events::WriterElection& writer;
  };
  explicit DuressPin(Services services) : s_(services) {}

  // Opens the decoy with the PIN; "Duress PIN did not match." when the text is not the PIN.
  DuressUnlock resolveDuressUnlock(const std::string& realVaultId, const nlohmann::json& meta, std::string_view pin,
                                   ByteView realSalt);

  // The linked decoy when that vault is still on this device; a link to a vault that is gone is
  // removed (when this engine may write the vault) and nothing is answered.
  std::optional<std::string> getValidDecoyVaultId(const std::string& vaultId);

  struct SetUp {
    std::string realVaultId;
    std::string masterPassword;
    std::string duressPin;
    std::string confirmDuressPin;
    bool createDecoy = false;
    std::string decoyDisplayName;
  };
  // The decoy's id, when one was made.
  std::optional<std::string> setUpDuressPin(const SetUp& input);

  struct Change {
    std::string realVaultId;
    std::string masterPassword;
    std::string oldDuressPin;
    std::string newDuressPin;
    std::string confirmDuressPin;
  };
  void changeDuressPin(const Change& input);
  void disableDuressPin(const std::string& realVaultId, std::string_view masterPassword);

 private:
  nlohmann::json verifyRealMasterPassword(const std::string& vaultId, std::string_view password);
  std::string createDecoyVault(std::string_view pin, std::string_view name);
  void setDuressPinVerifier(const std::string& vaultId, std::string_view pin, ByteView realSalt,
                            nlohmann::json extra = nlohmann::json::object());

  Services s_;
};

}  // namespace obx::core::session
