// Membership programs of the unlocked vault: the issuer's plans and passes (create, archive, issue,
// status changes, upgrade, hand-over link), verifier delegations and slices, redeems, and the holder's
// wallet (entries, display name, note). The vault, its key and its signing keys come from the session,
// never from the page; every check runs before anything is written, so a refused call writes nothing.
//
// Messages to other vaults leave through the share relay when one is configured (the commands that
// send wait for it off the core strand, then record what left) and always as universal links; the
// messages that handlers make go after each relay inbox poll (sendProgramMessagesAfterPoll), or, without
// a relay, to the user as links ("programs.takeOutgoingProgramMessages").
#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/command_args.h"
#include "app/commands.h"
#include "app/link_origin.h"
#include "app/program_relay.h"
#include "app/relay_calls.h"
#include "core/i18n/translator.h"
#include "core/programs/program_values.h"
#include "core/programs/programs_service.h"
#include "core/programs/ttl_proof.h"
#include "core/sharing/service/share_outbox.h"
#include "core/util/encoding.h"

namespace obx::app {

namespace {

using platform::Call;
using platform::Json;
namespace programs = core::programs;

// Limits count bytes, since std::string::size does: 4096 bytes pass and 4097 are refused, and a
// non-ASCII letter uses two or more of them in UTF-8.
constexpr std::size_t kMaxProgramText = 4096;
constexpr std::size_t kMaxOverrides = 255;

// A short-lived view of the session: the id is copied, but the key is a reference and the signing
// keys a pointer into what the session holds. Keep it inside one core step. The sending commands
// build a new one in each onCore lambda instead of carrying it across a co_await, during which the
// vault may be locked.
struct UnlockedProgramsVault {
  std::string vaultId;
  const core::keys::AesKey& vaultKey;
  const core::keys::VaultKeyDidKeys* signingKeys;
};

// Throws vault_locked unless the session has both a key and an active id, so callers can use both
// without a check. The signing keys pointer is passed on as the session gives it, without a test
// for null.
UnlockedProgramsVault unlockedProgramsVault(Engine& engine) {
  auto& session = engine.sessionParts().session();
  const auto* key = session.getVaultKey();
  const auto vaultId = session.getActiveVaultId();
  if (key == nullptr || !vaultId) throw core::i18n::catalogueError("vault_locked", "assets.error.vaultLocked");
  return {*vaultId, *key, session.getVaultSigningKeys()};
}

// Being [[noreturn]] lets integerArg end in a call to this without a return value after it.
[[noreturn]] void invalidProgramArgs(const std::string& message) { throw core::Error("invalid_arguments", message); }

// The limit applies to the raw text, before any trimming the service does. The error names the
// argument, so the key must be the name the page sent.
std::string boundedArg(Call& call, const char* key) {
  std::string text = take(call.args().text(key));
  if (text.size() > kMaxProgramText) invalidProgramArgs(std::string(key) + " is too long.");
  return text;
}

// Absent and null both give an empty map, which means no overrides. {"expiryDate": "2027-12-31"}
// gives one entry; {"expiryDate": 5} or a list is refused as a whole, so a partly read map is not
// returned.
std::map<std::string, std::string> overridesArg(Call& call) {
  const auto value = take(call.args().optionalAny("manualOverrides"));
  std::map<std::string, std::string> out;
  if (!value || value->is_null()) return out;
  // The number of entries is tested before the walk below, so an oversized object is refused
  // without copying its texts.
  if (!value->is_object() || value->size() > kMaxOverrides) {
    invalidProgramArgs("manualOverrides must be an object of field type ids to texts.");
  }
  for (const auto& [type, text] : value->items()) {
    if (!text.is_string() || text.get<std::string>().size() > kMaxProgramText) {
      invalidProgramArgs("manualOverrides must be an object of field type ids to texts.");
    }
    out[type] = text.get<std::string>();
  }
  return out;
}

// Turns a lookup that found nothing into JSON null, so the page can tell "no such entry" from a
// failed call. T needs a toJson method.
template <typename T>
Json orNullJson(const std::optional<T>& value) {
  return value ? value->toJson() : Json(nullptr);
}

namespace asio = platform::asio;
namespace sharing = core::sharing;

// Counts the list as sent, before duplicates are dropped: nine entries are refused even if they
// all name the same scope.
constexpr std::size_t kMaxScopes = 8;

// An absent value stays nothing and skips the length test. Empty text is not turned into nothing
// here, so a caller that treats the two alike has to test for it, as
// programs.getProgramRedeemOutboxEntry does.
std::optional<std::string> boundedOptionalArg(Call& call, const char* key) {
  auto text = take(call.args().optionalText(key));
  if (text && text->size() > kMaxProgramText) invalidProgramArgs(std::string(key) + " is too long.");
  return text;
}

// A whole number of the page's (a JavaScript number): absent or null is nothing.
std::optional<std::int64_t> integerArg(Call& call, const char* key, bool allowNegative) {
  // A value held as floating point, such as 2.5, matches neither number test below and reaches the
  // refusal at the end.
  const auto value = take(call.args().optionalAny(key));
  if (!value || value->is_null()) return std::nullopt;
  // The JSON library stores a parsed non-negative whole number as unsigned, so ordinary counts and
  // times return here. 9007199254740991 is 2^53 - 1, the largest whole number up to which
  // JavaScript numbers are exact.
  if (value->is_number_unsigned() && value->get<std::uint64_t>() <= 9007199254740991ULL) {
    return static_cast<std::int64_t>(value->get<std::uint64_t>());
  }
  // Negative numbers are handled here: -5 is returned when allowNegative is set and refused when
  // it is not.
  if (value->is_number_integer()) {
    const auto n = value->get<std::int64_t>();
    if ((allowNegative || n >= 0) && n >= -9007199254740991LL && n <= 9007199254740991LL) return n;
  }
  invalidProgramArgs(std::string(key) + (allowNegative ? " must be a whole number." : " must be a whole number from 0."));
}

// Each kind of bad input (absent, not a list, empty, too long, an unknown scope) leaves the result
// empty, so the one test at the end refuses them all with the same message. ["redeem", "redeem"]
// gives one scope, and the order of first appearance is kept.
std::vector<std::string> scopesArg(Call& call) {
  const auto value = take(call.args().optionalAny("scopes"));
  std::vector<std::string> out;
  if (value && value->is_array() && !value->empty() && value->size() <= kMaxScopes) {
    for (const auto& scope : *value) {
      if (!scope.is_string() || std::find(programs::kDelegationScopes.begin(), programs::kDelegationScopes.end(),
                                          scope.get<std::string>()) == programs::kDelegationScopes.end()) {
        // Without the clear, ["redeem", "other"] would stop at the second entry and still grant
        // the first; one unknown scope has to refuse the whole list.
        out.clear();
        break;
      }
      if (std::find(out.begin(), out.end(), scope.get<std::string>()) == out.end()) out.push_back(scope.get<std::string>());
    }
  }
  if (out.empty()) invalidProgramArgs("scopes must be a list of sync_slices, redeem and verify_ttl.");
  return out;
}

// The unlocked vault's id, checked to be the vault a send was made in.
std::string requireSendingVault(Engine& engine, const std::string& vaultId) {
  // Used in the core step that follows a relay wait. The user may have locked the vault or opened
  // another one meanwhile, and the outbox entry must not land in that other vault. A different
  // vault is reported with the same vault_locked error as no vault.
  const auto vault = unlockedProgramsVault(engine);
  if (vault.vaultId != vaultId) throw core::i18n::catalogueError("vault_locked", "assets.error.vaultLocked");
  return vault.vaultId;
}

// Copies the parts the relay needs, so the ProgramMessage stays whole for the outbox record and
// the reply that follow the delivery.
relay_calls::V2vRelayMessage relayMessageOf(const programs::ProgramMessage& message) {
  relay_calls::V2vRelayMessage out;
  out.recipientKeyDid = message.recipientDid;
  out.messageType = message.inbox.message.messageType;
  out.ciphertext = message.encrypted;
  out.titleHint = message.titleHint;
  out.threadId = message.threadId;
  out.envelopeBody = message.relayBody;
  return out;
}

// The link is part of the answer whether or not the relay took the message; deliveredViaRelay
// tells the page whether the user still has to pass the link on.
Json sentJson(const programs::ProgramMessage& message, const std::string& outboxId, bool deliveredViaRelay) {
  return Json{{"deepLinkUrl", message.deepLinkUrl},
              {"deepLinkPayload", message.inbox.toJson()},
              {"outboxId", outboxId},
              {"recipientDid", message.recipientDid},
              {"recipientHint", message.recipientHint},
              {"deliveredViaRelay", deliveredViaRelay}};
}

// A slice through the relay (when there is one; its refusal passes on), then its outbox entry.
asio::awaitable<Json> deliverAndRecordSlice(std::shared_ptr<Engine> engine, platform::Application& app,
                                            programs::SliceSyncSend send) {
  // The send is taken by value, so this coroutine owns its copy while it is suspended and does not
  // depend on the caller's object.
  relay_calls::V2vRelayMessage relayMessage = relayMessageOf(send.message);
  sharing::V2vRelayDelivery delivery;
  delivery = co_await relay_calls::deliverV2vViaRelay(engine, app, std::move(relayMessage));
  // Runs after the delivery has returned, so a send the relay refused leaves no entry. The lambda
  // holds its own copies of the engine pointer and the send because it runs on the core strand,
  // and it looks the vault up again there.
  auto record = [engine, send] {
    return engine->programs().recordSliceSyncSent(requireSendingVault(*engine, send.message.vaultId), send);
  };
  sharing::ShareOutboxEntry entry;
  entry = co_await onCore(app, std::move(record));
  co_return sentJson(send.message, entry.id, delivery.deliveredViaRelay);
}

}  // namespace

// Works in two stages: one core step collects what is due for the active vault, then the messages
// go out one after another off the core strand. The try inside the loop keeps one failed delivery
// from stopping those behind it.
asio::awaitable<void> sendProgramMessagesAfterPoll(std::shared_ptr<Engine> engine, platform::Application& app) {
  auto due = [engine] {
    std::vector<programs::ProgramMessage> out;
    auto& session = engine->sessionParts().session();
    const auto* key = session.getVaultKey();
    const auto vaultId = session.getActiveVaultId();
    // Returns before the queue is touched. Without a relay address the messages have to stay there
    // for programs.takeOutgoingProgramMessages, which hands them to the user as links.
    if (key == nullptr || !vaultId || !engine->relay().baseUrl()) return out;
    try {
      // Has its own try, so a failed retry does not keep the messages already waiting from being
      // taken below.
      engine->programs().retryPendingProgramRedeems(*vaultId, *key, session.getVaultSigningKeys());
    } catch (const std::exception&) {
      // An outbox that cannot be read now is read again at the next poll.
    }
    // Takes by vault id, so messages made for another vault are not sent while this one is open.
    return engine->programMessages().take(*vaultId);
  };
  std::vector<programs::ProgramMessage> messages;
  messages = co_await onCore(app, std::move(due));
  for (const auto& message : messages) {
    relay_calls::V2vRelayMessage relayMessage = relayMessageOf(message);
    try {
      sharing::V2vRelayDelivery delivery;
      delivery = co_await relay_calls::deliverV2vViaRelay(engine, app, std::move(relayMessage));
    } catch (const std::exception&) {
      // Dropped: a lost acknowledgement is answered again when its redeem comes back, and a slice goes
      // again with the pass's next change or push.
    }
  }
}

void registerProgramsCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine) {
  // ---- plans ----------------------------------------------------------------------------------
  addCoreCommand(table, "programs.createProgram", [engine](Call& call) {
    // The vault is looked up before the arguments are read, here and in the other core commands
    // that use both, so a locked vault answers vault_locked even if an argument is bad too.
    const auto vault = unlockedProgramsVault(*engine);
    // The fields are filled by position, so their order has to follow CreateProgramInput. Braces
    // evaluate from left to right, so with several overlong texts the first one is named in the
    // error.
    programs::CreateProgramInput input{boundedArg(call, "displayName"), boundedArg(call, "programKind"),
                                       boundedArg(call, "categoryTemplateSlug")};
    return engine->programs().createProgram(vault.vaultId, vault.signingKeys, input).toJson();
  });
  addCoreCommand(table, "programs.archiveProgram", [engine](Call& call) {
    const auto vault = unlockedProgramsVault(*engine);
    return engine->programs().archiveProgram(vault.vaultId, boundedArg(call, "programId")).toJson();
  });
  addCoreCommand(table, "programs.getProgram", [engine](Call& call) {
    const auto vault = unlockedProgramsVault(*engine);
    return orNullJson(engine->programs().getProgram(vault.vaultId, boundedArg(call, "programId")));
  });
  addCoreCommand(table, "programs.listProgramsForIssuer", [engine](Call&) {
    const auto vault = unlockedProgramsVault(*engine);
    // Starts as an array because a default Json is null: an issuer without plans gets [] rather
    // than null. The other list commands do the same.
    Json out = Json::array();
    for (const auto& p : engine->programs().listProgramsForIssuer(vault.vaultId, vault.signingKeys)) out.push_back(p.toJson());
    return out;
  });

  // ---- passes ---------------------------------------------------------------------------------
  addCoreCommand(table, "programs.createIssuance", [engine](Call& call) {
    const auto vault = unlockedProgramsVault(*engine);
    programs::CreateIssuanceInput input{boundedArg(call, "programId"), boundedArg(call, "contactId"), overridesArg(call)};
    return engine->programs().createIssuance(vault.vaultId, vault.vaultKey, vault.signingKeys, input).toJson();
  });
  addCoreCommand(table, "programs.supersedeIssuance", [engine](Call& call) {
    const auto vault = unlockedProgramsVault(*engine);
    const std::string from = boundedArg(call, "fromIssuanceId");
    // Takes the same input as a new pass, except that the plan comes from toProgramId. The pass
    // being replaced is passed separately, as its id.
    programs::CreateIssuanceInput input{boundedArg(call, "toProgramId"), boundedArg(call, "contactId"), overridesArg(call)};
    return engine->programs().supersedeIssuance(vault.vaultId, vault.vaultKey, vault.signingKeys, from, input).toJson();
  });
  addCoreCommand(table, "programs.setIssuanceStatus", [engine](Call& call) {
    const auto vault = unlockedProgramsVault(*engine);
    // Only the length of the status is checked here. Which change is allowed is up to the service,
    // which for example refuses expired to active with issuance_refused.
    return engine->programs()
        .setIssuanceStatus(vault.vaultId, boundedArg(call, "issuanceId"), boundedArg(call, "status"))
        .toJson();
  });
  addCoreCommand(table, "programs.listIssuerIssuances", [engine](Call&) {
    const auto vault = unlockedProgramsVault(*engine);
    Json out = Json::array();
    for (const auto& s : engine->programs().listIssuerIssuances(vault.vaultId, vault.vaultKey)) out.push_back(s.toJson());
    return out;
  });
  addCoreCommand(table, "programs.getIssuerIssuanceDetail", [engine](Call& call) {
    const auto vault = unlockedProgramsVault(*engine);
    return orNullJson(
        engine->programs().getIssuerIssuanceDetail(vault.vaultId, vault.vaultKey, boundedArg(call, "issuanceId")));
  });
  addCoreCommand(table, "programs.issueToHolder", [engine](Call& call) {
    const auto vault = unlockedProgramsVault(*engine);
    // Read before issueToHolder runs, so an origin that is refused ends the call before an outbox
    // entry is made.
    const std::string origin = linkOriginArg(call);
    // The contact may differ from the one the pass was created for: issuing to a second contact
    // moves the pass's holder and its binding to that contact. There is no relay delivery here, so
    // the returned link is what carries the pass.
    const auto result = engine->programs().issueToHolder(vault.vaultId, vault.vaultKey, vault.signingKeys,
                                                         boundedArg(call, "issuanceId"), boundedArg(call, "contactId"),
                                                         origin);
    return Json{{"deepLinkUrl", result.deepLinkUrl}, {"outboxId", result.outboxId}};
  });

  // ---- verifier delegations and slices --------------------------------------------------------
  table.async("programs.addVerifierDelegation", [engine](Call call) -> asio::awaitable<Result<Json>> {
    // Carries an error out of the try block to the co_return below. Argument failures and core
    // errors become the command's error result; other exceptions pass through.
    std::optional<ErrorText> failure;
    Json out;
    try {
      // Unlike in the core commands, the arguments are checked first and the vault later, inside
      // the core step. A bad scope on a locked vault is therefore reported as a bad argument.
      programs::AddVerifierDelegationInput input;
      input.programId = boundedArg(call, "programId");
      input.verifierKeyDid = boundedArg(call, "verifierKeyDid");
      input.scopes = scopesArg(call);
      input.validUntil = integerArg(call, "validUntil", false);
      input.contactId = boundedOptionalArg(call, "contactId");
      input.representativeIssuanceId = boundedOptionalArg(call, "representativeIssuanceId");
      const std::string origin = linkOriginArg(call);
      // Captures copies because it runs on the core strand while this coroutine is suspended. The
      // vault view is built inside, so the key reference does not leave that step.
      auto add = [engine, input, origin] {
        const auto vault = unlockedProgramsVault(*engine);
        auto added = engine->programs().addVerifierDelegation(vault.vaultId, vault.vaultKey, vault.signingKeys, input, origin);
        // Marks the message with the vault it was made in; requireSendingVault compares this id
        // with the open vault when the send is recorded.
        if (added.slice) added.slice->message.vaultId = vault.vaultId;
        return added;
      };
      programs::AddedVerifierDelegation added;
      added = co_await onCore(call.app, std::move(add));
      // The slice stays null when the service adds the delegation without one. Otherwise it is
      // replaced below by the details of the send.
      out = Json{{"delegation", programs::verifierDelegationToJson(added.delegation)}, {"slice", nullptr}};
      if (added.slice) {
        Json sent;
        sent = co_await deliverAndRecordSlice(engine, call.app, *added.slice);
        out["slice"] = sent;
      }
    } catch (const ArgumentFailure& bad) {
      failure = bad.error;
    } catch (const core::Error& e) {
      failure = fail(e.code(), e.what());
    }
    if (failure) co_return *failure;
    co_return out;
  });
  addCoreCommand(table, "programs.revokeVerifierDelegation", [engine](Call& call) {
    const auto vault = unlockedProgramsVault(*engine);
    return programs::verifierDelegationToJson(
        engine->programs().revokeVerifierDelegation(vault.vaultId, boundedArg(call, "delegationId")));
  });
  addCoreCommand(table, "programs.listVerifierDelegations", [engine](Call& call) {
    const auto vault = unlockedProgramsVault(*engine);
    Json out = Json::array();
    for (const auto& d : engine->programs().listVerifierDelegations(vault.vaultId, boundedArg(call, "programId"))) {
      out.push_back(programs::verifierDelegationToJson(d));
    }
    return out;
  });
  // A full slice of one pass to every eligible verifier; the first failed send ends the push.
  table.async("programs.pushIssuanceSlices", [engine](Call call) -> asio::awaitable<Result<Json>> {
    std::optional<ErrorText> failure;
    // An array from the start, so a pass without eligible verifiers answers {"slices": []}.
    Json sent = Json::array();
    try {
      const std::string issuanceId = boundedArg(call, "issuanceId");
      const std::string origin = linkOriginArg(call);
      // The slices are all built in one core step, from one state of the vault, before the first
      // one leaves.
      auto build = [engine, issuanceId, origin] {
        const auto vault = unlockedProgramsVault(*engine);
        auto sends = engine->programs().pushIssuanceSlices(vault.vaultId, vault.vaultKey, vault.signingKeys, issuanceId, origin);
        for (auto& send : sends) send.message.vaultId = vault.vaultId;
        return sends;
      };
      std::vector<programs::SliceSyncSend> sends;
      sends = co_await onCore(call.app, std::move(build));
      // Each slice is delivered and recorded before the next begins. If the second of three fails,
      // the first is already in the outbox, the third is not tried, and the page gets the error
      // instead of a partial list.
      for (const auto& send : sends) {
        Json one;
        one = co_await deliverAndRecordSlice(engine, call.app, send);
        sent.push_back(one);
      }
    } catch (const ArgumentFailure& bad) {
      failure = bad.error;
    } catch (const core::Error& e) {
      failure = fail(e.code(), e.what());
    }
    if (failure) co_return *failure;
    co_return Json{{"slices", sent}};
  });
  // The messages that handlers made and no relay took (acknowledgements, slices), as links for the user.
  addCoreCommand(table, "programs.takeOutgoingProgramMessages", [engine](Call&) {
    const auto vault = unlockedProgramsVault(*engine);
    Json out = Json::array();
    // This is the queue that sendProgramMessagesAfterPoll takes from when a relay is configured.
    for (const auto& m : engine->programMessages().take(vault.vaultId)) out.push_back(m.toJson());
    return out;
  });

  // ---- redeems --------------------------------------------------------------------------------
  table.async("programs.requestProgramRedeem", [engine](Call call) -> asio::awaitable<Result<Json>> {
    std::optional<ErrorText> failure;
    Json out;
    try {
      programs::RedeemRequestInput input;
      input.issuanceId = boundedArg(call, "issuanceId");
      input.holderKeyDid = boundedArg(call, "holderKeyDid");
      input.redeemRef = boundedOptionalArg(call, "redeemRef");
      // A negative debit is accepted, so -50 passes this check as 50 does. An absent value stays
      // nothing, which differs from 0.
      input.pointsDebit = integerArg(call, "pointsDebit", true);
      const std::string origin = linkOriginArg(call);
      // The redeem goes through three steps: built on the core strand, delivered off it, then
      // recorded on it. Recording comes last, so a refused delivery leaves no outbox entry.
      auto build = [engine, input, origin] {
        const auto vault = unlockedProgramsVault(*engine);
        auto send = engine->programs().requestProgramRedeem(vault.vaultId, vault.vaultKey, vault.signingKeys, input, origin);
        send.message.vaultId = vault.vaultId;
        return send;
      };
      programs::RedeemSend send;
      send = co_await onCore(call.app, std::move(build));
      relay_calls::V2vRelayMessage relayMessage = relayMessageOf(send.message);
      sharing::V2vRelayDelivery delivery;
      delivery = co_await relay_calls::deliverV2vViaRelay(engine, call.app, std::move(relayMessage));
      // Captures the whole send, since the service records the entry from it, and repeats the
      // vault check because the vault may have changed during the delivery.
      auto record = [engine, send] {
        return engine->programs().recordRedeemSent(requireSendingVault(*engine, send.message.vaultId), send);
      };
      sharing::ShareOutboxEntry entry;
      entry = co_await onCore(call.app, std::move(record));
      out = sentJson(send.message, entry.id, delivery.deliveredViaRelay);
      // Added to the common reply so that the page can follow the redeem by its thread with
      // programs.getProgramRedeemOutboxEntry.
      out["threadId"] = send.message.threadId;
    } catch (const ArgumentFailure& bad) {
      failure = bad.error;
    } catch (const core::Error& e) {
      failure = fail(e.code(), e.what());
    }
    if (failure) co_return *failure;
    co_return out;
  });

  // The redeem's outbox entry as the verifier's screens follow it: the entry with that id, else the
  // first of the thread; null when there is none.
  addCoreCommand(table, "programs.getProgramRedeemOutboxEntry", [engine](Call& call) {
    const auto vault = unlockedProgramsVault(*engine);
    const auto outboxId = boundedOptionalArg(call, "outboxId");
    const auto threadId = boundedOptionalArg(call, "threadId");
    const auto s = engine->sqlClient().openVaultDb(vault.vaultId);
    std::optional<sharing::ShareOutboxEntry> entry;
    // Empty ids count as absent, so a page may send both arguments with only one filled in.
    if (outboxId && !outboxId->empty()) entry = sharing::getShareOutboxEntry(s, *outboxId);
    // Tried whenever the id found nothing, so an unknown outboxId with a known threadId still gets
    // an answer. The order of listShareOutboxForThread decides which entry is first.
    if (!entry && threadId && !threadId->empty()) {
      auto thread = sharing::listShareOutboxForThread(s, *threadId);
      if (!thread.empty()) entry = std::move(thread.front());
    }
    if (!entry) return Json(nullptr);
    // The optional texts become null instead of being left out, so the page finds the same four
    // keys in each entry.
    return Json{{"id", entry->id},
                {"disposition", entry->disposition},
                {"threadId", entry->threadId ? Json(*entry->threadId) : Json(nullptr)},
                {"transportRefJson", entry->transportRefJson ? Json(*entry->transportRefJson) : Json(nullptr)}};
  });
  // The verifier's slices of passes: one custody binding each (its attestation is the pass's id).
  addCoreCommand(table, "programs.listVerifierSliceBindings", [engine](Call&) {
    const auto vault = unlockedProgramsVault(*engine);
    const auto s = engine->sqlClient().openVaultDb(vault.vaultId);
    Json out = Json::array();
    // Chosen by custody role, so bindings for passes this vault issued or holds as a member are
    // left out.
    for (const auto& b : programs::listCustodyBindingsByRole(s, programs::kRoleVerifierSlice)) out.push_back(b.toJson());
    return out;
  });

  // ---- the holder's wallet --------------------------------------------------------------------
  addCoreCommand(table, "programs.listHolderWalletEntries", [engine](Call&) {
    const auto vault = unlockedProgramsVault(*engine);
    Json out = Json::array();
    for (const auto& e : engine->programs().listHolderWalletEntries(vault.vaultId, vault.vaultKey)) out.push_back(e.toJson());
    return out;
  });
  addCoreCommand(table, "programs.getHolderWalletEntryForIssuance", [engine](Call& call) {
    const auto vault = unlockedProgramsVault(*engine);
    // This command and the next give the same kind of entry by two routes: the pass's id here, the
    // id of the stored item there. An id without a wallet entry gives null.
    return orNullJson(engine->programs().getHolderWalletEntryForIssuance(vault.vaultId, vault.vaultKey,
                                                                         boundedArg(call, "issuanceId")));
  });
  addCoreCommand(table, "programs.getHolderWalletEntryForItem", [engine](Call& call) {
    const auto vault = unlockedProgramsVault(*engine);
    return orNullJson(engine->programs().getHolderWalletEntryForItem(vault.vaultId, vault.vaultKey,
                                                                     boundedArg(call, "assetItemId")));
  });
  addCoreCommand(table, "programs.setHolderDisplayAlias", [engine](Call& call) {
    const auto vault = unlockedProgramsVault(*engine);
    // The alias becomes the entry's title and the stored item's title, trimmed: "  My gym " is
    // kept as "My gym". No vault key is passed, as this title is stored as plain text, unlike the
    // note below.
    engine->programs().setHolderDisplayAlias(vault.vaultId, boundedArg(call, "bindingId"), boundedArg(call, "alias"));
    return Json(nullptr);
  });
  addCoreCommand(table, "programs.saveHolderComment", [engine](Call& call) {
    const auto vault = unlockedProgramsVault(*engine);
    // The vault key is needed because the note is stored encrypted. It is trimmed as well: "
    // locker 12 " reads back as "locker 12".
    engine->programs().saveHolderComment(vault.vaultId, vault.vaultKey, boundedArg(call, "assetItemId"),
                                         boundedArg(call, "text"));
    return Json(nullptr);
  });
  addCoreCommand(table, "programs.deleteHolderComment", [engine](Call& call) {
    const auto vault = unlockedProgramsVault(*engine);
    // Takes the note's own id, not the id of the item it was written on.
    engine->programs().deleteHolderComment(vault.vaultId, boundedArg(call, "annotationId"));
    return Json(nullptr);
  });

  // ---- the in-person proof --------------------------------------------------------------------
  // The holder's proof as the universal link its QR code shows (the link carries no key).
  addCoreCommand(table, "programs.presentIssuanceTtlProof", [engine](Call& call) {
    const auto vault = unlockedProgramsVault(*engine);
    const std::string origin = linkOriginArg(call);
    const std::string issuanceId = boundedArg(call, "issuanceId");
    // The clock is read once, so the proof and the expiresAt shown beside it rest on the same
    // moment.
    const std::int64_t now = engine->programs().now();
    // Needs the holder's wallet binding in this vault. The issuer's own vault is refused with
    // "Holder wallet binding not found."
    const auto frame = programs::presentIssuanceTtlProof(engine->sqlClient().openVaultDb(vault.vaultId), issuanceId,
                                                         vault.signingKeys, now);
    return Json{{"link", core::codec::buildUniversalLinkFromWire(frame, origin)},
                {"expiresAt", now + programs::kIssuanceTtlProofLifetimeMs}};
  });
  // The verifier's check of a scanned or pasted text; a text that is no proof fails as parse_error.
  addCoreCommand(table, "programs.verifyIssuanceTtlProof", [engine](Call& call) {
    const auto vault = unlockedProgramsVault(*engine);
    const std::string text = boundedArg(call, "text");
    const auto scanned = core::codec::classifyScannedPayload(text);
    // Stays empty unless the text is a proof that decodes. Plain text, a link to another kind of
    // message and broken base64 thus take the same path, and the check answers ok false with
    // parse_error instead of failing the command.
    obx::Bytes frame;
    if (scanned.kind == core::codec::ScannedPayloadKind::IssuanceTtlProof && scanned.m) {
      try {
        frame = util::base64UrlDecode(*scanned.m);
      } catch (const std::exception&) {
        frame.clear();
      }
    }
    const auto meta = engine->vaultMeta().getVaultMeta(vault.vaultId);
    std::optional<std::string> keyDid;
    // The key is tested for before it is read, since operator[] on a const JSON object needs the
    // key to exist, and its type is tested because get would throw for anything but text. Without
    // a usable value the check runs with no Key DID.
    if (meta && meta->contains("keyDid") && (*meta)["keyDid"].is_string()) keyDid = (*meta)["keyDid"].get<std::string>();
    const auto session = engine->sqlClient().openVaultDb(vault.vaultId);
    // The replay store lives in the engine, so it carries over between calls: the first check of a
    // proof can succeed, and a second check of the same proof answers sig_invalid until the store
    // is cleared.
    return programs::verifyIssuanceTtlProofInVault(session, vault.vaultKey, keyDid, frame, engine->programs().now(),
                                                   engine->ttlProofReplay(), &engine->ttlProofKeys())
        .toJson();
  });
  // The page became hidden: proofs already seen may be checked again.
  addCoreCommand(table, "programs.clearTtlProofCache", [engine](Call&) {
    // Needs no unlocked vault, so it also works after the vault was locked. It empties the replay
    // store and leaves the engine's ttlProofKeys as they are.
    engine->ttlProofReplay().clear();
    return Json(nullptr);
  });
  // The vault's issuer-registry and verifier-slice rows, which decide the program screens' entries.
  addCoreCommand(table, "programs.getProgramRowCounts", [engine](Call&) {
    const auto vault = unlockedProgramsVault(*engine);
    const auto session = engine->sqlClient().openVaultDb(vault.vaultId);
    // Counts rows by role without decrypting anything. After one pass is issued and accepted, the
    // issuer's vault has 1 and 0, and the holder's has 0 and 0, because a wallet binding has a
    // role of its own.
    return Json{{"issuerRegistry", programs::countCustodyBindingsByRole(session, programs::kRoleIssuerRegistry)},
                {"verifierSlices", programs::countCustodyBindingsByRole(session, programs::kRoleVerifierSlice)}};
  });
}

}  // namespace obx::app
