// Universal links and QR texts for the page: what a scanned or pasted text is (never failing on the
// text itself: anything unreadable is kind "unknown"), where the route of an opened link leads, and
// the link of a contact invite on the origin the page passes (the build's share origin otherwise).
#include <nlohmann/json.hpp>

#include "app/command_args.h"
#include "app/commands.h"
#include "app/link_origin.h"
#include "core/events/clock_and_ids.h"
#include "core/keys/recovery_kit.h"
#include "core/nearby/scanned_payload.h"
#include "core/sync/p2p_sync.h"
#include "core/util/encoding.h"

namespace obx::app {

namespace {

using platform::Call;
using platform::Json;
namespace codec = core::codec;

template <typename T>
Json optionalJson(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Route and link text are derived from the payload; a payload they cannot describe has neither.
template <typename F>
Json derived(F&& describe) {
  try {
    return Json(describe());
  } catch (const std::exception&) {
    return nullptr;
  }
}

Json scannedJson(const codec::ScannedPayload& payload) {
  Json out{{"kind", codec::scannedPayloadKindName(payload.kind)},
           {"label", codec::scannedPayloadKindLabel(payload.kind)},
           {"raw", payload.raw},
           {"m", optionalJson(payload.m)},
           {"urlHash", optionalJson(payload.urlHash)},
           {"action", nullptr},
           {"senderDid", nullptr},
           {"recipientDid", nullptr},
           {"expiresAt", nullptr},
           {"contactInvite", nullptr},
           {"replicaSetup", nullptr},
           {"replicaEnroll", nullptr},
           {"lanSyncSession", nullptr},
           {"replicaSyncSession", nullptr}};
  if (payload.envelope) {
    const auto& envelope = *payload.envelope;
    out["action"] = envelope.action;
    out["senderDid"] = optionalJson(envelope.senderDid);
    out["recipientDid"] = optionalJson(envelope.recipientDid);
    out["expiresAt"] = optionalJson(envelope.expiresAt);
    if (const auto* invite = codec::contactInviteFromPayload(envelope.action, envelope.payload)) {
      out["contactInvite"] = Json{{"v", invite->v}, {"keyDid", invite->keyDid}, {"peerDid", invite->peerDid}};
      if (invite->sig) out["contactInvite"]["sig"] = *invite->sig;
    }
    // A hand-off carries no key material: its fields are shown and typed against on "/link".
    if (const auto* setup = codec::replicaSetupFromPayload(envelope.action, envelope.payload)) {
      out["replicaSetup"] = Json{{"keyDid", setup->keyDid},
                                 {"saltHex", setup->saltHex},
                                 {"displayName", setup->displayName},
                                 {"syncEnabled", setup->syncEnabled}};
    }
    // A sync session offer is what the joining page ("/sync/lan", "/sync/p2p") starts from: the
    // host's address, session and ephemeral public key, never a secret of this device.
    if (const auto* lan = codec::lanSyncSessionFromPayload(envelope.action, envelope.payload)) {
      out["lanSyncSession"] = Json{{"httpBaseUrl", lan->httpBaseUrl},
                                   {"sessionId", lan->sessionId},
                                   {"keyDid", lan->keyDid},
                                   {"serverNonce", util::base64Encode(lan->serverNonce)},
                                   {"ephPubX", lan->ephPubX},
                                   {"ephPubY", lan->ephPubY},
                                   {"pairingCode", optionalJson(lan->pairingCode)}};
    }
    if (const auto* replicaSync = codec::replicaSyncSessionFromPayload(envelope.action, envelope.payload)) {
      out["replicaSyncSession"] = core::sync::p2pSyncOfferJson(*replicaSync);
    }
    // Of an enrolment code only the vault's name leaves the engine; its share is wiped at once.
    if (const auto* enroll = codec::replicaEnrollFromPayload(envelope.action, envelope.payload)) {
      out["replicaEnroll"] = Json{{"displayName", nullptr}};
      try {
        core::keys::ReplicaEnroll decoded = core::keys::decodeReplicaEnrollFromCbfBox(enroll->cbfBoxBytes);
        out["replicaEnroll"]["displayName"] = decoded.enrollmentMeta.identity.displayName;
        core::keys::zeroize(decoded.recoveryShare);
      } catch (const std::exception&) {
        // The enrolment itself reports a sealed box it cannot read.
      }
    }
  }
  out["route"] = payload.kind == codec::ScannedPayloadKind::Unknown
                     ? Json(nullptr)
                     : derived([&] { return codec::routeForScannedPayload(payload); });
  out["linkText"] = payload.m ? derived([&] { return codec::scannedPayloadLinkText(payload); }) : Json(nullptr);
  return out;
}

codec::ContactInvitePayload invitePayloadArg(Call& call) {
  const Json value = take(call.args().any("invite"));
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (!value.is_object() || !value.contains(key) || !value[key].is_string()) return std::nullopt;
    return value[key].get<std::string>();
  };
  const auto keyDid = text("keyDid");
  const auto peerDid = text("peerDid");
  if (!keyDid || !peerDid) throw core::Error("invalid_invite", "This is not a contact invite.");
  return codec::ContactInvitePayload{2, *keyDid, *peerDid, text("sig")};
}

}  // namespace

void registerLinksCommands(platform::CommandTable& table, std::shared_ptr<Engine>) {
  addCoreCommand(table, "links.classifyScannedPayload", [](Call& call) {
    const std::string text = take(call.args().text("text"));
    return scannedJson(core::nearby::classifyScannedPayload(text, core::events::nowMs()).payload);
  });
  addCoreCommand(table, "links.classifyUniversalLinkRoute", [](Call& call) {
    const std::string path = take(call.args().text("path"));
    const std::string query = take(call.args().optionalText("query")).value_or("");
    const auto payload = codec::classifyUniversalLinkRoute(path, query);
    return payload ? scannedJson(*payload) : Json(nullptr);
  });
  // An opened link carrying a sound-session offer opens no page: the nearby exchange takes it.
  // Anything that does not decode is no offer.
  addCoreCommand(table, "links.isSoundSessionOffer", [](Call& call) {
    const std::string m = take(call.args().text("m"));
    try {
      return Json(codec::isPxpSessionWire(codec::base64UrlToBytes(m)));
    } catch (const std::exception&) {
      return Json(false);
    }
  });
  // The share origin of this build's universal links: an https link on it belongs to this program.
  addCoreCommand(table, "links.getShareOrigin", [](Call&) { return Json(host::buildSettings().canonicalVaultOrigin); });
  addCoreCommand(table, "links.buildContactInviteLink", [](Call& call) {
    const auto invite = invitePayloadArg(call);
    return Json(codec::buildContactInviteLink(invite, linkOriginArg(call)));
  });
}

}  // namespace obx::app
