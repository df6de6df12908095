/*
 * Turns a listing of relay plans into inbox messages, and turns an accepted message into imported
 * records. The poll needs setListing first, and the handler needs stage first; each works on what
 * its member holds at that moment, so the order is set, run, then clear. The two sides meet in the
 * envelope: the candidate builder writes the plan id that legacyReleasePlanToFetch later reads
 * back. Both callbacks capture this, so the LegacyReleaseInbox must outlive the transport and
 * handler it hands out.
 */
#include "core/legacy/service/legacy_release.h"

#include "core/legacy/legacy_package.h"
#include "core/util/bounded_json.h"

namespace obx::core::legacy {

namespace {

using Json = nlohmann::json;

// Returns a reference into the envelope, or to a static empty object that outlives the call, so
// callers can search the result without checking its shape first.
const Json& payloadOf(const Json& envelope) {
  static const Json empty = Json::object();
  if (!envelope.is_object()) return empty;
  const auto it = envelope.find("payload");
  return it != envelope.end() && it->is_object() ? *it : empty;
}

// The file the envelope carries itself, as text.
std::optional<std::string> envelopeFileText(const Json& envelope) {
  const Json& payload = payloadOf(envelope);
  const auto it = payload.find("legacyFileJson");
  if (it == payload.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_object()) return it->dump(2);
  return std::nullopt;
}

}  // namespace

inbox::InboxCandidate legacyReleaseCandidate(const inbox::InboxTransportContext& context,
                                             const LegacyRelayInboxPlan& plan) {
  inbox::InboxCandidate c;
  c.messageType = std::string(inbox::kTypeLegacyRelease);
  c.senderDid = plan.senderKeyDid;
  c.recipientDid = context.recipientDid;
  c.disposition = std::string(inbox::kDispositionNormal);
  c.transportKind = std::string(inbox::kTransportRelayLegacy);
  c.transportRefJson = Json{{"planId", plan.id}}.dump();
  Json payload = {{"relayPlanId", plan.id}, {"releaseNotBeforeAt", plan.releaseNotBeforeAt}};
  // The key is written as null when the plan has no sender key, so the payload has the same fields
  // for each plan.
  payload["senderKeyDid"] = plan.senderKeyDid ? Json(*plan.senderKeyDid) : Json(nullptr);
  c.envelope = inbox::makeInboxEnvelope(inbox::kTypeLegacyRelease, std::move(payload));
  inbox::InboxMessagePreview preview;
  preview.summary = kLegacyReleaseSummary;
  c.preview = preview;
  return c;
}

std::optional<std::string> legacyReleasePlanToFetch(const Json& envelope,
                                                    const std::optional<std::string>& transportRefJson) {
  if (envelopeFileText(envelope)) return std::nullopt;
  const Json& payload = payloadOf(envelope);
  if (const auto it = payload.find("relayPlanId"); it != payload.end() && it->is_string() && !it->empty()) {
    return it->get<std::string>();
  }
  if (transportRefJson) return legacyPlanIdOfTransportRef(*transportRefJson);
  return std::nullopt;
}

inbox::InboxTransport LegacyReleaseInbox::transport() {
  inbox::InboxTransport t;
  t.kind = std::string(inbox::kTransportRelayLegacy);
  t.poll = [this](const inbox::InboxTransportContext& context) {
    std::vector<inbox::InboxCandidate> out;
    if (!listing_) return out;
    const std::int64_t now = now_();
    for (const auto& plan : *listing_) {
      if (isLegacyReleaseDue(plan.releaseNotBeforeAt, now)) out.push_back(legacyReleaseCandidate(context, plan));
    }
    return out;
  };
  return t;
}

std::optional<LegacyReleaseInbox::Acceptance> LegacyReleaseInbox::unstage() {
  auto out = std::move(staged_);
  // A moved-from optional still counts as engaged, so without this reset the handler would take
  // the leftover for a staged acceptance.
  staged_.reset();
  return out;
}

inbox::InboxMessageHandler LegacyReleaseInbox::handler() {
  return [this](const std::string&, const keys::AesKey&, const std::optional<std::string>&, const Json& envelope) {
    if (!staged_ || !staged_->passphrase || staged_->passphrase->empty()) {
      throw Error(kLegacyPassphraseRequiredCode, kLegacyPassphraseRequiredText);
    }
    // The file inside the envelope wins over the staged one, matching legacyReleasePlanToFetch,
    // which asks for no fetch in that case.
    std::optional<std::string> text = envelopeFileText(envelope);
    if (!text) text = staged_->fetchedFileText;
    if (!text) throw Error(kLegacyReleaseUnavailableCode, "The released legacy package could not be fetched.");
    const LegacyFile file = parseLegacyFile(*text);
    const LegacyPackage package = openLegacyPackage(*staged_->passphrase, file, now_(), throttle_);
    // Reached only if parsing and opening did not throw; the caller reads the records from what
    // unstage returns.
    staged_->imported = plans_.importLegacyItems(package);
  };
}

}  // namespace obx::core::legacy
