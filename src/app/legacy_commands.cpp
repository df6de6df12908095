// The digital legacy for the page: the plan of the unlocked vault (create, edit, build, activate,
// pause, resume, revoke), the instructions sheet, and on the executor's side reading, opening and
// importing a ".obxlegacy" file (reading and opening need no unlocked vault) and fetching a relay
// copy by its link. Passphrases reach the engine only; the page saves the file text it is given.
// The heartbeat runs after each unlock in which this engine writes the vault, never awaited by it.
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/command_args.h"
#include "app/commands.h"
#include "app/link_origin.h"
#include "app/relay_session.h"
#include "core/contacts/service/contact_store.h"
#include "core/events/clock_and_ids.h"
#include "core/i18n/date_format.h"
#include "core/i18n/translator.h"
#include "core/legacy/legacy_package.h"
#include "core/legacy/legacy_relay.h"
#include "core/legacy/service/legacy_plans.h"
#include "core/sharing/item_snapshot.h"
#include "core/templates/field_projection.h"
#include "platform/application.h"

namespace obx::app {

namespace {

using platform::Call;
using platform::Json;
namespace asio = platform::asio;
namespace legacy = core::legacy;
namespace sharing = core::sharing;

constexpr std::size_t kMaxLegacyFileText = 64u << 20;
constexpr std::size_t kMaxPassphrase = 1024;
constexpr std::size_t kMaxHint = 2000;
constexpr const char* kPassphraseIsMasterCode = "legacy_passphrase_is_master";

[[noreturn]] void refuseArgs(const std::string& message) { throw core::Error("invalid_arguments", message); }

std::string legacyTextArg(Call& call, const char* key, std::size_t max) {
  std::string text = take(call.args().text(key));
  if (text.size() > max) refuseArgs(std::string(key) + " is too long.");
  return text;
}

std::string passphraseArg(Call& call) {
  std::string passphrase = legacyTextArg(call, "passphrase", kMaxPassphrase);
  if (passphrase.empty()) throw core::Error("legacy_passphrase_required", "Legacy passphrase is required.");
  return passphrase;
}

int daysArg(const Json& value) {
  if (!value.is_number_integer()) refuseArgs("inactivityThresholdDays must be a whole number of days.");
  const auto days = value.get<std::int64_t>();
  if (days < 0 || days > 100000) return 0;  // refused by the threshold rule with its own text
  return static_cast<int>(days);
}

std::optional<std::string> hintOf(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string() || value.get<std::string>().size() > kMaxHint) refuseArgs("legacyPassphraseHint must be a short text.");
  const std::string hint = value.get<std::string>();
  if (hint.empty()) return std::nullopt;
  return hint;
}

Json planJson(const std::optional<legacy::LegacyPlan>& plan) { return plan ? plan->toJson() : Json(nullptr); }

// The package for the executor's pages: each snapshot with its fields, and, for the field viewer, its
// record payload and the category template that lays it out (null for a category this program does
// not know). The built-in templates serve without a vault; an unlocked vault adds its own.
Json packageJson(Engine& engine, const legacy::LegacyPackage& package) {
  if (const auto vaultId = engine.unlockedVault()) {
    engine.templates().ensureLoaded(*vaultId);
  } else {
    engine.templates().ensureBuiltinTemplatesInRegistry();
  }
  Json items = Json::array();
  for (const auto& snapshot : package.itemSnapshots) {
    Json fields = Json::array();
    for (const auto& [key, value] : snapshot.fields) fields.push_back({{"key", key}, {"value", value}});
    const core::templates::TemplatePtr templ = engine.templates().findBySlug(snapshot.category);
    const Json templJson = templ ? *templ : Json(nullptr);
    items.push_back({{"category", snapshot.category},
                     {"title", snapshot.title},
                     {"fields", std::move(fields)},
                     {"payload", sharing::sharedSnapshotToPayload(templJson, snapshot)},
                     {"template", templJson}});
  }
  return {{"createdAt", package.createdAt},
          {"senderKeyDid", package.senderKeyDid ? Json(*package.senderKeyDid) : Json(nullptr)},
          {"itemSnapshots", std::move(items)}};
}

Json fileSummary(const legacy::LegacyFile& file, std::int64_t now) {
  return {{"releaseNotBeforeAt", file.releaseNotBeforeAt},
          {"createdAt", file.createdAt},
          {"releaseDue", legacy::isLegacyReleaseDue(file.releaseNotBeforeAt, now)}};
}

// Sends one request of the unlocked vault to the legacy relay with its session; throws when the
// relay has no address.
asio::awaitable<sharing::RelayAnswer> sendToLegacyRelay(std::shared_ptr<Engine> engine, platform::Application& app,
                                                        sharing::RelayRequest request) {
  RelayVault vault;
  vault = co_await relayVault(engine, app);
  if (!vault.ready) throw core::Error(legacy::kLegacyRelayNotConfiguredCode, legacy::kLegacyRelayNotConfiguredText);
  sharing::RelayAnswer answer;
  answer = co_await sendWithSession(vault, std::move(request));
  co_return answer;
}

// Withdraws a relay copy; every failure is ignored (the copy then expires at the relay).
asio::awaitable<void> withdrawQuietly(std::shared_ptr<Engine> engine, platform::Application& app,
                                      std::optional<std::string> relayPlanId) {
  if (!relayPlanId) co_return;
  try {
    sharing::RelayRequest request = legacy::legacyRelayDeleteRequest(*relayPlanId);
    sharing::RelayAnswer ignored;
    ignored = co_await sendToLegacyRelay(engine, app, std::move(request));
  } catch (const std::exception&) {
  }
}

// The heartbeat work after an unlock: the stored pending heartbeat and the new one go to the relay,
// then, without failing anything, the relay is asked whether it released the plan.
asio::awaitable<void> runLegacyHeartbeat(std::shared_ptr<Engine> engine, platform::Application* app,
                                         std::string vaultId, std::optional<legacy::LegacyHeartbeat> fresh) {
  // Each step runs only while this vault is still the unlocked one: opening another vault's database
  // would close the one in use.
  auto readPending = [engine, vaultId]() -> std::optional<legacy::LegacyHeartbeat> {
    if (engine->unlockedVault() != vaultId) return std::nullopt;
    return engine->legacy().pendingLegacyHeartbeat(vaultId);
  };
  std::optional<legacy::LegacyHeartbeat> pending;
  try {
    pending = co_await onCore(*app, std::move(readPending));
  } catch (const std::exception&) {
  }
  std::vector<legacy::LegacyHeartbeat> beats;
  if (pending) beats.push_back(*pending);
  if (fresh) beats.push_back(*fresh);
  for (const auto& beat : beats) {
    bool sent = false;
    try {
      sharing::RelayRequest request =
          legacy::legacyRelayHeartbeatRequest(beat.relayShareId, beat.lastHeartbeatAt, beat.releaseNotBeforeAt);
      sharing::RelayAnswer answer;
      answer = co_await sendToLegacyRelay(engine, *app, std::move(request));
      legacy::requireLegacyRelaySuccess(answer);
      sent = true;
    } catch (const std::exception&) {
    }
    auto record = [engine, vaultId, beat, sent] {
      if (engine->unlockedVault() != vaultId) return false;
      engine->legacy().legacyHeartbeatOutcome(vaultId, beat, sent);
      return true;
    };
    try {
      bool recorded = false;
      recorded = co_await onCore(*app, std::move(record));
      (void)recorded;
    } catch (const std::exception&) {
    }
  }
  try {
    auto awaiting = [engine, vaultId]() -> std::optional<std::pair<std::string, std::string>> {
      if (engine->unlockedVault() != vaultId) return std::nullopt;
      return engine->legacy().legacyPlanAwaitingRelease(vaultId);
    };
    std::optional<std::pair<std::string, std::string>> plan;
    plan = co_await onCore(*app, std::move(awaiting));
    if (!plan) co_return;
    sharing::RelayRequest request = legacy::legacyRelayStatusRequest(plan->second);
    sharing::RelayAnswer answer;
    answer = co_await sendToLegacyRelay(engine, *app, std::move(request));
    const auto releasedAt = legacy::parseLegacyRelayReleasedAt(answer);
    if (!releasedAt) co_return;
    auto release = [engine, vaultId, planId = plan->first, at = *releasedAt] {
      if (engine->unlockedVault() != vaultId) return false;
      engine->legacy().markLegacyPlanReleased(vaultId, planId, at);
      return true;
    };
    bool released = false;
    released = co_await onCore(*app, std::move(release));
    (void)released;
  } catch (const std::exception&) {
  }
}

}  // namespace

