#include "app/session_parts.h"

#include "core/keys/enrollment.h"
#include "core/keys/password_vault.h"
#include "core/keys/recovery_kit.h"
#include "core/keys/sections.h"
#include "core/util/error.h"

namespace obx::app {

namespace {

using core::Error;

void orThrow(const Result<nlohmann::json>& result) {
  if (!result.ok()) throw Error(result.errorCode(), result.error());
}

}  // namespace

HostSilentSecrets::HostSilentSecrets(std::shared_ptr<host::SecretStore> store, std::string identifier,
                                     std::filesystem::path dataDir)
    : store_(std::move(store)), secrets_(*store_, std::move(identifier), std::move(dataDir)) {}

std::optional<core::crypto::SecretBytes> HostSilentSecrets::get(const std::string& kind, const std::string& vaultId) {
  auto answer = secrets_.get(kind, vaultId);
  orThrow(answer);
  const auto& text = answer.value()["secretB64"];
  if (!text.is_string()) return std::nullopt;
  auto bytes = host::decodeCanonicalBase64(text.get<std::string>());
  if (!bytes.ok()) throw Error(bytes.error());
  core::crypto::SecretBytes secret(ByteView(bytes.value()));
  core::keys::zeroize(bytes.value());
  return secret;
}

void HostSilentSecrets::set(const std::string& kind, const std::string& vaultId, ByteView secret) {
  std::string text = core::keys::bytesToBase64(secret);
  auto answer = secrets_.set(kind, vaultId, text);
  core::keys::zeroize(reinterpret_cast<std::uint8_t*>(text.data()), text.size());
  orThrow(answer);
}

void HostSilentSecrets::remove(const std::string& kind, const std::string& vaultId) {
  orThrow(secrets_.remove(kind, vaultId));
}

void HostSilentSecrets::removeAll() { orThrow(secrets_.removeAll()); }

StrandTimers::~StrandTimers() {
  for (auto& [handle, timer] : *pending_) timer->cancel();
  pending_->clear();
}

core::session::TimerService::Handle StrandTimers::schedule(std::chrono::milliseconds delay, std::function<void()> fn) {
  const Handle handle = next_++;
  auto timer = std::make_shared<platform::asio::steady_timer>(strand_, delay);
  (*pending_)[handle] = timer;
  std::weak_ptr<Pending> pending = pending_;
  timer->async_wait([pending, handle, fn = std::move(fn)](const boost::system::error_code& ec) {
    if (ec) return;
    const auto live = pending.lock();
    if (!live) return;
    const auto it = live->find(handle);
    if (it == live->end()) return;
    live->erase(it);
    fn();
  });
  return handle;
}

void StrandTimers::cancel(Handle handle) {
  const auto it = pending_->find(handle);
  if (it == pending_->end()) return;
  it->second->cancel();
  pending_->erase(it);
}

SessionParts::SessionParts(Services s)
    : session_(timers_),
      port_(session_),
      keyServices_(s.meta, s.index, s.nowMs),
      keys_(keyServices_.services()),
      secrets_(std::move(s.secrets)),
      deviceShare_(keys_, *secrets_, authenticator_),
      thresholdVaults_({keys_, s.index, s.sql, deviceShare_, &s.securityLog, {}}),
      passwordUnlock_{keys_, s.index, deviceShare_, &s.securityLog},
      fastUnlock_(keys_, deviceShare_, authenticator_, &s.securityLog) {
  session_.setSecurityLog(&s.securityLog);
  session_.setMasterPasswordCheck([this](const std::string& vaultId, std::string_view passphrase) {
    const auto meta = keys_.meta.getVaultMeta(vaultId);
    if (!meta) return false;
    const Bytes salt = core::keys::saltFromHex(core::keys::metaString(*meta, "saltHex").value_or(""));
    return core::keys::checkMasterPassword(keys_, vaultId, passphrase, salt);
  });
}

namespace {

PendingRecoveryKit buildKit(core::keys::KeyServices& keys, const std::string& vaultId,
                            const core::keys::ThresholdShare& share, ByteView material) {
  const core::keys::EnrollmentMeta enrollment = core::keys::buildEnrollmentMetaFromVault(keys, vaultId);
  Bytes kit = core::keys::buildRecoveryKitBytes({share, enrollment, material, std::nullopt}, keys.nowMs());
  const auto meta = keys.meta.getVaultMeta(vaultId);
  const std::string displayName = meta ? core::keys::metaString(*meta, "displayName").value_or("") : "";
  PendingRecoveryKit out{vaultId, core::keys::recoveryKitDownloadFilename(displayName),
                         core::crypto::SecretBytes(ByteView(kit)), {}};
  core::keys::zeroize(kit);
  return out;
}

}  // namespace

void SessionParts::keepRecoveryKit(const std::string& vaultId, const core::keys::ThresholdShare& share,
                                   ByteView material) noexcept {
  acknowledgeRecoveryKit();
  try {
    pendingKit_ = buildKit(keys_, vaultId, share, material);
  } catch (...) {
    pendingKit_ = PendingRecoveryKit{vaultId, "", {}, core::keys::ThresholdShare{share.index, share.data}};
  }
}

const PendingRecoveryKit& SessionParts::recoveryKitForSaving() {
  if (!pendingKit_) throw Error("no_recovery_kit", "No recovery kit is waiting to be saved.");
  if (pendingKit_->bytes.empty()) {
    auto material = session_.getSessionVaultKeyMaterial();
    if (!material || session_.getActiveVaultId() != pendingKit_->vaultId) {
      throw Error("vault_locked", "Unlock the vault to save its recovery kit.");
    }
    PendingRecoveryKit built = buildKit(keys_, pendingKit_->vaultId, pendingKit_->share, material->view());
    core::keys::zeroize(pendingKit_->share);
    pendingKit_ = std::move(built);
  }
  return *pendingKit_;
}

void SessionParts::acknowledgeRecoveryKit() {
  if (pendingKit_) core::keys::zeroize(pendingKit_->share);
  pendingKit_.reset();
}

nlohmann::json SessionParts::stateJson() const {
  const core::session::SessionState state = session_.state();
  return nlohmann::json{{"unlocked", state.unlocked},
                        {"vaultId", state.vaultId ? nlohmann::json(*state.vaultId) : nlohmann::json(nullptr)},
                        {"displayName", state.displayName ? nlohmann::json(*state.displayName) : nlohmann::json(nullptr)},
                        {"autoLockWarningVisible", state.autoLockWarningVisible},
                        {"autoLockWarningSeconds", state.autoLockWarningSeconds},
                        {"recoveryKitPending", recoveryKitPending()}};
}

}  // namespace obx::app
