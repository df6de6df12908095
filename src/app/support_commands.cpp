// "support.getBugReportVaultFields" answers the vault members the report will carry (the form's
// preview). "support.submitBugReport" {report}: sends the user's bug report to the cloud API's support route
// ("/api/support/bug-report" under the build's public API address, the test override of RelayParts
// included) with the program's HTTP client. The page gives only the report's texts and its own
// surroundings; the engine adds the unlocked vault's Key DID and vault fields itself
// (core/support/bug_report.h) and answers {referenceCode} or {error: {message, status}}: a refused or
// unreachable route is an answer the form shows, not a failure of the command. Nothing is stored.
#include <nlohmann/json.hpp>

#include "app/command_args.h"
#include "app/commands.h"
#include "core/support/bug_report.h"
#include "platform/application.h"
#include "platform/net/http_client.h"

namespace obx::app {

namespace {

using platform::Call;
using platform::Json;
namespace asio = platform::asio;
namespace support = core::support;

constexpr auto kSubmitTimeout = std::chrono::seconds(20);
constexpr std::uint64_t kMaxAnswerBytes = 64 * 1024;

struct PreparedReport {
  std::optional<std::string> base;
  Json body;
};

// The unlocked vault's facts for the report; nothing while no vault is unlocked.
std::optional<support::BugReportVault> reportVault(Engine& engine) {
  auto& session = engine.sessionParts().session();
  const auto vaultId = session.getActiveVaultId();
  if (!vaultId || session.getVaultKey() == nullptr) return std::nullopt;
  support::BugReportVault vault;
  vault.vaultId = *vaultId;
  if (const auto* keys = session.getVaultSigningKeys()) vault.signingKeyDid = keys->keyDid;
  try {
    const auto meta = engine.vaultMeta().getVaultMeta(*vaultId);
    if (meta && meta->is_object()) {
      if (const auto did = meta->find("keyDid"); did != meta->end() && did->is_string()) vault.metaKeyDid = did->get<std::string>();
      if (const auto sync = meta->find("syncEnabled"); sync != meta->end() && sync->is_boolean()) vault.syncEnabled = sync->get<bool>();
    }
  } catch (const std::exception&) {
    // An unreadable metadata leaves the signing keys' Key DID as the prefix's source.
  }
  return vault;
}

asio::awaitable<PreparedReport> prepareOnCore(std::shared_ptr<Engine> engine, Json report) {
  PreparedReport prepared;
  prepared.body = support::buildBugReportBody(report, reportVault(*engine));
  prepared.base = engine->relay().baseUrl();
  co_return prepared;
}

asio::awaitable<Json> submit(platform::Application& app, std::shared_ptr<Engine> engine, Json report) {
  // g++ 12: the awaited call takes a named coroutine and assigns to a variable declared before it.
  auto work = prepareOnCore(engine, std::move(report));
  PreparedReport prepared;
  prepared = co_await asio::co_spawn(app.runtime().coreStrand(), std::move(work), asio::use_awaitable);
  if (!prepared.base) co_return support::bugReportFailure(std::string(support::kSupportNotConfigured), 0).toJson();
  std::string base = *prepared.base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  platform::HttpRequest request;
  request.method = "POST";
  request.url = base + std::string(support::kBugReportPath);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = prepared.body.dump();
  request.timeout = kSubmitTimeout;
  request.maxBytes = kMaxAnswerBytes;
  Result<platform::HttpResponse> answer = co_await platform::httpRequest(std::move(request));
  if (!answer) co_return support::bugReportFailure(std::string(support::kSubmitFailedText), 0).toJson();
  co_return support::readBugReportAnswer(answer.value().status, answer.value().body).toJson();
}

}  // namespace

void registerSupportCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine) {
  // What the form previews of the vault: the environment's vault members, or null while none is unlocked.
  addCoreCommand(table, "support.getBugReportVaultFields", [engine](Call&) {
    const auto vault = reportVault(*engine);
    return vault ? support::bugReportVaultFields(*vault) : Json(nullptr);
  });
  table.async("support.submitBugReport", [engine](Call call) -> asio::awaitable<Result<Json>> {
    Json report;
    try {
      report = take(call.args().any("report"));
    } catch (const ArgumentFailure& failure) {
      co_return failure.error;
    }
    std::optional<ErrorText> failure;
    Json answer;
    try {
      answer = co_await submit(call.app, engine, std::move(report));
    } catch (const core::Error& error) {
      failure = fail(error.code(), error.what());
    } catch (const std::exception& error) {
      failure = fail(error.what());
    }
    if (failure) co_return *failure;
    co_return answer;
  });
}

}  // namespace obx::app