void startLegacyHeartbeats(std::shared_ptr<Engine> engine, platform::Application& app) {
  platform::Application* appPtr = &app;
  std::weak_ptr<Engine> weak = engine;
  engine->sessionParts().session().addUnlockStep([weak, appPtr](const std::string& vaultId, bool writer) {
    auto engine = weak.lock();
    if (!engine || !writer) return;
    std::optional<legacy::LegacyHeartbeat> fresh;
    try {
      fresh = engine->legacy().recordLegacyHeartbeat(vaultId, core::events::nowMs());
    } catch (const std::exception&) {
      return;
    }
    // Nothing to tell without a relay. Otherwise not awaited by the unlock.
    if (!engine->relay().baseUrl()) return;
    asio::co_spawn(appPtr->runtime().coreStrand(), runLegacyHeartbeat(engine, appPtr, vaultId, fresh),
                   asio::detached);
  });
}

void registerLegacyCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine) {
  // Whether the legacy relay has an address (the wizard offers cloud delivery only then).
  addCoreCommand(table, "legacy.isLegacyRelayConfigured", [engine](Call&) { return Json(engine->relay().baseUrl().has_value()); });
  addCoreCommand(table, "legacy.getLegacyPlan", [engine](Call&) {
    return planJson(engine->legacy().getLegacyPlan(requireUnlockedVault(*engine)));
  });
  // {contactId, deliveryMode?, inactivityThresholdDays?, legacyPassphraseHint?}
  addCoreCommand(table, "legacy.createLegacyPlan", [engine](Call& call) {
    legacy::NewLegacyPlan plan;
    plan.contactId = take(call.args().text("contactId"));
    if (auto mode = take(call.args().optionalText("deliveryMode"))) plan.deliveryMode = *mode;
    if (auto days = take(call.args().optionalAny("inactivityThresholdDays"))) plan.inactivityThresholdDays = daysArg(*days);
    if (auto hint = take(call.args().optionalAny("legacyPassphraseHint"))) plan.legacyPassphraseHint = hintOf(*hint);
    return engine->legacy().createLegacyPlan(requireUnlockedVault(*engine), plan).toJson();
  });
  // {planId, contactId?, deliveryMode?, inactivityThresholdDays?, legacyPassphraseHint? (null clears)}
  addCoreCommand(table, "legacy.updateLegacyPlanSettings", [engine](Call& call) {
    const std::string planId = take(call.args().text("planId"));
    legacy::LegacyPlanSettings settings;
    settings.contactId = take(call.args().optionalText("contactId"));
    settings.deliveryMode = take(call.args().optionalText("deliveryMode"));
    if (auto days = take(call.args().optionalAny("inactivityThresholdDays"))) settings.inactivityThresholdDays = daysArg(*days);
    // An empty text clears the hint.
    if (auto hint = take(call.args().optionalAny("legacyPassphraseHint"))) settings.legacyPassphraseHint = hintOf(*hint);
    return engine->legacy().updateLegacyPlanSettings(requireUnlockedVault(*engine), planId, settings).toJson();
  });
  // {planId, selection: {assetItemIds, fieldMasks?}}
  addCoreCommand(table, "legacy.setLegacyPlanItems", [engine](Call& call) {
    const std::string planId = take(call.args().text("planId"));
    const auto selection = legacy::legacyItemSelectionFromJson(take(call.args().any("selection")));
    return engine->legacy().setLegacyPlanItems(requireUnlockedVault(*engine), planId, selection).toJson();
  });
  addCoreCommand(table, "legacy.setLegacyPlanThreshold", [engine](Call& call) {
    const std::string planId = take(call.args().text("planId"));
    const int days = daysArg(take(call.args().any("days")));
    return engine->legacy().setLegacyPlanThreshold(requireUnlockedVault(*engine), planId, days).toJson();
  });
  // {planId, passphrase, download?}: {plan, fileText, fileName}; a stale relay copy is withdrawn. The
  // vault's master password is refused as the passphrase (legacy_passphrase_is_master).
  table.async("legacy.buildLegacyPackage", [engine](Call call) -> asio::awaitable<Result<Json>> {
    std::optional<ErrorText> failure;
    Json out;
    try {
      const std::string planId = take(call.args().text("planId"));
      const std::string passphrase = passphraseArg(call);
      const auto downloadArg = take(call.args().optionalAny("download"));
      if (downloadArg && !downloadArg->is_boolean()) refuseArgs("download must be true or false.");
      const bool download = downloadArg ? downloadArg->get<bool>() : true;
      auto build = [engine, planId, passphrase, download] {
        const std::string vaultId = requireUnlockedVault(*engine);
        // The executor must never be handed the key to the whole vault.
        if (engine->sessionParts().session().sharePassphraseMatchesMasterPassword(passphrase)) {
          throw core::i18n::catalogueError(kPassphraseIsMasterCode, "legacy.wizard.errorPassphraseMaster");
        }
        return engine->legacy().buildLegacyPackage(vaultId, planId, passphrase, download);
      };
      legacy::BuiltLegacyPackage built;
      built = co_await onCore(call.app, std::move(build));
      co_await withdrawQuietly(engine, call.app, built.withdrawRelayPlanId);
      out = Json{{"plan", built.plan.toJson()},
                 {"fileText", legacy::legacyFileText(built.file)},
                 {"fileName", built.downloadName}};
    } catch (const core::Error& e) {
      failure = fail(e.code(), e.what());
    }
    if (failure) co_return *failure;
    co_return out;
  });
  // {planId, fileText?}: the file is needed for cloud delivery, which uploads it before the plan turns active.
  table.async("legacy.activateLegacyPlan", [engine](Call call) -> asio::awaitable<Result<Json>> {
    std::optional<ErrorText> failure;
    Json out;
    try {
      const std::string planId = take(call.args().text("planId"));
      std::optional<legacy::LegacyFile> file;
      if (auto text = take(call.args().optionalText("fileText"))) {
        if (text->size() > kMaxLegacyFileText) refuseArgs("fileText is too long.");
        file = legacy::parseLegacyFile(*text);
      }
      auto prepare = [engine, planId, file] {
        return engine->legacy().prepareLegacyActivation(requireUnlockedVault(*engine), planId, file);
      };
      legacy::LegacyActivation activation;
      activation = co_await onCore(call.app, std::move(prepare));
      std::optional<std::string> relayPlanId;
      if (activation.upload) {
        sharing::RelayRequest request = legacy::legacyRelayCreateRequest(*activation.upload);
        sharing::RelayAnswer answer;
        answer = co_await sendToLegacyRelay(engine, call.app, std::move(request));
        relayPlanId = legacy::parseLegacyRelayPlanId(answer);
      }
      auto complete = [engine, activation, relayPlanId] {
        return engine->legacy().completeLegacyActivation(requireUnlockedVault(*engine), activation, relayPlanId);
      };
      legacy::LegacyPlan plan;
      plan = co_await onCore(call.app, std::move(complete));
      out = plan.toJson();
    } catch (const core::Error& e) {
      failure = fail(e.code(), e.what());
    }
    if (failure) co_return *failure;
    co_return out;
  });
  addCoreCommand(table, "legacy.pauseLegacyPlan", [engine](Call& call) {
    const std::string planId = take(call.args().text("planId"));
    return engine->legacy().pauseLegacyPlan(requireUnlockedVault(*engine), planId).toJson();
  });
  addCoreCommand(table, "legacy.resumeLegacyPlan", [engine](Call& call) {
    const std::string planId = take(call.args().text("planId"));
    return engine->legacy().resumeLegacyPlan(requireUnlockedVault(*engine), planId).toJson();
  });
  table.async("legacy.revokeLegacyPlan", [engine](Call call) -> asio::awaitable<Result<Json>> {
    std::optional<ErrorText> failure;
    Json out;
    try {
      const std::string planId = take(call.args().text("planId"));
      auto revoke = [engine, planId] { return engine->legacy().revokeLegacyPlan(requireUnlockedVault(*engine), planId); };
      legacy::LegacyRevoked revoked;
      revoked = co_await onCore(call.app, std::move(revoke));
      co_await withdrawQuietly(engine, call.app, revoked.withdrawRelayPlanId);
      out = revoked.plan.toJson();
    } catch (const core::Error& e) {
      failure = fail(e.code(), e.what());
    }
    if (failure) co_return *failure;
    co_return out;
  });
  // {origin?, fileLocationHint?}: the instructions text of the current plan and its file name.
  addCoreCommand(table, "legacy.buildLegacyInstructions", [engine](Call& call) {
    const std::string origin = linkOriginArg(call);
    const auto location = take(call.args().optionalText("fileLocationHint"));
    if (location && location->size() > kMaxHint) refuseArgs("fileLocationHint is too long.");
    const std::string vaultId = requireUnlockedVault(*engine);
    const auto plan = engine->legacy().getLegacyPlan(vaultId);
    if (!plan) throw core::Error(legacy::kLegacyPlanNotFoundCode, "Legacy plan not found.");
    const auto contact =
        core::contacts::getSecureContactById(engine->sqlClient().openVaultDb(vaultId), plan->contactId);
    legacy::LegacyInstructions input;
    input.contactName = contact ? contact->displayName : std::string();
    input.itemCount = static_cast<std::int64_t>(plan->itemSelection.assetItemIds.size());
    input.inactivityThresholdDays = plan->inactivityThresholdDays;
    input.releaseNotBeforeAt = legacy::legacyReleaseNotBeforeAt(core::events::nowMs(), plan->inactivityThresholdDays);
    input.passphraseHint = plan->legacyPassphraseHint;
    input.fileLocationHint = location;
    const std::string date =
        core::i18n::formatLongDate(core::i18n::translator().getUiLocale(), input.releaseNotBeforeAt);
    return Json{{"text", legacy::buildLegacyInstructionsText(input, date, origin + "/legacy/import")},
                {"fileName", legacy::legacyInstructionsDownloadName(input.contactName)}};
  });
  // {category}: the category's payload field keys and its default share mask (the wizard's field lists).
  addCoreCommand(table, "legacy.categoryShareFields", [engine](Call& call) {
    const std::string category = take(call.args().text("category"));
    requireUnlockedVault(*engine);
    const core::templates::TemplatePtr templ = engine->templates().findBySlug(category);
    const Json templJson = templ ? *templ : Json(nullptr);
    return Json{{"fieldKeys", core::templates::fieldKeysForItem(templJson)},
                {"defaultMask", core::templates::defaultShareFieldMask(templJson)}};
  });
  // {path} of a file chosen in the open dialog (or handed to the program): {fileText}. No vault needed.
  addCoreCommand(table, "legacy.readLegacyFile", [engine](Call& call) {
    const std::string path = take(call.args().text("path"));
    if (!engine->isPickedFile(path)) {
      throw core::Error("file_not_picked", "Only a file chosen in the open dialog can be read.");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) throw core::Error("file_unreadable", "Could not read the package file.");
    std::string text;
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
      text.append(buffer, static_cast<std::size_t>(in.gcount()));
      if (text.size() > kMaxLegacyFileText) throw core::Error("file_too_large", "The package file is too large.");
    }
    return Json{{"fileText", text}};
  });
  // {fileText}: {releaseNotBeforeAt, createdAt, releaseDue}. No vault needed.
  addCoreCommand(table, "legacy.parseLegacyFile", [](Call& call) {
    const std::string text = legacyTextArg(call, "fileText", kMaxLegacyFileText);
    return fileSummary(legacy::parseLegacyFile(text), core::events::nowMs());
  });
  // {fileText, passphrase, refuseMasterPassword?}: the package's records, for the executor to look at.
  // No vault needed. With refuseMasterPassword (the relay's page), the unlocked vault's master password
  // is refused as the passphrase before anything is read or counted as an attempt.
  addCoreCommand(table, "legacy.openLegacyFile", [engine](Call& call) {
    const std::string text = legacyTextArg(call, "fileText", kMaxLegacyFileText);
    const std::string passphrase = passphraseArg(call);
    const auto refuseArg = take(call.args().optionalAny("refuseMasterPassword"));
    if (refuseArg && !refuseArg->is_boolean()) refuseArgs("refuseMasterPassword must be true or false.");
    if (refuseArg && refuseArg->get<bool>() &&
        engine->sessionParts().session().sharePassphraseMatchesMasterPassword(passphrase)) {
      throw core::i18n::catalogueError(kPassphraseIsMasterCode, "legacy.wizard.errorPassphraseMaster");
    }
    const legacy::LegacyFile file = legacy::parseLegacyFile(text);
    return packageJson(*engine, legacy::openLegacyPackage(passphrase, file, core::events::nowMs(), engine->shareAttempts()));
  });
  // {fileText, passphrase}: the records imported into the unlocked vault, as list rows.
  addCoreCommand(table, "legacy.importLegacyFile", [engine](Call& call) {
    const std::string text = legacyTextArg(call, "fileText", kMaxLegacyFileText);
    const std::string passphrase = passphraseArg(call);
    requireUnlockedVault(*engine);
    const legacy::LegacyFile file = legacy::parseLegacyFile(text);
    const auto package = legacy::openLegacyPackage(passphrase, file, core::events::nowMs(), engine->shareAttempts());
    Json out = Json::array();
    for (const auto& item : engine->legacy().importLegacyItems(package)) out.push_back(item.toListRow().toJson());
    return out;
  });
  // {planId}: the relay copy by its link, without a session: {fileText} or {locked: {releaseNotBeforeAt}}.
  table.async("legacy.fetchReleasedLegacyPlan", [engine](Call call) -> asio::awaitable<Result<Json>> {
    std::optional<ErrorText> failure;
    Json out;
    try {
      const std::string planId = take(call.args().text("planId"));
      sharing::RelayRequest request = legacy::legacyRelayFetchRequest(planId, false);
      auto base = [engine] { return engine->relay().baseUrl(); };
      std::optional<std::string> address;
      address = co_await onCore(call.app, std::move(base));
      if (!address) throw core::Error(legacy::kLegacyRelayNotConfiguredCode, legacy::kLegacyRelayNotConfiguredText);
      sharing::RelayAnswer answer;
      answer = co_await RelayParts::send(*address, std::move(request));
      const legacy::FetchedLegacyPlan fetched = legacy::parseFetchedLegacyPlan(answer, true);
      if (fetched.locked) {
        out = Json{{"locked", *fetched.locked}};
      } else {
        out = Json{{"fileText", *fetched.fileText}};
      }
    } catch (const core::Error& e) {
      failure = fail(e.code(), e.what());
    }
    if (failure) co_return *failure;
    co_return out;
  });
}

}  // namespace obx::app
