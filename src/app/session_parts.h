// The vault session's part of the engine: the session itself with its idle timers, the device-share
// bindings over the host's device secrets, threshold vault creation and the master-password change,
// and the recovery kit that waits to be saved.
//
// A new recovery share is kept (as the finished kit file) until the screens report it saved or shown
// (acknowledgeRecoveryKit) or a newer one replaces it; a lock does not drop it, because the user may
// not get it back otherwise. The key material it was built with is not kept.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/events/activity_log.h"
#include "core/session/device_share.h"
#include "core/session/duress.h"
#include "core/session/fast_unlock.h"
#include "core/session/password_unlock.h"
#include "core/session/session_port.h"
#include "core/session/replica_enrollment.h"
#include "core/session/threshold_vault.h"
#include "core/session/vault_session.h"
#include "core/vaults/key_services.h"
#include "core/vaults/unlock_ports.h"
#include "host/device_secrets.h"
#include "platform/asio.h"

namespace obx::app {

// The UI event that carries SessionParts::stateJson() after every change of the session.
inline constexpr std::string_view kSessionStateEvent = "obx-session-state";

// The host's device secrets (the Secret Service with its index file) as the engine's secret store.
class HostSilentSecrets : public core::vaults::SilentSecretStore {
 public:
  HostSilentSecrets(std::shared_ptr<host::SecretStore> store, std::string identifier, std::filesystem::path dataDir);
  std::optional<core::crypto::SecretBytes> get(const std::string& kind, const std::string& vaultId) override;
  void set(const std::string& kind, const std::string& vaultId, ByteView secret) override;
  void remove(const std::string& kind, const std::string& vaultId) override;
  void removeAll() override;

 private:
  std::shared_ptr<host::SecretStore> store_;
  host::DeviceSecrets secrets_;
};

// One-shot timers whose callbacks run on the engine's core strand. Schedule and cancel there too.
class StrandTimers : public core::session::TimerService {
 public:
  explicit StrandTimers(platform::asio::strand<platform::asio::io_context::executor_type> strand)
      : strand_(std::move(strand)) {}
  ~StrandTimers() override;
  Handle schedule(std::chrono::milliseconds delay, std::function<void()> fn) override;
  void cancel(Handle handle) override;

 private:
  using Pending = std::map<Handle, std::shared_ptr<platform::asio::steady_timer>>;
  platform::asio::strand<platform::asio::io_context::executor_type> strand_;
  // Shared with the waiting handlers, which may outlive this object.
  std::shared_ptr<Pending> pending_ = std::make_shared<Pending>();
  Handle next_ = 1;
};

struct PendingRecoveryKit {
  std::string vaultId;
  std::string fileName;
  core::crypto::SecretBytes bytes;  // the kit file; empty while only the share is kept
  core::keys::ThresholdShare share;  // kept only until the file is built
  bool replacesEarlierKit = false;   // a new split after a password change: the earlier kit stopped working
};

class SessionParts {
 public:
  struct Services {
    core::vaults::VaultMetaStore& meta;
    core::vaults::LocalVaultIndex& index;
    core::data::VaultSqlClient& sql;
    core::events::SecurityActivityLog& securityLog;
    core::events::WriterElection& writer;
    std::shared_ptr<core::vaults::SilentSecretStore> secrets;
    std::function<std::int64_t()> nowMs;
  };
  explicit SessionParts(Services services);
  SessionParts(const SessionParts&) = delete;
  SessionParts& operator=(const SessionParts&) = delete;

  // The timers the idle lock runs on (the core strand once the program runs).
  void useTimers(std::shared_ptr<core::session::TimerService> timers) { timers_.use(std::move(timers)); }
  // The same timers for the engine's other paced work (the health scan's turns between pages).
  core::session::TimerService& timers() { return timers_; }

