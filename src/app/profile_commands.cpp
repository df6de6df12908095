// The contact profile of the unlocked vault: the owner's profile (load, save, the passes it may
// carry claims of), a contact's grant and received view, and sharing: creating a grant (pushed at
// once), pushing an update and revoking. The vault, its key and its signing keys come from the
// session, never from the page. Pushing and revoking reach the share relay and are asynchronous.
//
// g++ 12 destroys some temporaries of a co_await expression twice: every awaited call here takes
// named arguments and assigns its result to a variable declared before it.
#include <nlohmann/json.hpp>

#include "app/command_args.h"
#include "app/commands.h"
#include "app/link_origin.h"
#include "app/relay_calls.h"
#include "core/i18n/translator.h"

namespace obx::app {

namespace {

using platform::Call;
using platform::Json;
namespace asio = platform::asio;
namespace profile = core::profile;

// Lets the page edit the owner's contact profile and share it with contacts. Plain commands take
// the vault and its key from the session, check the arguments and call the engine's profile
// service directly. Sharing commands are coroutines with three steps: prepare the message on the
// core, hand it to the relay, then record on the core what was sent. The order matters, because a
// grant counts as pushed or revoked only after the delivery step has returned. Errors thrown along
// the way become error texts in one wrapper.
constexpr std::size_t kMaxProfileText = 4096;
// Counts entries. Lists of field keys and issuance ids stop at 64; the pass claims of a profile
// may have four times as many, 256.
constexpr std::size_t kMaxProfileList = 64;

// The id is a copy, but the key is a reference and the signing keys a pointer into what the
// session holds. Use it within one piece of work on the core and do not keep it across a co_await,
// as the session may change meanwhile.
struct UnlockedProfileVault {
  std::string vaultId;
  const core::keys::AesKey& vaultKey;
  const core::keys::VaultKeyDidKeys* signingKeys;
};

// Throws `vault_locked` unless both the key and the active vault id are present, so callers can
// use them without checking again. The signing keys are handed on as the session gives them.
UnlockedProfileVault unlockedProfileVault(Engine& engine) {
  auto& session = engine.sessionParts().session();
  const auto* key = session.getVaultKey();
  const auto vaultId = session.getActiveVaultId();
  if (key == nullptr || !vaultId) throw core::i18n::catalogueError("vault_locked", "assets.error.vaultLocked");
  return {*vaultId, *key, session.getVaultSigningKeys()};
}

// Being noreturn, it can end a failing check: the code after a call may rely on the check having
// passed.
[[noreturn]] void invalidProfileArgs(const std::string& message) { throw core::Error("invalid_arguments", message); }

// For required texts: an empty one is refused like one that is too long. size() counts bytes, so
// 4096 bytes pass and 4097 do not, and letters of two bytes in UTF-8 reach the limit at 2048.
std::string profileTextArg(Call& call, const char* key) {
  std::string text = take(call.args().text(key));
  if (text.empty() || text.size() > kMaxProfileText) invalidProfileArgs(std::string(key) + " is missing or too long.");
  return text;
}

// An absent list is the same as an empty one. Order, duplicates and empty texts are kept; one bad
// entry refuses the whole list.
std::vector<std::string> profileTextListArg(Call& call, const char* key) {
  const auto value = take(call.args().optionalAny(key));
  std::vector<std::string> out;
  if (!value) return out;
  if (!value->is_array() || value->size() > kMaxProfileList) invalidProfileArgs(std::string(key) + " must be a short list of texts.");
  for (const auto& v : *value) {
    // The type test has to come first, because get_ref throws nlohmann's own error on a value that
    // is not a text.
    if (!v.is_string() || v.get_ref<const std::string&>().size() > kMaxProfileText)
      invalidProfileArgs(std::string(key) + " must be a short list of texts.");
    out.push_back(v.get<std::string>());
  }
  return out;
}

// The owner's profile as the page sends it: the four fields and the pass claims, nothing else.
Json profileInputArg(Call& call) {
  Json input = Json::object();
  // A field the page leaves out stays absent from the input, while an empty text is kept as an
  // empty text; the two are not merged here.
  for (const auto& f : profile::kContactProfileFieldKeys) {
    auto value = take(call.args().optionalText(f.key));
    if (value && value->size() > kMaxProfileText) invalidProfileArgs(std::string(f.key) + " is too long.");
    if (value) input[f.key] = *value;
  }
  const auto claims = take(call.args().optionalAny("issuanceClaims"));
  if (claims) {
    // Only the kind and the length of the list are checked; the entries go on to saveProfileData
    // as the page sent them.
    if (!claims->is_array() || claims->size() > kMaxProfileList * 4)
      invalidProfileArgs("issuanceClaims must be a list of {issuanceId, claimKey}.");
    input["issuanceClaims"] = *claims;
  }
  return input;
}

// fieldVersion is the current version of the owner's profile. A grant last pushed at version 1
// needs a push once the profile has been saved as version 2.
Json grantJson(const profile::ProfileGrant& grant, std::int64_t fieldVersion) {
  Json out = profile::profileGrantToJson(grant);
  out["needsPush"] = profile::grantNeedsPushUpdate(grant, fieldVersion);
  return out;
}

// Gives errors without a code a fixed one, so that the page gets a code in either case.
ErrorText profileFailure(const core::Error& e) {
  return fail(e.code().empty() ? "contact_profile_failed" : e.code(), e.what());
}

// Delivers a built push or revocation through the share relay (when one is configured) and records
// it; a failed delivery records nothing.
asio::awaitable<Json> deliverAndRecord(std::shared_ptr<Engine> engine, platform::Application& app,
                                       profile::ProfileWireMessage built) {
  // Nothing is moved out of `built`, because recording and the answer below still read it.
  relay_calls::V2vRelayMessage relayed{built.built.recipientDid, built.messageType, built.built.encrypted,
                                       "Contact profile", built.grantId, built.built.body};
  core::sharing::V2vRelayDelivery delivered;
  delivered = co_await relay_calls::deliverV2vViaRelay(engine, app, std::move(relayed));
  // Owns copies of the engine pointer and the message, since it is run on the core and not in this
  // coroutine.
  auto record = [engine, built] {
    // Anything that is not a push is recorded as a revocation, so a third message type would need
    // a branch of its own.
    const bool push = built.messageType == profile::kPushType;
    const auto grant = push ? engine->contactProfile().recordPush(built) : engine->contactProfile().recordRevoke(built);
    return profile::profileGrantToJson(grant);
  };
  Json grant;
  grant = co_await onCore(app, std::move(record));
  // The link is answered whether or not the relay carried the message, so the page still has it
  // when deliveredViaRelay is false.
  co_return Json{{"grant", grant},
                 {"deepLinkUrl", built.built.deepLinkUrl},
                 {"deliveredViaRelay", delivered.deliveredViaRelay}};
}

// Creating the grant and building its first message are one step on the core. If the delivery then
// fails, the grant stays and can be sent with profile.pushProfile. Parameters are taken by value
// so that they live in the coroutine's frame across each co_await.
asio::awaitable<Json> createGrant(std::shared_ptr<Engine> engine, platform::Application& app,
                                  profile::GrantInput input, std::string origin) {
  auto prepare = [engine, input, origin] {
    // Read inside the work on the core, so a vault locked in the meantime is noticed and the key
    // reference is not held while the relay is awaited.
    const auto vault = unlockedProfileVault(*engine);
    const auto grant = engine->contactProfile().createGrant(vault.vaultId, input);
    return engine->contactProfile().preparePush(vault.vaultId, vault.vaultKey, vault.signingKeys, grant.id, origin);
  };
  profile::ProfileWireMessage built;
  built = co_await onCore(app, std::move(prepare));
  Json out;
  out = co_await deliverAndRecord(engine, app, std::move(built));
  co_return out;
}

// `revoke` only selects which message is prepared; afterwards deliverAndRecord goes by the
// message's own type.
asio::awaitable<Json> pushOrRevoke(std::shared_ptr<Engine> engine, platform::Application& app, std::string grantId,
                                   std::string origin, bool revoke) {
  auto prepare = [engine, grantId, origin, revoke] {
    const auto vault = unlockedProfileVault(*engine);
    auto& service = engine->contactProfile();
    return revoke ? service.prepareRevoke(vault.vaultId, vault.vaultKey, vault.signingKeys, grantId, origin)
                  : service.preparePush(vault.vaultId, vault.vaultKey, vault.signingKeys, grantId, origin);
  };
  profile::ProfileWireMessage built;
  built = co_await onCore(app, std::move(prepare));
  Json out;
  out = co_await deliverAndRecord(engine, app, std::move(built));
  co_return out;
}

using ProfileTask = std::function<asio::awaitable<Json>(Call&)>;

void addProfileAsync(platform::CommandTable& table, const char* name, ProfileTask task) {
  // The call is taken by value because the task keeps a reference to it while suspended. `task`
  // lives in the lambda object, not in the coroutine's frame, so the table must keep the lambda
  // while a call runs.
  table.async(name, [task](Call call) -> asio::awaitable<Result<Json>> {
    // The handlers below only note the failure. An ArgumentFailure already carries its error text;
    // a core::Error is translated by profileFailure.
    std::optional<ErrorText> failure;
    Json out;
    try {
      out = co_await task(call);
    } catch (const ArgumentFailure& f) {
      failure = f.error;
    } catch (const core::Error& e) {
      failure = profileFailure(e);
    }
    if (failure) co_return *failure;
    co_return out;
  });
}

}  // namespace

void registerProfileCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine) {
  addCoreCommand(table, "profile.loadProfile", [engine](Call&) {
    const auto vault = unlockedProfileVault(*engine);
    const auto loaded = engine->contactProfile().loadProfileData(vault.vaultId, vault.vaultKey);
    return Json{{"payload", loaded.payload}, {"fieldVersion", loaded.fieldVersion}};
  });
  addCoreCommand(table, "profile.saveProfile", [engine](Call& call) {
    const auto vault = unlockedProfileVault(*engine);
    const Json input = profileInputArg(call);
    return Json{{"fieldVersion", engine->contactProfile().saveProfileData(vault.vaultId, vault.vaultKey, input)}};
  });
  addCoreCommand(table, "profile.listClaimOptions", [engine](Call&) {
    const auto vault = unlockedProfileVault(*engine);
    return engine->contactProfile().listClaimOptions(vault.vaultId, vault.vaultKey);
  });
  addCoreCommand(table, "profile.listGrants", [engine](Call&) {
    const auto vault = unlockedProfileVault(*engine);
    auto& service = engine->contactProfile();
    // Loaded once before the loop, so that every grant is compared with the same version.
    const auto version = service.loadProfileData(vault.vaultId, vault.vaultKey).fieldVersion;
    // Made an array explicitly, so a vault without grants answers an empty list and not null.
    Json out = Json::array();
    for (const auto& g : service.listGrants(vault.vaultId)) out.push_back(grantJson(g, version));
    return out;
  });
  // What the contacts screen shows of one contact: the active grant (with whether a push is due)
  // and the contact's shared profile, each null when there is none; and the state's revision.
  addCoreCommand(table, "profile.getContactProfile", [engine](Call& call) {
    const auto vault = unlockedProfileVault(*engine);
    const std::string contactId = profileTextArg(call, "contactId");
    auto& service = engine->contactProfile();
    const auto version = service.loadProfileData(vault.vaultId, vault.vaultKey).fieldVersion;
    const auto grant = service.loadActiveGrantForContact(vault.vaultId, contactId);
    const auto view = service.loadProfileViewSnapshot(vault.vaultId, vault.vaultKey, contactId);
    return Json{{"grant", grant ? grantJson(*grant, version) : Json(nullptr)},
                {"view", view ? view->toJson() : Json(nullptr)},
                {"fieldVersion", version},
                {"revision", service.getContactProfileRevision()}};
  });
  // Needs no unlocked vault, since it reads a revision and no profile data.
  addCoreCommand(table, "profile.getRevision",
                 [engine](Call&) { return Json(engine->contactProfile().getContactProfileRevision()); });
  addProfileAsync(table, "profile.createGrant", [engine](Call& call) -> asio::awaitable<Json> {
    profile::GrantInput input;
    input.contactId = profileTextArg(call, "contactId");
    // Both lists may be empty at this point; the refusal of a grant that shares nothing comes from
    // the service.
    input.fieldKeys = profileTextListArg(call, "fieldKeys");
    input.issuanceIds = profileTextListArg(call, "issuanceIds");
    const auto validUntil = take(call.args().optionalU64("validUntil"));
    if (validUntil) {
      // Checked before the cast, which would turn larger values negative: 2^63 - 1 passes and 2^63
      // is refused. Without the argument, input.validUntil keeps its default.
      if (*validUntil > static_cast<std::uint64_t>(INT64_MAX)) invalidProfileArgs("validUntil is out of range.");
      input.validUntil = static_cast<std::int64_t>(*validUntil);
    }
    std::string origin = linkOriginArg(call);
    Json out;
    out = co_await createGrant(engine, call.app, std::move(input), std::move(origin));
    co_return out;
  });
  addProfileAsync(table, "profile.pushProfile", [engine](Call& call) -> asio::awaitable<Json> {
    std::string grantId = profileTextArg(call, "grantId");
    std::string origin = linkOriginArg(call);
    Json out;
    out = co_await pushOrRevoke(engine, call.app, std::move(grantId), std::move(origin), false);
    co_return out;
  });
  addProfileAsync(table, "profile.revokeGrant", [engine](Call& call) -> asio::awaitable<Json> {
    std::string grantId = profileTextArg(call, "grantId");
    std::string origin = linkOriginArg(call);
    Json out;
    out = co_await pushOrRevoke(engine, call.app, std::move(grantId), std::move(origin), true);
    co_return out;
  });
}

}  // namespace obx::app
