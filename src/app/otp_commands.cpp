// One-time passwords and generated passwords for the page: the live code of a record's
// authenticator (asked once a second, so it is one record read and one HMAC, and it never answers
// the secret), the code of a secret still being edited, the otpauth link and the authenticator
// settings the editor applies, the links between authenticators and logins, and the password
// generator. Every rule stays here; the page keeps no copy of them.
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "app/travel_visibility.h"
#include "core/otp/otpauth.h"
#include "core/otp/password_generator.h"
#include "core/otp/totp_links.h"
#include "core/otp/totp_settings.h"

namespace obx::app {

namespace {

using platform::Call;
using platform::Json;
namespace otp = core::otp;

// Used for the refusals worded in this file. Failures from call.args() are passed on as they come,
// with the code they already carry.
constexpr const char* kInvalidArgs = "invalid_args";

// A new service is built for each command, so no link state is carried from one command to the
// next. The last context member is a probe, not a flag: it reads the session at the moment the
// service asks, so a lock after this call still counts. It captures the engine by reference, so
// the service must not outlive the engine; the handlers below use it as a temporary while they
// hold the shared pointer.
otp::TotpLinkService links(Engine& engine) {
  return otp::TotpLinkService(otp::TotpLinkContext{
      engine.assets().items(), engine.sqlClient(), engine.writer(), [&engine] {
        // A missing key and an empty one both count as locked.
        const auto* key = engine.sessionParts().session().getVaultKey();
        return key != nullptr && !key->empty();
      }});
}

// The settings a page passes with a secret it is editing: absent means the default; anything else
// must be what a stored setting could hold.
Result<otp::TotpOptions> totpOptions(const Call& call) {
  otp::TotpOptions options;
  // Two layers are tested here: the outer result fails on an unusable argument, while the inner
  // optional is empty when the page left the argument out, and the default then stays.
  auto period = call.args().optionalU64("period");
  if (!period) return period.failure();
  if (period.value()) {
    // Both ends of 1 to kMaxTotpPeriod are allowed.
    if (*period.value() == 0 || *period.value() > otp::kMaxTotpPeriod)
      return fail(kInvalidArgs, "`period` must be a positive whole number of seconds.");
    options.period = *period.value();
  }
  auto digits = call.args().optionalU64("digits");
  if (!digits) return digits.failure();
  if (digits.value()) {
    // The limits are widened to 64 bits instead of the argument being narrowed first. 4294967302
    // is 2^32 + 6 and would become 6 in an int, passing as a valid digit count.
    if (*digits.value() < static_cast<std::uint64_t>(otp::kMinTotpDigits) ||
        *digits.value() > static_cast<std::uint64_t>(otp::kMaxTotpDigits))
      return fail(kInvalidArgs, "`digits` must be 6, 7 or 8.");
    options.digits = static_cast<int>(*digits.value());
  }
  return options;
}

// `any` takes any JSON value, so the object check is made here, before the otp functions look up
// fields by name.
Result<Json> payloadArg(const Call& call) {
  auto payload = call.args().any("payload");
  if (!payload) return payload.failure();
  if (!payload.value().is_object()) return fail(kInvalidArgs, "`payload` must be an object.");
  return payload;
}

// Absence is tested first, so a missing list becomes an empty one. A list that is there is read
// again by textList, which does the checking of its elements.
Result<std::vector<std::string>> optionalTextListArg(const Call& call, std::string_view key) {
  auto present = call.args().optionalAny(key);
  if (!present) return present.failure();
  if (!present.value()) return std::vector<std::string>();
  return call.args().textList(key);
}

// Keeps the order of the items. Starting from Json::array() makes an empty list answer [] where a
// default Json would answer null.
Json itemsJson(const std::vector<core::assets::AssetItem>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item.toJson());
  return out;
}

}  // namespace

void registerOtpCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine) {
  // Codes.
  table.core("otp.getItemTotpCode", [engine](Call& call) -> Result<Json> {
    auto id = call.args().text("id");
    if (!id) return id.failure();
    // The clock is read here and handed in as milliseconds, so the code and its counter come from
    // one instant.
    return links(*engine).currentItemCode(id.value(), otp::currentTimeMs()).toJson();
  });
  table.core("otp.generateTotpFromBase32", [](Call& call) -> Result<Json> {
    auto secret = call.args().text("secret");
    if (!secret) return secret.failure();
    auto options = totpOptions(call);
    if (!options) return options.failure();
    // The options are checked before the secret is decoded, so a bad period or digit count is
    // refused before a bad secret. With a period of 60, a clock at 125 seconds gives counter 2.
    const otp::TotpResult result = otp::generateTotpFromBase32(secret.value(), otp::currentTimeMs(), options.value());
    return Json{{"code", result.code}, {"secondsRemaining", result.secondsRemaining}, {"counter", result.counter}};
  });

  // The editor's steps over a payload it holds.
  table.core("otp.parseOtpauthUrl", [](Call& call) -> Result<Json> {
    auto url = call.args().text("url");
    if (!url) return url.failure();
    const otp::OtpauthParams params = otp::parseOtpauthUrl(url.value());
    // A setting the link does not state is answered as null, not as the default, so the page can
    // tell the two apart.
    return Json{{"secret", params.secret},
                {"period", params.period ? Json(*params.period) : Json(nullptr)},
                {"digits", params.digits ? Json(*params.digits) : Json(nullptr)}};
  });
  table.core("otp.applyOtpauthPaste", [](Call& call) -> Result<Json> {
    auto payload = payloadArg(call);
    if (!payload) return payload.failure();
    auto extras = optionalTextListArg(call, "extraFieldTypes");
    if (!extras) return extras.failure();
    auto field = call.args().optionalText("fieldType");
    if (!field) return field.failure();
    auto url = call.args().text("url");
    if (!url) return url.failure();
    // Without `fieldType` the secret goes to kTotpSecretField. The result is a new payload and a
    // new type list for the page to take over; this command stores nothing.
    const otp::OtpauthApplied applied = otp::applyOtpauthPaste(
        payload.value(), extras.value(), field.value().value_or(otp::kTotpSecretField), url.value());
    return Json{{"payload", applied.payload}, {"extraFieldTypes", applied.extraFieldTypes}};
  });
  table.core("otp.readTotpSettings", [](Call& call) -> Result<Json> {
    auto payload = payloadArg(call);
    if (!payload) return payload.failure();
    const otp::TotpSettings settings = otp::readTotpSettings(payload.value());
    // `period` and `digits` are the values in effect, while `custom` is worked out separately from
    // the payload. Stored digits of "12" are read as 6 and still count as custom.
    return Json{{"period", settings.period},
                {"digits", settings.digits},
                {"custom", otp::hasCustomTotpSettings(payload.value())}};
  });
  table.core("otp.withTotpMetaFieldTypes", [](Call& call) -> Result<Json> {
    auto payload = payloadArg(call);
    if (!payload) return payload.failure();
    auto extras = optionalTextListArg(call, "extraFieldTypes");
    if (!extras) return extras.failure();
    return Json(otp::withTotpMetaFieldTypes(extras.value(), payload.value()));
  });

  // Links between authenticators and logins.
  table.core("otp.getTotpLinkedCredentialId", [engine](Call& call) -> Result<Json> {
    auto id = call.args().text("totpItemId");
    if (!id) return id.failure();
    const auto linked = links(*engine).getTotpLinkedCredentialId(id.value());
    return linked ? Json(*linked) : Json(nullptr);
  });
  table.core("otp.setTotpLinkedCredential", [engine](Call& call) -> Result<Json> {
    auto id = call.args().text("totpItemId");
    if (!id) return id.failure();
    // An empty optional is passed on to the service, so null is not refused as an argument.
    auto credential = call.args().optionalText("credentialItemId");
    if (!credential) return credential.failure();
    // A refusal by the service leaves as an exception, so the null below is reached after a
    // successful call.
    links(*engine).setTotpLinkedCredential(id.value(), credential.value());
    return Json(nullptr);
  });
  table.core("otp.listTotpItemsLinkedToCredential", [engine](Call& call) -> Result<Json> {
    auto id = call.args().text("credentialItemId");
    if (!id) return id.failure();
    return itemsJson(links(*engine).listTotpItemsLinkedToCredential(id.value()));
  });
  table.core("otp.getLinkedTotpForCredential", [engine](Call& call) -> Result<Json> {
    auto id = call.args().text("credentialItemId");
    if (!id) return id.failure();
    // The view is taken once and lent by reference to the filter, so it must stay alive until the
    // lookup returns. The filter judges each candidate by id, category and title.
    const TravelView view = travelView(*engine);
    const auto info = links(*engine).getLinkedTotpForCredential(
        id.value(), [&view](const core::assets::AssetItem& item) { return view.shows(item.id, item.category, item.title); });
    return info ? info->toJson() : Json(nullptr);
  });
  table.core("otp.listCredentialsWithTotp", [engine](Call&) -> Result<Json> {
    Json out = Json::array();
    for (const auto& entry : links(*engine).listCredentialsWithTotp()) out.push_back(entry.toJson());
    return out;
  });
  table.core("otp.unlinkTotpItemsFromCredential", [engine](Call& call) -> Result<Json> {
    auto id = call.args().text("credentialItemId");
    if (!id) return id.failure();
    // Answers the number of authenticators unlinked, 0 when none was linked.
    return Json(links(*engine).unlinkTotpItemsFromCredential(id.value()));
  });

  // The editor's "Generate".
  table.core("otp.generateFieldPassword", [](Call& call) -> Result<Json> {
    auto length = call.args().optionalU64("length");
    if (!length) return length.failure();
    // Compared in 64 bits before it is narrowed: 4294967308 is 2^32 + 12 and a plain cast would
    // turn it into 12. It becomes kMaxPasswordLength + 1 instead, which the generator refuses.
    const std::uint64_t asked = length.value().value_or(otp::kDefaultPasswordLength);
    // Anything beyond the int range is out of range too; the generator words the refusal.
    const int clamped = asked > static_cast<std::uint64_t>(otp::kMaxPasswordLength) ? otp::kMaxPasswordLength + 1
                                                                                      : static_cast<int>(asked);
    return Json(otp::generateFieldPassword(clamped));
  });
}

}  // namespace obx::app
