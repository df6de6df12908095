// The legacy relay routes of the fake relay (loopback only, never shipped), served by its loop:
//
//   POST   /v1/legacy-plans                 owner    {ciphertextBase64, releaseNotBeforeAt, lastHeartbeatAt,
//                                                     recipientKeyDid?} -> {planId}
//   POST   /v1/legacy-plans/{id}/heartbeat  owner    {lastHeartbeatAt, releaseNotBeforeAt}; 409 once released
//   GET    /v1/legacy-plans/{id}/status     owner    -> {releasedAt: number | null}
//   DELETE /v1/legacy-plans/{id}            owner
//   GET    /v1/legacy-plans/inbox           session  -> {plans: [{id, releaseNotBeforeAt, senderKeyDid}]} of the
//                                                     plans addressed to the caller, not yet acknowledged
//   GET    /v1/legacy-plans/{id}            session or none -> the stored bytes; 423 {releaseNotBeforeAt} while held
//   POST   /v1/legacy-plans/{id}/ack        recipient {disposition}
//
// A plan is released once the relay's clock reaches its release time (or when a test releases it), at
// that time. Every heartbeat is kept in arrival order, older ones included, so a test sees the order
// the client sent them in.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_cloud.h"

namespace obx::testing {

class FakeLegacy {
 public:
  using Request = FakeCloud::Request;
  using SessionCheck = FakeCloud::SessionCheck;

  FakeLegacy(std::function<int64_t()> clock, SessionCheck session);
  ~FakeLegacy();

  // The answer of a legacy route, or nothing when the request is not one.
  std::optional<FakeCloudReply> handle(const Request& request);

  struct Plan {
    std::string id;
    std::string ownerKeyDid;
    std::string bytes;
    int64_t releaseNotBeforeAt = 0;
    int64_t lastHeartbeatAt = 0;
    std::optional<std::string> recipientKeyDid;
    std::optional<int64_t> releasedAt;  // set by a test's release; otherwise the release time once reached
    std::optional<std::string> disposition;
    bool deleted = false;
  };
  struct Heartbeat {
    std::string planId;
    int64_t lastHeartbeatAt = 0;
    int64_t releaseNotBeforeAt = 0;
    bool operator==(const Heartbeat&) const = default;
  };
  std::optional<Plan> plan(const std::string& id) const;
  std::vector<Plan> plans() const;
  std::vector<Heartbeat> heartbeats() const;
  // Releases a plan now, whatever its release time.
  void release(const std::string& id);
  // Holds a plan whose bytes a test made, as if an owner had uploaded it; its id.
  std::string put(std::string bytes, int64_t releaseNotBeforeAt);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace obx::testing
