// The executor's side of a release through the legacy relay: the `relay_legacy` inbox transport,
// which turns each plan of the executor's relay inbox whose release time has passed into a
// "legacy_release_available" message, and the accept of such a message (the inbox's handler of that
// type), which opens the released file with the executor's passphrase and imports its records.
//
// The network stays with the caller: it lists the relay inbox and hands the listing in for the poll
// it runs, and fetches the file of the message being accepted and stages it, with the passphrase,
// for the handler. Both are cleared again when the caller's step ends.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/inbox/inbox_ingest.h"
#include "core/legacy/legacy_relay.h"
#include "core/legacy/service/legacy_plans.h"
#include "core/sharing/share_secrets.h"

namespace obx::core::legacy {

inline constexpr const char* kLegacyReleaseSummary = "Digital legacy package available for import";
inline constexpr const char* kLegacyReleaseUnavailableCode = "legacy_release_unavailable";
inline constexpr const char* kLegacyPassphraseRequiredCode = "legacy_passphrase_required";
inline constexpr const char* kLegacyPassphraseRequiredText = "Legacy passphrase is required.";

// The inbox candidate of one released plan: sender the plan's owner, recipient the polling vault,
// transport reference {"planId"} (the inbox's duplicate key).
inbox::InboxCandidate legacyReleaseCandidate(const inbox::InboxTransportContext& context,
                                             const LegacyRelayInboxPlan& plan);

// The relay plan whose file an accept must fetch (the envelope's `relayPlanId`, else the transport
// reference's plan id); nothing when the envelope carries the file itself.
std::optional<std::string> legacyReleasePlanToFetch(const nlohmann::json& envelope,
                                                    const std::optional<std::string>& transportRefJson);

class LegacyReleaseInbox {
 public:
  LegacyReleaseInbox(LegacyPlanService& plans, sharing::PassphraseAttemptThrottle& throttle,
                     std::function<std::int64_t()> now)
      : plans_(plans), throttle_(throttle), now_(std::move(now)) {}

  // The relay's listing for the poll being run; nothing (no relay, or between polls): the poll finds
  // nothing.
  void setListing(std::optional<std::vector<LegacyRelayInboxPlan>> listing) { listing_ = std::move(listing); }
  // `relay_legacy`: polls the listing for plans whose release time has passed.
  inbox::InboxTransport transport();

  // What the accept being run brings to the handler.
  struct Acceptance {
    std::optional<std::string> passphrase;
    std::optional<std::string> fetchedFileText;
    std::vector<assets::AssetItem> imported;  // filled by the handler
  };
  void stage(Acceptance acceptance) { staged_ = std::move(acceptance); }
  std::optional<Acceptance> unstage();
  // The handler of "legacy_release_available": the envelope's `legacyFileJson` or the fetched file,
  // read, checked against its release time, opened with the staged passphrase (the shared attempt
  // throttle counts) and imported as new records. Refuses without a staged passphrase or file.
  inbox::InboxMessageHandler handler();

 private:
  LegacyPlanService& plans_;
  sharing::PassphraseAttemptThrottle& throttle_;
  std::function<std::int64_t()> now_;
  std::optional<std::vector<LegacyRelayInboxPlan>> listing_;
  std::optional<Acceptance> staged_;
};

}  // namespace obx::core::legacy
