#include "app/relay_calls.h"

#include "core/crypto/keys.h"
#include "core/events/clock_and_ids.h"
#include "core/util/encoding.h"

namespace obx::app::relay_calls {

namespace sharing = core::sharing;

RelayVault readRelayVault(Engine& engine) {
  RelayVault v;
  const auto base = engine.relay().baseUrl();
  auto& session = engine.sessionParts().session();
  const auto vaultId = session.getActiveVaultId();
  if (!base || !vaultId || session.getVaultKey() == nullptr) return v;
  const auto meta = engine.vaultMeta().getVaultMeta(*vaultId);
  const bool hasDid = meta && meta->is_object() && meta->contains("keyDid") && (*meta)["keyDid"].is_string() &&
                      !(*meta)["keyDid"].get<std::string>().empty();
  if (!hasDid) throw core::Error("vault_key_did_missing", "Vault Key DID is not provisioned.");
  v.ready = true;
  v.base = *base;
  v.vaultId = *vaultId;
  v.keyDid = (*meta)["keyDid"].get<std::string>();
  v.token = engine.relay().sessionToken(v.vaultId).value_or("");
  return v;
}

asio::awaitable<RelayVault> signedInRelayVault(std::shared_ptr<Engine> engine, platform::Application& app) {
  auto read = [engine] { return readRelayVault(*engine); };
  RelayVault vault;
  vault = co_await onCore(app, std::move(read));
  if (!vault.ready || !vault.token.empty()) co_return vault;

  sharing::RelayRequest challenge = sharing::cloudChallengeRequest(vault.keyDid);
  sharing::RelayAnswer answer;
  answer = co_await RelayParts::send(vault.base, std::move(challenge));
  const std::string nonce = sharing::parseCloudChallengeNonce(answer);

  auto sign = [engine, nonce, keyDid = vault.keyDid] {
    const auto* keys = engine->sessionParts().session().getVaultSigningKeys();
    if (keys == nullptr || !keys->signPrivateKey) {
      throw core::Error("cloud_signing_keys_required",
                        "Cloud sync requires your master password. Lock the vault and unlock with your password "
                        "(Face ID / Touch ID cannot sign cloud challenges).");
    }
    if (keys->keyDid != keyDid) throw core::Error("vault_key_did_mismatch", "Vault Key DID does not match local metadata.");
    const Bytes raw = core::crypto::ecdsaP256Sign(
        *keys->signPrivateKey, ByteView(reinterpret_cast<const std::uint8_t*>(nonce.data()), nonce.size()));
    return std::make_pair(util::base64Encode(raw), keys->signPublicKeyJwk.dump());
  };
  std::pair<std::string, std::string> signature;
  signature = co_await onCore(app, std::move(sign));

  sharing::RelayRequest verify = sharing::cloudVerifyRequest(vault.keyDid, signature.first, signature.second);
  answer = co_await RelayParts::send(vault.base, std::move(verify));
  vault.token = sharing::parseCloudSessionToken(answer);
  auto keep = [engine, vaultId = vault.vaultId, token = vault.token] {
    engine->relay().setSessionToken(vaultId, token);
    return true;
  };
  bool kept = false;
  kept = co_await onCore(app, std::move(keep));
  (void)kept;
  co_return vault;
}

asio::awaitable<sharing::RelayAnswer> sendToRelay(RelayVault vault, sharing::RelayRequest request) {
  if (request.session) sharing::addSessionHeaders(request, {vault.keyDid, vault.token});
  sharing::RelayAnswer answer;
  answer = co_await RelayParts::send(vault.base, std::move(request));
  co_return answer;
}

asio::awaitable<sharing::V2vRelayDelivery> deliverV2vViaRelay(std::shared_ptr<Engine> engine,
                                                              platform::Application& app, V2vRelayMessage message) {
  sharing::V2vRelayDelivery delivery;
  RelayVault vault;
  vault = co_await signedInRelayVault(engine, app);
  if (!vault.ready) co_return delivery;
  sharing::RelayRequest request =
      sharing::v2vRelayShareRequest(message.recipientKeyDid, message.messageType, message.ciphertext,
                                    message.titleHint, message.threadId, message.envelopeBody, core::events::nowMs());
  sharing::RelayAnswer answer;
  answer = co_await sendToRelay(vault, std::move(request));
  const sharing::CreatedRelayShare created = sharing::parseCreatedRelayShare(answer);
  delivery.deliveredViaRelay = true;
  delivery.relayShareId = created.shareId;
  delivery.relayExpiresAt = created.expiresAt;
  co_return delivery;
}

}  // namespace obx::app::relay_calls
