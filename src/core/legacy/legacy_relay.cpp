/*
 * Builds the requests for a relay's legacy plans and reads its answers, without sending anything
 * or keeping state. A caller sends the returned request by its own means and hands the answer to
 * the matching parser, which checks the status first, then the JSON, then the members it needs.
 * The plan id read from a create answer goes into the paths of later requests, where its
 * characters are checked. Refused ids, failed statuses and unusable answers are thrown as Error
 * with a code.
 */
#include "core/legacy/legacy_relay.h"

#include "core/util/bounded_json.h"
#include "core/util/error.h"

namespace obx::core::legacy {

namespace {

using Json = nlohmann::json;
using sharing::RelayAnswer;
using sharing::RelayRequest;

constexpr const char* kInvalidAnswer = "Invalid legacy relay response.";
constexpr std::size_t kMaxRelayErrorText = 500;

// The last member is the session flag: requests with a JSON body always ask for a session.
RelayRequest jsonRequest(std::string method, std::string path, const Json& body) {
  RelayRequest r{std::move(method), std::move(path), {}, body.dump(), true};
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

// For requests without a body. With session false, no header is set either.
RelayRequest bareRequest(std::string method, std::string path, bool session) {
  RelayRequest r{std::move(method), std::move(path), {}, {}, session};
  if (session) r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

// Ids go into the path: anything but the characters of a plain id is refused rather than escaped.
std::string pathId(std::string_view id) {
  // The limit of 200 bytes is the one parseLegacyRelayPlanId applies to ids it accepts.
  if (id.empty() || id.size() > 200) throw Error(sharing::kRelayAnswerInvalidCode, "Invalid legacy relay plan id.");
  for (char ch : id) {
    const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                       ch == '-' || ch == '_' || ch == '.';
    if (!plain) throw Error(sharing::kRelayAnswerInvalidCode, "Invalid legacy relay plan id.");
  }
  return std::string(id);
}

// Unreadable JSON and JSON that is not an object both give nullopt; the caller decides whether
// that is an error, a fallback text or an empty object.
std::optional<Json> objectBody(const RelayAnswer& answer) {
  const util::JsonParse parsed = util::parseBoundedJson(answer.body);
  if (!parsed || !parsed.value.is_object()) return std::nullopt;
  return parsed.value;
}

std::optional<std::int64_t> integerOf(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  // A number written with a fraction or exponent is accepted and cut toward zero, so 5.9 gives 5.
  const double value = it->get<double>();
  // The bounds lie just inside the 64-bit range, since casting a double beyond it is undefined;
  // 1e19 gives nullopt. The negated form refuses NaN too.
  if (!(value >= -9.2e18 && value <= 9.2e18)) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

// A missing member, null and any other type all count as absent.
std::optional<std::string> textOf(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Json requireObject(const RelayAnswer& answer) {
  auto body = objectBody(answer);
  if (!body) throw Error(sharing::kRelayAnswerInvalidCode, kInvalidAnswer);
  return std::move(*body);
}

}  // namespace

RelayRequest legacyRelayCreateRequest(const CreateLegacyRelayPlan& plan) {
  Json body = {{"ciphertextBase64", plan.ciphertextBase64},
               {"releaseNotBeforeAt", plan.releaseNotBeforeAt},
               {"lastHeartbeatAt", plan.lastHeartbeatAt}};
  // Without a recipient the member is left out, not sent as null.
  if (plan.recipientKeyDid) body["recipientKeyDid"] = *plan.recipientKeyDid;
  return jsonRequest("POST", "/v1/legacy-plans", body);
}

RelayRequest legacyRelayHeartbeatRequest(std::string_view planId, std::int64_t lastHeartbeatAt,
                                         std::int64_t releaseNotBeforeAt) {
  return jsonRequest("POST", "/v1/legacy-plans/" + pathId(planId) + "/heartbeat",
                     {{"lastHeartbeatAt", lastHeartbeatAt}, {"releaseNotBeforeAt", releaseNotBeforeAt}});
}

RelayRequest legacyRelayStatusRequest(std::string_view planId) {
  return bareRequest("GET", "/v1/legacy-plans/" + pathId(planId) + "/status", true);
}

RelayRequest legacyRelayDeleteRequest(std::string_view planId) {
  return bareRequest("DELETE", "/v1/legacy-plans/" + pathId(planId), true);
}

RelayRequest legacyRelayInboxRequest() { return bareRequest("GET", "/v1/legacy-plans/inbox", true); }

RelayRequest legacyRelayFetchRequest(std::string_view planId, bool authenticated) {
  return bareRequest("GET", "/v1/legacy-plans/" + pathId(planId), authenticated);
}

RelayRequest legacyRelayAckRequest(std::string_view planId, std::string_view disposition) {
  return jsonRequest("POST", "/v1/legacy-plans/" + pathId(planId) + "/ack", {{"disposition", disposition}});
}

// Locked (423) has its own code and text, whatever the body says. For other failures the relay's
// "error" text is shown if it has 1 to 500 bytes; an HTML page with status 502 gives the general
// text.
void requireLegacyRelaySuccess(const RelayAnswer& answer) {
  if (answer.status >= 200 && answer.status < 300) return;
  if (answer.status == 423) throw Error(kLegacyRelayLockedCode, kLegacyRelayLockedText);
  std::string text = kLegacyRelayFailedText;
  if (const auto body = objectBody(answer)) {
    if (const auto error = textOf(*body, "error"); error && !error->empty() && error->size() <= kMaxRelayErrorText) {
      text = *error;
    }
  }
  throw Error(sharing::kRelayRequestFailedCode, text);
}

std::string parseLegacyRelayPlanId(const RelayAnswer& answer) {
  requireLegacyRelaySuccess(answer);
  const auto id = textOf(requireObject(answer), "planId");
  if (!id || id->empty() || id->size() > 200) throw Error(sharing::kRelayAnswerInvalidCode, kInvalidAnswer);
  return *id;
}

std::optional<std::int64_t> parseLegacyRelayReleasedAt(const RelayAnswer& answer) {
  requireLegacyRelaySuccess(answer);
  const Json body = requireObject(answer);
  const auto it = body.find("releasedAt");
  // Missing or null means not released yet. A value of another type, such as "soon", is an invalid
  // answer, so it cannot be mistaken for that.
  if (it == body.end() || it->is_null()) return std::nullopt;
  const auto at = integerOf(body, "releasedAt");
  if (!at) throw Error(sharing::kRelayAnswerInvalidCode, kInvalidAnswer);
  return at;
}

std::vector<LegacyRelayInboxPlan> parseLegacyRelayInbox(const RelayAnswer& answer) {
  requireLegacyRelaySuccess(answer);
  const Json body = requireObject(answer);
  const auto plans = body.find("plans");
  if (plans == body.end() || !plans->is_array()) throw Error(sharing::kRelayAnswerInvalidCode, kInvalidAnswer);
  std::vector<LegacyRelayInboxPlan> out;
  for (const auto& item : *plans) {
    // A missing list fails the whole answer, but a bad entry is just skipped, so it does not hide
    // the usable plans beside it.
    if (!item.is_object()) continue;
    const auto id = textOf(item, "id");
    const auto release = integerOf(item, "releaseNotBeforeAt");
    if (!id || id->empty() || !release) continue;
    out.push_back({*id, *release, textOf(item, "senderKeyDid")});
  }
  return out;
}

FetchedLegacyPlan parseFetchedLegacyPlan(const RelayAnswer& answer, bool lockedAsResult) {
  // Has to come before the success check, which throws on 423. The result holds either the file
  // text or the locked details; an unreadable locked body becomes an empty object.
  if (lockedAsResult && answer.status == 423) {
    return {std::nullopt, objectBody(answer).value_or(Json::object())};
  }
  requireLegacyRelaySuccess(answer);
  // The body is passed on as received, without parsing.
  return {answer.body, std::nullopt};
}

// Broken JSON, a non-object and a missing or empty planId give nullopt instead of an error.
std::optional<std::string> legacyPlanIdOfTransportRef(std::string_view transportRefJson) {
  const util::JsonParse parsed = util::parseBoundedJson(transportRefJson);
  if (!parsed || !parsed.value.is_object()) return std::nullopt;
  auto id = textOf(parsed.value, "planId");
  if (!id || id->empty()) return std::nullopt;
  return id;
}

}  // namespace obx::core::legacy
