// The contact profile in the engine: its service over the engine's database, bus and writer role,
// the inbox's three profile handlers (accepting a first profile, the auto-applied update, the
// auto-applied revocation), the ingest's question whether a sender's view is active, and the
// micro-app bridge's port that reads a contact's shared view.
#include "app/engine.h"
#include "app/micro_app_sdk_host.h"
#include "core/events/clock_and_ids.h"
#include "core/profile/profile_service.h"

namespace obx::app {
namespace {

// A contact's shared profile for micro-apps holding "contactProfile:read", read from the unlocked
// vault while the feature is on.
class ProfileSdkPort : public core::microapps::SdkProfilePort {
 public:
  explicit ProfileSdkPort(Engine& engine) : engine_(engine) {}
  bool featureEnabled() override { return engine_.featureToggles().isFeatureEnabled("contactProfile"); }
  bool vaultKeyPresent() override { return engine_.sessionParts().session().getVaultKey() != nullptr; }
  std::optional<nlohmann::json> loadProfileViewSnapshot(std::string_view contactId) override {
    auto& session = engine_.sessionParts().session();
    const auto* key = session.getVaultKey();
    const auto vaultId = session.getActiveVaultId();
    if (!key || !vaultId) return std::nullopt;
    const auto snapshot = engine_.contactProfile().loadProfileViewSnapshot(*vaultId, *key, std::string(contactId));
    if (!snapshot) return std::nullopt;
    return snapshot->payload;
  }

 private:
  Engine& engine_;
};

}  // namespace

void Engine::registerProfileParts() {
  contactProfile_ = std::make_unique<core::profile::ContactProfileService>(core::profile::ProfileDeps{
      *sqlClient_, vaultMeta_, bus_, writer_, syncRecorder_, &activityLog_, [] { return core::events::nowMs(); },
      [] { return core::events::newUuidV4(); },
      [this](const core::data::VaultDbSession& s, const core::keys::AesKey& vaultKey,
             const core::programs::CustodyBinding& binding) {
        return programs_->openIssuanceFieldsForBinding(s, vaultKey, binding);
      }});
  inbox_->ports().hasActiveProfileView = [this](const std::string& vaultId, const std::string& senderDid) {
    return contactProfile_->hasActiveView(vaultId, senderDid);
  };
  inbox_->registerHandler(core::profile::kPushType,
                          [this](const std::string& vaultId, const core::keys::AesKey& vaultKey,
                                 const std::optional<std::string>& senderDid, const nlohmann::json& envelope) {
                            (void)contactProfile_->applyContactProfilePush(vaultId, vaultKey, senderDid, envelope);
                          });
  inbox_->registerAutoApplyHandler(core::profile::kPushType,
                                   [this](const std::string& vaultId, const core::keys::AesKey& vaultKey,
                                          const std::optional<std::string>& senderDid, const nlohmann::json& envelope) {
                                     (void)contactProfile_->applyContactProfilePushUpdate(vaultId, vaultKey, senderDid,
                                                                                          envelope);
                                   });
  inbox_->registerHandler(core::profile::kRevokeType,
                          [this](const std::string& vaultId, const core::keys::AesKey& vaultKey,
                                 const std::optional<std::string>& senderDid, const nlohmann::json& envelope) {
                            (void)contactProfile_->applyContactProfileRevoke(vaultId, vaultKey, senderDid, envelope);
                          });
  // Screens reload profile data when the revision moves: every pass issuance, feed and contact
  // profile event raises it.
  bus_.subscribe([this](const core::events::VaultEventEnvelope& envelope) {
    const std::string_view type = envelope.type();
    for (const std::string_view prefix : {"Issuance", "Feed", "ContactProfile"})
      if (type.substr(0, prefix.size()) == prefix) {
        contactProfile_->invalidateContactProfileState();
        return;
      }
  });
  profileSdkPort_ = std::make_unique<ProfileSdkPort>(*this);
  microAppSdk_->setProfilePort(profileSdkPort_.get());
}

}  // namespace obx::app