  core::session::VaultSession& session() { return session_; }
  core::vaults::VaultSessionPort& sessionPort() { return port_; }
  core::vaults::SilentSecretStore& secrets() { return *secrets_; }
  core::vaults::PrfAuthenticator& authenticator() { return authenticator_; }
  core::session::DeviceShareBindings& deviceShare() { return deviceShare_; }
  core::session::ThresholdVaults& thresholdVaults() { return thresholdVaults_; }
  core::keys::KeyServices& keyServices() { return keys_; }
  core::session::PasswordUnlockServices& passwordUnlock() { return passwordUnlock_; }
  core::session::FastUnlock& fastUnlock() { return fastUnlock_; }
  core::session::DuressPin& duress() { return duress_; }
  core::session::ReplicaEnrollment& replicaEnrollment() { return replicaEnrollment_; }
  // Whether the "duressPin" feature is on for a (locked) vault, decided by the engine's toggles.
  void setDuressFeatureCheck(std::function<bool(const std::string& vaultId, const nlohmann::json& meta)> check) {
    passwordUnlock_.duressFeatureEnabled = std::move(check);
  }

  // Keeps the kit of a new recovery share, built now while the key material is at hand; should that
  // fail, the share itself is kept and the kit built when it is asked for. Never fails.
  void keepRecoveryKit(const std::string& vaultId, const core::keys::ThresholdShare& share, ByteView material,
                       bool replacesEarlierKit = false) noexcept;
  // The kit waiting to be saved ("No recovery kit is waiting to be saved." when none).
  const PendingRecoveryKit& recoveryKitForSaving();
  bool recoveryKitPending() const { return pendingKit_.has_value(); }
  void acknowledgeRecoveryKit();

  // {unlocked, vaultId, displayName, autoLockWarningVisible, autoLockWarningSeconds, recoveryKitPending}
  nlohmann::json stateJson() const;

  // The ways into a session that the entry screens take. Each opens the vault and hands it to
  // VaultSession::openSession, then answers what the screens need, with the new session state under
  // "session" so that the page needs no second round trip.
  // {vaultId, displayName, role, session}
  nlohmann::json unlockWithMasterPassword(const std::string& vaultId, const std::string& masterPassword);
  // A new threshold vault, its recovery kit kept for the kit sheet, opened:
  // {vaultId, displayName, saltHex, keyDid, deviceBindingMethod, deviceBindingStrength,
  //  polynomialVersion, rotationEpoch, k, n, role, session}
  nlohmann::json createThresholdVaultWithPassword(const std::string& displayName, const std::string& masterPassword);
  // {vaultId, displayName, role, session}; a wrong password share is recorded as "unlock_failed".
  nlohmann::json unlockWithPwShareFastUnlock(const std::string& vaultId);
  // This device linked as a replica from a kit file or a setup code's sealed box, and opened:
  // {vaultId, displayName, isNewReplica, role, session}.
  nlohmann::json enrollReplicaFromKitFile(ByteView fileBytes, const std::string& masterPassword,
                                          const std::string& displayName);
  nlohmann::json enrollReplicaFromSetupCode(ByteView cbfBoxBytes, std::optional<std::int64_t> expiresAt,
                                            const std::string& masterPassword, const std::string& displayName);
  // An older password vault taken from its hand-off link and opened: {vaultId, displayName,
  // existingVault, role, session}. The cloud step's refusal comes after the vault is open.
  nlohmann::json unlockFromReplicaHandoff(core::session::ReplicaHandoff& handoff);
  // A forgotten password reset with this device's share and a current kit: the vault is opened with
  // the rebuilt key, the password changed, and the new kit kept for the kit sheet (the page locks
  // when it is saved and asks for the new password). {vaultId, displayName, recoveryKitPending, session}
  nlohmann::json resetMasterPasswordWithKit(const std::string& vaultId, ByteView kitBytes,
                                            const std::string& newPassword);

 private:
  core::session::TimerSlot timers_;
  core::session::VaultSession session_;
  core::session::SessionPort port_;
  core::vaults::VaultKeyServices keyServices_;
  core::keys::KeyServices keys_;
  std::shared_ptr<core::vaults::SilentSecretStore> secrets_;
  core::vaults::UnsupportedPrfAuthenticator authenticator_;
  core::session::DeviceShareBindings deviceShare_;
  core::session::ThresholdVaults thresholdVaults_;
  core::session::PasswordUnlockServices passwordUnlock_;
  core::session::FastUnlock fastUnlock_;
  core::session::DuressPin duress_;
  core::session::ReplicaEnrollment replicaEnrollment_;
  core::vaults::LocalVaultIndex& index_;
  core::events::SecurityActivityLog& securityLog_;
  std::optional<PendingRecoveryKit> pendingKit_;
};

}  // namespace obx::app
