/*
 * Gives relay callers a signed-in session for the unlocked vault and sends requests with it. A
 * held token is reused; otherwise a challenge nonce is fetched, signed with the vault's key and
 * exchanged for a token, which is kept for later calls. Engine state is read and written only in
 * lambdas passed to onCore, and plain copies cross the network waits between them.
 */
#include "app/relay_session.h"

#include <nlohmann/json.hpp>

#include "core/crypto/keys.h"
#include "core/util/encoding.h"
#include "core/util/error.h"

namespace obx::app {

namespace asio = platform::asio;
namespace sharing = core::sharing;

namespace {

// The unlocked vault and its Key DID; nothing while locked.
std::optional<std::pair<std::string, std::string>> unlockedVaultDid(Engine& engine) {
  auto& session = engine.sessionParts().session();
  const auto vaultId = session.getActiveVaultId();
  // Being locked is a normal outcome, so it is tested before the Key DID, whose absence throws.
  if (session.getVaultKey() == nullptr || !vaultId) return std::nullopt;
  const auto meta = engine.vaultMeta().getVaultMeta(*vaultId);
  const bool hasDid = meta && meta->is_object() && meta->contains("keyDid") && (*meta)["keyDid"].is_string() &&
                      !(*meta)["keyDid"].get<std::string>().empty();
  if (!hasDid) throw core::Error("vault_key_did_missing", "This vault has no Key DID. Unlock again or update the vault.");
  return std::make_pair(*vaultId, (*meta)["keyDid"].get<std::string>());
}

}  // namespace

// The unlocked vault's relay session, signing in first when no token is held: the challenge and the
// verification go over the network off the strand, the nonce is signed on it.
asio::awaitable<RelayVault> relayVault(std::shared_ptr<Engine> engine, platform::Application& app) {
  auto readVault = [engine] {
    RelayVault v;
    const auto base = engine->relay().baseUrl();
    const auto vault = unlockedVaultDid(*engine);
    // The vault is looked up before this test, so a missing Key DID throws even when no relay
    // address exists.
    if (!base || !vault) return v;
    v.ready = true;
    v.base = *base;
    v.vaultId = vault->first;
    v.keyDid = vault->second;
    // An empty token marks a vault that is ready but still has to sign in.
    v.token = engine->relay().sessionToken(v.vaultId).value_or("");
    return v;
  };
  RelayVault vault;
  vault = co_await onCore(app, std::move(readVault));
  if (!vault.ready || !vault.token.empty()) co_return vault;

  sharing::RelayRequest challenge = sharing::cloudChallengeRequest(vault.keyDid);
  sharing::RelayAnswer answer;
  answer = co_await RelayParts::send(vault.base, std::move(challenge));
  const std::string nonce = sharing::parseCloudChallengeNonce(answer);

  auto sign = [engine, nonce, keyDid = vault.keyDid] {
    const auto* keys = engine->sessionParts().session().getVaultSigningKeys();
    // Keys are fetched again here because the vault may have been locked during the challenge
    // request; an unlock without the password may also leave no private key.
    if (keys == nullptr || !keys->signPrivateKey) {
      throw core::Error("cloud_signing_keys_required",
                        "Cloud sync requires your master password. Lock the vault and unlock with your password "
                        "(Face ID / Touch ID cannot sign cloud challenges).");
    }
    // Another vault may have been unlocked meanwhile, and its key must not sign a nonce issued for
    // this Key DID.
    if (keys->keyDid != keyDid) throw core::Error("vault_key_did_mismatch", "Vault Key DID does not match local metadata.");
    const Bytes raw = core::crypto::ecdsaP256Sign(
        *keys->signPrivateKey, ByteView(reinterpret_cast<const std::uint8_t*>(nonce.data()), nonce.size()));
    // The public key travels with the signature into the verification request.
    return std::make_pair(util::base64Encode(raw), keys->signPublicKeyJwk.dump());
  };
  std::pair<std::string, std::string> signature;
  signature = co_await onCore(app, std::move(sign));

  sharing::RelayRequest verify = sharing::cloudVerifyRequest(vault.keyDid, signature.first, signature.second);
  answer = co_await RelayParts::send(vault.base, std::move(verify));
  vault.token = sharing::parseCloudSessionToken(answer);
  // Stored under the vault id captured at the start, not whichever vault is active now.
  auto keep = [engine, vaultId = vault.vaultId, token = vault.token] {
    engine->relay().setSessionToken(vaultId, token);
    return true;
  };
  bool kept = false;
  kept = co_await onCore(app, std::move(keep));
  (void)kept;
  co_return vault;
}

asio::awaitable<sharing::RelayAnswer> sendWithSession(RelayVault vault, sharing::RelayRequest request) {
  // Requests not marked as needing a session go out without the Key DID and token.
  if (request.session) sharing::addSessionHeaders(request, {vault.keyDid, vault.token});
  sharing::RelayAnswer answer;
  answer = co_await RelayParts::send(vault.base, std::move(request));
  co_return answer;
}

}  // namespace obx::app
