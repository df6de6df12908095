// Membership programs of the unlocked vault: the issuer's plans and passes (create, archive, issue,
// status changes, upgrade, hand-over link), and the holder's wallet (entries, display name, note).
// The vault, its key and its signing keys come from the session, never from the page; every check
// runs before anything is written, so a refused call writes nothing.
#include <nlohmann/json.hpp>

#include "app/command_args.h"
#include "app/commands.h"
#include "app/link_origin.h"
#include "core/i18n/translator.h"
#include "core/programs/program_values.h"
#include "core/programs/programs_service.h"
#include "core/programs/ttl_proof.h"
#include "core/util/encoding.h"

namespace obx::app {

namespace {

using platform::Call;
using platform::Json;
namespace programs = core::programs;

constexpr std::size_t kMaxProgramText = 4096;
constexpr std::size_t kMaxOverrides = 255;

struct UnlockedProgramsVault {
  std::string vaultId;
  const core::keys::AesKey& vaultKey;
  const core::keys::VaultKeyDidKeys* signingKeys;
};

UnlockedProgramsVault unlockedProgramsVault(Engine& engine) {
  auto& session = engine.sessionParts().session();
  const auto* key = session.getVaultKey();
  const auto vaultId = session.getActiveVaultId();
  if (key == nullptr || !vaultId) throw core::i18n::catalogueError("vault_locked", "assets.error.vaultLocked");
  return {*vaultId, *key, session.getVaultSigningKeys()};
}

[[noreturn]] void invalidProgramArgs(const std::string& message) { throw core::Error("invalid_arguments", message); }

std::string boundedArg(Call& call, const char* key) {
  std::string text = take(call.args().text(key));
  if (text.size() > kMaxProgramText) invalidProgramArgs(std::string(key) + " is too long.");
  return text;
}

std::map<std::string, std::string> overridesArg(Call& call) {
  const auto value = take(call.args().optionalAny("manualOverrides"));
  std::map<std::string, std::string> out;
  if (!value || value->is_null()) return out;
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

template <typename T>
Json orNullJson(const std::optional<T>& value) {
  return value ? value->toJson() : Json(nullptr);
}

}  // namespace

void registerProgramsCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine) {
  // ---- plans ----------------------------------------------------------------------------------
  addCoreCommand(table, "programs.createProgram", [engine](Call& call) {
    const auto vault = unlockedProgramsVault(*engine);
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
    programs::CreateIssuanceInput input{boundedArg(call, "toProgramId"), boundedArg(call, "contactId"), overridesArg(call)};
    return engine->programs().supersedeIssuance(vault.vaultId, vault.vaultKey, vault.signingKeys, from, input).toJson();
  });
  addCoreCommand(table, "programs.setIssuanceStatus", [engine](Call& call) {
    const auto vault = unlockedProgramsVault(*engine);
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
    const std::string origin = linkOriginArg(call);
    const auto result = engine->programs().issueToHolder(vault.vaultId, vault.vaultKey, vault.signingKeys,
                                                         boundedArg(call, "issuanceId"), boundedArg(call, "contactId"),
                                                         origin);
    return Json{{"deepLinkUrl", result.deepLinkUrl}, {"outboxId", result.outboxId}};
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
    engine->programs().setHolderDisplayAlias(vault.vaultId, boundedArg(call, "bindingId"), boundedArg(call, "alias"));
    return Json(nullptr);
  });
  addCoreCommand(table, "programs.saveHolderComment", [engine](Call& call) {
    const auto vault = unlockedProgramsVault(*engine);
    engine->programs().saveHolderComment(vault.vaultId, vault.vaultKey, boundedArg(call, "assetItemId"),
                                         boundedArg(call, "text"));
    return Json(nullptr);
  });
  addCoreCommand(table, "programs.deleteHolderComment", [engine](Call& call) {
    const auto vault = unlockedProgramsVault(*engine);
    engine->programs().deleteHolderComment(vault.vaultId, boundedArg(call, "annotationId"));
    return Json(nullptr);
  });

  // ---- the in-person proof --------------------------------------------------------------------
  // The holder's proof as the universal link its QR code shows (the link carries no key).
  addCoreCommand(table, "programs.presentIssuanceTtlProof", [engine](Call& call) {
    const auto vault = unlockedProgramsVault(*engine);
    const std::string origin = linkOriginArg(call);
    const std::string issuanceId = boundedArg(call, "issuanceId");
    const std::int64_t now = engine->programs().now();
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
    if (meta && meta->contains("keyDid") && (*meta)["keyDid"].is_string()) keyDid = (*meta)["keyDid"].get<std::string>();
    const auto session = engine->sqlClient().openVaultDb(vault.vaultId);
    programs::VaultTtlProofLookups lookups(session, vault.vaultKey, keyDid);
    return programs::verifyIssuanceTtlProof(frame, engine->programs().now(), lookups, engine->ttlProofReplay(),
                                            &engine->ttlProofKeys())
        .toJson();
  });
  // The page became hidden: proofs already seen may be checked again.
  addCoreCommand(table, "programs.clearTtlProofCache", [engine](Call&) {
    engine->ttlProofReplay().clear();
    return Json(nullptr);
  });
  // The vault's issuer-registry and verifier-slice rows, which decide the program screens' entries.
  addCoreCommand(table, "programs.getProgramRowCounts", [engine](Call&) {
    const auto vault = unlockedProgramsVault(*engine);
    const auto session = engine->sqlClient().openVaultDb(vault.vaultId);
    return Json{{"issuerRegistry", programs::countCustodyBindingsByRole(session, programs::kRoleIssuerRegistry)},
                {"verifierSlices", programs::countCustodyBindingsByRole(session, programs::kRoleVerifierSlice)}};
  });
}

}  // namespace obx::app
