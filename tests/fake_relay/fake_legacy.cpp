/*
 * Keeps uploaded plans in memory and answers requests about them, deciding by the caller's role
 * and the injected clock what may be read or changed. The public handle takes the lock and passes
 * to the one in State, which checks the session headers, then the path, then the plan and the
 * role. No timer releases a plan: releasedAt works it out when asked, and fetch, heartbeat and
 * status rely on it. Test-side methods share the mutex and hand out copies.
 */
#include "fake_legacy.h"

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/crypto/crypto.h"
#include "core/util/encoding.h"

namespace obx::testing {

namespace http = boost::beast::http;
using Json = nlohmann::json;

namespace {

constexpr std::string_view kRoot = "/v1/legacy-plans";

FakeCloudReply legacyJson(unsigned status, const Json& body) { return {status, body.dump(), "application/json", {}}; }
FakeCloudReply legacyError(unsigned status, const std::string& text) { return legacyJson(status, Json{{"error", text}}); }

// The contains test comes first because operator[] on a const Json needs the key to exist. A
// number written as 5.0 is refused too.
bool isInteger(const Json& body, const char* key) { return body.contains(key) && body[key].is_number_integer(); }

}  // namespace

struct FakeLegacy::State {
  std::function<int64_t()> clock;
  SessionCheck session;
  mutable std::mutex mutex;
  std::map<std::string, Plan> plans;
  std::vector<Heartbeat> heartbeats;

  // The release time of a plan as the relay's clock sees it now.
  std::optional<int64_t> releasedAt(const Plan& plan) const {
    // A test's release wins; a plan that came due by itself reports the planned time, not the time
    // of asking. With releaseNotBeforeAt 1000, a clock at 999 gives nothing and one at 5000 gives
    // 1000.
    if (plan.releasedAt) return plan.releasedAt;
    if (clock() >= plan.releaseNotBeforeAt) return plan.releaseNotBeforeAt;
    return std::nullopt;
  }

  // The signed-in Key DID; nothing without session headers; an error answer for headers that sign in no one.
  std::optional<std::string> caller(const Request& request, std::optional<FakeCloudReply>& refused) {
    const std::string did(request["X-Vault-Key-Did"]);
    const std::string token(request["X-Session-Token"]);
    if (did.empty() && token.empty()) return std::nullopt;
    // One header without the other is a failed sign-in, so session is asked only when both are
    // present. Both failure and anonymity return nothing; refused tells them apart.
    auto signedIn = did.empty() || token.empty() ? std::nullopt : session(did, token);
    if (!signedIn) refused = legacyError(401, "Unauthorized");
    return signedIn;
  }

  FakeCloudReply upload(const Json& body, const std::string& did) {
    if (!body.is_object() || !body["ciphertextBase64"].is_string() || !isInteger(body, "releaseNotBeforeAt") ||
        !isInteger(body, "lastHeartbeatAt")) {
      return legacyError(400, "Invalid legacy plan");
    }
    Plan plan;
    try {
      const Bytes bytes = util::base64Decode(body["ciphertextBase64"].get<std::string>());
      plan.bytes.assign(bytes.begin(), bytes.end());
    } catch (const std::exception&) {
      return legacyError(400, "Invalid legacy plan encoding");
    }
    if (body.contains("recipientKeyDid")) {
      if (!body["recipientKeyDid"].is_string()) return legacyError(400, "Invalid recipientKeyDid");
      plan.recipientKeyDid = body["recipientKeyDid"].get<std::string>();
    }
    plan.id = "lp-" + util::hexEncode(core::crypto::randomBytes(8));
    plan.ownerKeyDid = did;
    plan.releaseNotBeforeAt = body["releaseNotBeforeAt"];
    plan.lastHeartbeatAt = body["lastHeartbeatAt"];
    plans[plan.id] = plan;
    return legacyJson(200, {{"planId", plan.id}});
  }

  FakeCloudReply inbox(const std::string& did) {
    Json list = Json::array();
    for (const auto& [id, plan] : plans) {
      // An empty recipientKeyDid is unequal to any string, so unaddressed plans drop out here.
      // Held plans are listed along with released ones.
      if (plan.deleted || plan.disposition || plan.recipientKeyDid != did) continue;
      list.push_back({{"id", id}, {"releaseNotBeforeAt", plan.releaseNotBeforeAt}, {"senderKeyDid", plan.ownerKeyDid}});
    }
    return legacyJson(200, {{"plans", list}});
  }

  FakeCloudReply fetch(const Plan& plan, const std::optional<std::string>& did) {
    // The role is judged before the release time: while an addressed plan is held, a signed-in
    // third party gets 403, but its owner, its recipient or an anonymous caller gets 423.
    if (did && *did != plan.ownerKeyDid && plan.recipientKeyDid && *did != *plan.recipientKeyDid) {
      return legacyError(403, "Not the executor of this plan");
    }
    if (!releasedAt(plan)) {
      return legacyJson(423, {{"error", "Not yet released"}, {"releaseNotBeforeAt", plan.releaseNotBeforeAt}});
    }
    return {200, plan.bytes, "application/octet-stream", {}};
  }

  FakeCloudReply heartbeat(Plan& plan, const Json& body) {
    if (!body.is_object() || !isInteger(body, "lastHeartbeatAt") || !isInteger(body, "releaseNotBeforeAt")) {
      return legacyError(400, "Invalid heartbeat");
    }
    // Checked before any field changes, so a refused heartbeat is not recorded. An accepted one
    // may move the release either way: at clock 5000, a new releaseNotBeforeAt of 4000 releases
    // the plan at once and the next heartbeat gets 409.
    if (releasedAt(plan)) return legacyError(409, "Legacy plan already released");
    plan.lastHeartbeatAt = body["lastHeartbeatAt"];
    plan.releaseNotBeforeAt = body["releaseNotBeforeAt"];
    heartbeats.push_back({plan.id, plan.lastHeartbeatAt, plan.releaseNotBeforeAt});
    return legacyJson(200, Json::object());
  }

  std::optional<FakeCloudReply> handle(const Request& request) {
    const std::string target(request.target());
    const std::string path = target.substr(0, target.find('?'));
    if (path.rfind(kRoot, 0) != 0 || (path.size() > kRoot.size() && path[kRoot.size()] != '/')) return std::nullopt;
    const std::string method(request.method_string());
    // Parsing without exceptions turns an empty or malformed body into a discarded value, which is
    // not an object, so requests that need no body still go through.
    const Json body = Json::parse(request.body(), nullptr, false);
    std::optional<FakeCloudReply> refused;
    const auto did = caller(request, refused);
    if (refused) return refused;

    std::string rest = path.size() > kRoot.size() + 1 ? path.substr(kRoot.size() + 1) : std::string();
    if (rest.empty()) {
      if (method != "POST") return legacyError(405, "Method not allowed");
      if (!did) return legacyError(401, "Unauthorized");
      return upload(body, *did);
    }
    // Must come before the lookup, or inbox would be taken for a plan id.
    if (rest == "inbox" && method == "GET") {
      if (!did) return legacyError(401, "Unauthorized");
      return inbox(*did);
    }
    std::string action;
    // For /v1/legacy-plans/lp-1/heartbeat the text after the root is lp-1/heartbeat, which splits
    // into the id lp-1 and the action heartbeat.
    if (const std::size_t slash = rest.find('/'); slash != std::string::npos) {
      action = rest.substr(slash + 1);
      rest = rest.substr(0, slash);
    }
    const auto it = plans.find(rest);
    if (it == plans.end() || it->second.deleted) return legacyError(404, "Legacy plan not found");
    Plan& plan = it->second;
    if (action.empty() && method == "GET") return fetch(plan, did);
    if (!did) return legacyError(401, "Unauthorized");
    // Has to precede the owner check below, which would turn the recipient away.
    if (action == "ack" && method == "POST") {
      if (!plan.recipientKeyDid || *did != *plan.recipientKeyDid) return legacyError(403, "Not the executor of this plan");
      if (!body.is_object() || !body["disposition"].is_string()) return legacyError(400, "disposition required");
      plan.disposition = body["disposition"].get<std::string>();
      return legacyJson(200, Json::object());
    }
    if (*did != plan.ownerKeyDid) return legacyError(403, "Not the owner of this plan");
    if (action.empty() && method == "DELETE") {
      // The entry stays in the map: the routes answer 404 from now on, while a test can still read
      // it through plan or plans.
      plan.deleted = true;
      return legacyJson(200, Json::object());
    }
    if (action == "heartbeat" && method == "POST") return heartbeat(plan, body);
    if (action == "status" && method == "GET") {
      const auto at = releasedAt(plan);
      return legacyJson(200, {{"releasedAt", at ? Json(*at) : Json(nullptr)}});
    }
    return legacyError(404, "Not found");
  }
};

FakeLegacy::FakeLegacy(std::function<int64_t()> clock, SessionCheck session) : state_(std::make_unique<State>()) {
  state_->clock = std::move(clock);
  state_->session = std::move(session);
}

FakeLegacy::~FakeLegacy() = default;

std::optional<FakeCloudReply> FakeLegacy::handle(const Request& request) {
  std::lock_guard lock(state_->mutex);
  return state_->handle(request);
}

std::optional<FakeLegacy::Plan> FakeLegacy::plan(const std::string& id) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->plans.find(id);
  if (it == state_->plans.end()) return std::nullopt;
  return it->second;
}

std::vector<FakeLegacy::Plan> FakeLegacy::plans() const {
  std::lock_guard lock(state_->mutex);
  std::vector<Plan> out;
  // The map is ordered by its random ids, so this is not upload order.
  for (const auto& [id, plan] : state_->plans) out.push_back(plan);
  return out;
}

std::vector<FakeLegacy::Heartbeat> FakeLegacy::heartbeats() const {
  std::lock_guard lock(state_->mutex);
  return state_->heartbeats;
}

void FakeLegacy::release(const std::string& id) {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->plans.find(id);
  // An unknown id is ignored, and a repeated release overwrites the earlier time.
  if (it != state_->plans.end()) it->second.releasedAt = state_->clock();
}

// No recipient is set, so the plan appears in no inbox and cannot be acknowledged. A
// releaseNotBeforeAt at or before the clock makes it readable at once.
std::string FakeLegacy::put(std::string bytes, int64_t releaseNotBeforeAt) {
  std::lock_guard lock(state_->mutex);
  Plan plan;
  plan.id = "lp-" + util::hexEncode(core::crypto::randomBytes(8));
  plan.ownerKeyDid = "did:key:zTestOwner";
  plan.bytes = std::move(bytes);
  plan.releaseNotBeforeAt = releaseNotBeforeAt;
  plan.lastHeartbeatAt = state_->clock();
  state_->plans[plan.id] = plan;
  return plan.id;
}

}  // namespace obx::testing
