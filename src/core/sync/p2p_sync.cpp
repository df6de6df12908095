/*
 * Runs peer-to-peer sync over WebRTC from the offer to the start of the live phase, for the
 * hosting and the joining end. The host publishes an offer, applies the joiner's answer, and on
 * the handshake request sends its signature and a sealed batch. The joiner answers the offer with
 * acceptOffer, then runClient takes that connection through handshake, pull, merge and optional
 * push. Both hand channel and crypto state to a P2pLiveSession kept in live_ by vault id.
 * Callbacks hold weak pointers and compare a generation, a step or a pointer, so late ones change
 * nothing.
 */
#include "core/sync/p2p_sync.h"

#include "core/codec/universal_link.h"
#include "core/util/bounded_json.h"
#include "core/util/encoding.h"

namespace obx::core::sync {

using Json = nlohmann::json;

namespace {

constexpr const char* kHostInactive = "P2P sync host session is not active.";

// An empty string passes here: keyDid and the coordinates are tested for it by the caller, and a
// blank offerSdp is refused only in checkJoin.
std::string textField(const Json& value, const char* key) {
  const auto found = value.find(key);
  if (found == value.end() || !found->is_string()) {
    throw Error(kP2pOfferInvalid, std::string("P2P sync offer is missing ") + key + ".");
  }
  return found->get<std::string>();
}

// Gives null for text that does not parse, is not an object or has no string "type". Callers drop
// such messages, and after the null test they may read "type" as a string without another look.
Json parseMessage(const std::string& text) {
  util::JsonParse parsed = util::parseBoundedJson(text);
  if (!parsed || !parsed.value.is_object()) return nullptr;
  const auto type = parsed.value.find("type");
  if (type == parsed.value.end() || !type->is_string()) return nullptr;
  return std::move(parsed.value);
}

std::string messageOf(const P2pSync::Failure& failure, const char* fallback) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    if (*error.what()) return error.what();
  } catch (...) {
  }
  return fallback;
}

// Packs an error for a done callback: asynchronous code has no caller to throw to, so failures
// travel as an exception_ptr.
P2pSync::Failure failureOf(const char* code, const std::string& message) {
  return std::make_exception_ptr(Error(code, message));
}

// Null when no key provider is set or the provider has no keys; callers treat both as a locked
// vault.
const keys::VaultKeyDidKeys* keysOf(const SyncServices& services) {
  return services.signingKeys ? services.signingKeys() : nullptr;
}

// Empty both for a vault without metadata and for metadata without a keyDid.
std::string vaultKeyDid(const SyncServices& services, const std::string& vaultId) {
  const auto meta = services.meta.getVaultMeta(vaultId);
  return meta ? meta->value("keyDid", "") : "";
}

// For farewell messages: a closed channel throws on send, and that must not stop the clean-up that
// follows.
void sendQuietly(const std::shared_ptr<DataChannel>& channel, const Json& message) {
  try {
    if (channel) channel->send(message.dump());
  } catch (const std::exception&) {
  }
}

}  // namespace

// Turns the JSON form of an offer into the payload, throwing kP2pOfferInvalid at the first field
// that does not fit. Optional fields that are absent, null or empty stay unset.
codec::ReplicaSyncSessionPayload readP2pSyncOffer(const Json& value) {
  if (!value.is_object()) throw Error(kP2pOfferInvalid, "P2P sync offer is missing sessionId.");
  codec::ReplicaSyncSessionPayload offer;
  const auto role = value.find("role");
  // The range is tested on the 64-bit value, before the cast to one byte: 256 would otherwise wrap
  // to 0 and pass as a host. A float such as 1.0 is refused too.
  if (role == value.end() || !role->is_number_integer() || (role->get<std::int64_t>() != 0 && role->get<std::int64_t>() != 1)) {
    throw Error(kP2pOfferInvalid, "Replica sync session role must be 0 (host) or 1 (joiner).");
  }
  offer.role = static_cast<std::uint8_t>(role->get<std::int64_t>());
  offer.sessionId = textField(value, "sessionId");
  offer.keyDid = textField(value, "keyDid");
  if (offer.keyDid.empty()) throw Error(kP2pOfferInvalid, "Replica sync session is missing keyDid.");
  try {
    offer.serverNonce = util::base64Decode(textField(value, "serverNonce"));
  } catch (const Error&) {
    // An Error, such as the one for a missing field, keeps its own message. Any other decoding
    // failure leaves the nonce empty, and the length test below refuses it.
    throw;
  } catch (const std::exception&) {
    offer.serverNonce.clear();
  }
  // The length counts decoded bytes, not characters: 16 bytes take 24 characters of padded base64.
  if (offer.serverNonce.size() < 16 || offer.serverNonce.size() > 32) {
    throw Error(kP2pOfferInvalid, "Replica sync serverNonce must be 16–32 bytes.");
  }
  offer.ephPubX = textField(value, "ephPubX");
  offer.ephPubY = textField(value, "ephPubY");
  if (offer.ephPubX.empty() || offer.ephPubY.empty()) {
    throw Error(kP2pOfferInvalid, "Replica sync session is missing ephemeral public coordinates.");
  }
  offer.offerSdp = textField(value, "offerSdp");
  const auto code = value.find("pairingCode");
  // A null code, as p2pSyncOfferJson writes it, means that the session uses none, just like an
  // absent or empty one.
  if (code != value.end() && code->is_string() && !code->get<std::string>().empty()) {
    const std::string digits = code->get<std::string>();
    // The code stays text, so leading zeros count: "001234" has six digits and is accepted.
    if (digits.size() < 6 || digits.size() > 8) throw Error(kP2pOfferInvalid, "LAN sync pairing code must be 6–8 digits.");
    if (digits.find_first_not_of("0123456789") != std::string::npos) {
      throw Error(kP2pOfferInvalid, "LAN sync pairing code must be decimal digits only.");
    }
    offer.pairingCode = digits;
  }
  const auto device = value.find("deviceReplicaId");
  // Left unset when empty, so that joinStep makes up a key for the host instead of using an empty
  // cursor key.
  if (device != value.end() && device->is_string() && !device->get<std::string>().empty()) {
    offer.deviceReplicaId = device->get<std::string>();
  }
  return offer;
}

// The reverse of readP2pSyncOffer. A missing pairing code is written as null while a missing
// device id is left out; the reader takes both as unset.
Json p2pSyncOfferJson(const codec::ReplicaSyncSessionPayload& offer) {
  Json out{{"role", offer.role},
           {"sessionId", offer.sessionId},
           {"keyDid", offer.keyDid},
           {"serverNonce", util::base64Encode(offer.serverNonce)},
           {"ephPubX", offer.ephPubX},
           {"ephPubY", offer.ephPubY},
           {"pairingCode", offer.pairingCode ? Json(*offer.pairingCode) : Json(nullptr)},
           {"offerSdp", offer.offerSdp}};
  if (offer.deviceReplicaId) out["deviceReplicaId"] = *offer.deviceReplicaId;
  return out;
}

// --- hosting -----------------------------------------------------------------------------------

struct P2pSync::Host {
  explicit Host(LanSyncHostVaultSession session) : lan(std::move(session)) {}
  // Its activeCrypto moves to the live session after the handshake, so this object seals and opens
  // nothing from then on.
  LanSyncHostVaultSession lan;
  std::string deviceReplicaId;
  // Empty until the offer exists; applyHostAnswer takes an empty link as "not hosting yet".
  std::string deepLink;
  std::string offerSdp;
  std::shared_ptr<PeerConnection> peer;
  std::shared_ptr<DataChannel> channel;
  // The clock when the offer was ready, not when startHost was called; the offer's lifetime counts
  // from here.
  std::int64_t startedAt = 0;
  // Set when the data channel opens, which is later than the peer connection accepting the answer.
  // It stops the countdown.
  bool answerApplied = false;
  // Set once the host's answer and batch are sent. Before that a closing channel ends the hosting;
  // after it the live session deals with the close.
  bool handshaken = false;
  // Cancels the pending tick when called; empty while no tick is armed.
  CloudTimerCancel timer;
  // Kept by stopHost for its last status, so the message outlives the hosting.
  std::string error;
};

P2pSync::P2pSync(const SyncServices& services, P2pSyncPorts ports) : services_(services), ports_(std::move(ports)) {}

// Only the timer needs cancelling: the other callbacks lock a weak pointer first, and once this
// object is gone they return without calling done.
P2pSync::~P2pSync() {
  if (host_ && host_->timer) host_->timer();
}

void P2pSync::startHost(const std::string& vaultId, std::optional<std::string> pairingCode, bool usePairingCode,
                        const std::string& origin, std::function<void(Json, Failure)> done) {
  try {
    // Without a featureEnabled port the feature counts as enabled.
    if (ports_.featureEnabled && !ports_.featureEnabled()) {
      throw Error(kP2pSyncDisabled, "WebRTC replica sync is not enabled.");
    }
    // Called on the spot so that only the "not unlocked" error is reworded for hosting; other
    // errors pass through with their own text.
    LanSyncHostVaultSession lan = [&] {
      try {
        return createLanSyncHostVaultSession(services_, vaultId, std::move(pairingCode), usePairingCode);
      } catch (const Error& error) {
        if (error.code() != kLanSyncNotUnlocked) throw;
        throw Error(kLanSyncNotUnlocked, "Vault must be unlocked with Key DID keys to host P2P sync.");
      }
    }();
    // One hosting at a time. The old one is stopped only after the new vault session could be
    // made, so a failed start on a locked vault leaves a running host alone.
    if (host_) stopHost("complete");
    auto host = std::make_unique<Host>(std::move(lan));
    host->deviceReplicaId = getOrCreateSyncDeviceId(services_, vaultId);
    host->peer = ports_.makePeer();
    // Starting and stopping both raise the number, and callbacks compare the one they captured. If
    // a hosting has 5, stopping it gives 6 and the next start 7, so an answer meant for 5 cannot
    // touch the new host.
    const std::uint64_t generation = ++hostGeneration_;
    // Must be set before createOffer, because the callback looks the host up in host_ even if it
    // runs at once.
    host_ = std::move(host);
    std::weak_ptr<P2pSync> weak = weak_from_this();
    host_->peer->createOffer([weak, generation, origin, done](std::string sdp, std::string error) {
      auto self = weak.lock();
      if (!self) return;
      if (self->hostGeneration_ != generation || !self->host_) {
        // The caller still gets its done here, as a failure, since only the hosting is gone and
        // not this object.
        return done(nullptr, failureOf(kP2pNoHostSession, "P2P sync hosting was stopped while it started."));
      }
      Host& host = *self->host_;
      try {
        if (!error.empty()) throw Error(kP2pSignalling, error);
        codec::ReplicaSyncSessionPayload offer;
        offer.role = 0;
        offer.sessionId = host.lan.seed.sessionId;
        offer.keyDid = host.lan.keyDid;
        offer.serverNonce = util::base64Decode(host.lan.seed.serverNonce);
        offer.ephPubX = host.lan.seed.ephemeral.publicJwk.at("x").get<std::string>();
        offer.ephPubY = host.lan.seed.ephemeral.publicJwk.at("y").get<std::string>();
        offer.pairingCode = host.lan.pairingCode;
        offer.offerSdp = sdp;
        offer.deviceReplicaId = host.deviceReplicaId;
        // Read once and used for both the link and the countdown, so the two count from the same
        // moment.
        host.startedAt = self->services_.clock();
        host.deepLink = codec::buildReplicaSyncSessionLink(offer, origin, host.startedAt);
        host.offerSdp = sdp;
      } catch (...) {
        // Taken first because stopHost destroys the Host that `host` refers to; nothing after that
        // call may use the reference.
        const Failure failure = std::current_exception();
        self->stopHost("error");
        return done(nullptr, failure);
      }
      self->armHostTimer();
      self->publishHost();
      done(Json{{"deepLink", host.deepLink},
                {"offerSdp", host.offerSdp},
                {"pairingCode", host.lan.pairingCode ? Json(*host.lan.pairingCode) : Json(nullptr)}},
           nullptr);
    });
  } catch (...) {
    // Reports what fails before the callback is registered, such as a disabled feature or a locked
    // vault, through done as well, so callers have one place for errors.
    done(nullptr, std::current_exception());
  }
}

// Every 5 s until the answer is applied: the remaining time, and the end of hosting once none remains.
void P2pSync::armHostTimer() {
  // Without a scheduler there is no countdown, and the offer does not expire by itself.
  if (!host_ || !ports_.schedule) return;
  const std::uint64_t generation = hostGeneration_;
  std::weak_ptr<P2pSync> weak = weak_from_this();
  host_->timer = ports_.schedule(kP2pHostStatusIntervalMs, [weak, generation] {
    auto self = weak.lock();
    if (!self || !self->host_ || self->hostGeneration_ != generation) return;
    // This tick has fired, so its cancel function is dropped before stopHost could call it.
    self->host_->timer = nullptr;
    if (self->host_->answerApplied) return;
    // Expiry is noticed only at a tick, so hosting can outlast the lifetime by up to one interval;
    // hostStatus shows 0 in the meantime.
    if (kP2pHostOfferLifetimeMs - (self->services_.clock() - self->host_->startedAt) <= 0) {
      self->stopHost("complete");
      return;
    }
    self->publishHost();
    // The scheduler fires once per call, so each tick arms the next.
    self->armHostTimer();
  });
}

Json P2pSync::hostStatus() const {
  if (!host_) return Json{{"active", false}};
  Json status{{"active", true},
              {"deepLink", host_->deepLink},
              {"offerSdp", host_->offerSdp},
              {"pairingCode", host_->lan.pairingCode ? Json(*host_->lan.pairingCode) : Json(nullptr)},
              {"answerApplied", host_->answerApplied}};
  // The remaining time is reported only while an answer is awaited, and is held at 0 when the
  // lifetime has run out but the next tick has not come.
  if (!host_->answerApplied) {
    status["ttlRemainingMs"] =
        std::max<std::int64_t>(0, kP2pHostOfferLifetimeMs - (services_.clock() - host_->startedAt));
  }
  const auto live = live_.find(host_->lan.vaultId);
  // The role matters: the same vault may have a live session that this device joined, and that one
  // must not show up as the host's.
  const bool hasLive = live != live_.end() && live->second.role == "host";
  status["livePhase"] = hasLive && live->second.session->phase() == "live";
  status["liveEnabled"] = hasLive ? live->second.session->liveEnabled() : false;
  status["liveStatus"] = hasLive ? Json(live->second.session->status()) : Json(nullptr);
  if (!host_->error.empty()) status["error"] = host_->error;
  return status;
}

void P2pSync::publishHost() {
  if (ports_.hostStatus) ports_.hostStatus(hostStatus());
}

// Waits twice, first for the connection to accept the answer and then for the data channel to
// open; done reports success only after the second.
void P2pSync::applyHostAnswer(const std::string& answerSdp, std::function<void(Failure)> done) {
  if (!host_ || host_->deepLink.empty()) return done(failureOf(kP2pNoHostSession, kHostInactive));
  if (host_->answerApplied) return done(failureOf(kP2pSignalling, "The answer was already applied."));
  const std::uint64_t generation = hostGeneration_;
  std::weak_ptr<P2pSync> weak = weak_from_this();
  // The callbacks keep their own reference to the connection, because hosting may stop and drop
  // host_ before they run.
  auto peer = host_->peer;
  peer->applyAnswer(answerSdp, [weak, generation, peer, done](std::string error) {
    auto self = weak.lock();
    if (!self) return;
    if (!self->host_ || self->hostGeneration_ != generation) return done(failureOf(kP2pNoHostSession, kHostInactive));
    if (!error.empty()) return done(failureOf(kP2pSignalling, error));
    peer->awaitChannel([weak, generation, done](std::shared_ptr<DataChannel> channel, std::string error) {
      auto self = weak.lock();
      if (!self) return;
      if (!self->host_ || self->hostGeneration_ != generation) {
        // Hosting stopped while the channel was opening. Nobody else holds this channel, so it is
        // closed here.
        if (channel) channel->close();
        return done(failureOf(kP2pNoHostSession, kHostInactive));
      }
      // The hosting itself goes on after this failure: answerApplied stays false and the countdown
      // keeps running.
      if (!channel) return done(failureOf(kP2pTimedOut, error.empty() ? kDataChannelTimedOut : error));
      Host& host = *self->host_;
      host.channel = channel;
      host.answerApplied = true;
      // The field is emptied before the cancel runs, so stopHost cannot call it a second time.
      if (host.timer) std::exchange(host.timer, nullptr)();
      std::weak_ptr<P2pSync> inner = weak;
      // The handshake replaces this handler while it runs, when the live session attaches. Only
      // the local `held` is used for the call, and nothing captured is read after it.
      channel->onText = [inner, generation](const std::string& text) {
        auto held = inner.lock();
        if (held && held->host_ && held->hostGeneration_ == generation) held->onHostText(text);
      };
      channel->onClose = [inner, generation] {
        auto held = inner.lock();
        // A close before the handshake is done ends the hosting as an error. The generation test
        // keeps a channel of an earlier hosting from stopping the present one.
        if (held && held->host_ && held->hostGeneration_ == generation && !held->host_->handshaken) {
          held->stopHost("error");
        }
      };
      self->publishHost();
      done(nullptr);
    });
  });
}

// Tells the joiner and shows the error but does not stop the hosting. A joiner that gets
// "session_end" closes the channel, and the close handler from applyHostAnswer then stops it.
void P2pSync::failHost(const std::string& message) {
  if (!host_) return;
  sendQuietly(host_->channel, Json{{"type", "session_end"}, {"reason", "error"}});
  // An empty text is replaced because hostStatus leaves an empty error out.
  host_->error = message.empty() ? std::string("P2P sync host handler failed.") : message;
  publishHost();
}

// The host's messages until the handshake; after it, the live session takes the channel.
void P2pSync::onHostText(const std::string& text) {
  const Json message = parseMessage(text);
  if (message.is_null()) return;
  const std::string type = message["type"].get<std::string>();
  try {
    if (type == "handshake_request") {
      hostHandshake(message);
    } else if (type == "session_end") {
      // The reason is first read as plain JSON, since json::value throws when the stored type does
      // not convert. A number or null thus counts as "complete" instead of failing the host.
      stopHost(message.value("reason", Json("complete")).is_string() ? message.value("reason", "complete")
                                                                       : std::string("complete"));
    } else if (type == "envelope") {
      // An envelope before the handshake cannot be opened, as no session keys exist yet; the throw
      // reaches failHost below.
      throw Error(kP2pNotEstablished, "P2P sync session is not established.");
    } else if (type != "keepalive" && type != "sync_notify" && type != "live_sync_state") {
      throw Error(kP2pUnexpectedMessage, "Unexpected P2P sync host message type.");
    }
  } catch (const std::exception& error) {
    failHost(error.what());
  }
}

// Answers the joiner's request with signature and batch, then gives the channel to a live session.
// Errors go to onHostText, which reports them through failHost.
void P2pSync::hostHandshake(const Json& message) {
  if (!host_) throw Error(kP2pNoHostSession, kHostInactive);
  Host& host = *host_;
  const Json answer = handleLanSyncBridgeOperation(services_, &host.lan, "handshake", message);
  const auto since = message.find("sinceWatermark");
  Json exportAsk = Json::object();
  if (since != message.end() && since->is_number()) exportAsk["sinceWatermark"] = *since;
  // Built before anything is sent, so a failure in the handshake or the export does not leave the
  // joiner with half an exchange.
  const Json envelope = handleLanSyncBridgeOperation(services_, &host.lan, "export_batch", exportAsk);
  const auto device = message.find("deviceReplicaId");
  // This id keys the cursors for the joiner. Joiners that name no device share the one key
  // "p2p:client".
  const std::string peerId =
      device != message.end() && device->is_string() && !device->get<std::string>().empty() ? device->get<std::string>()
                                                                                           : std::string("p2p:client");
  host.channel->send(Json{{"type", "handshake_response"},
                          {"serverSignature", answer.at("serverSignature")},
                          {"deviceReplicaId", host.deviceReplicaId}}
                         .dump());
  host.channel->send(Json{{"type", "envelope"}, {"envelope", envelope}}.dump());
  // Set after both sends: if one throws, the flag stays false and a closing channel still ends the
  // hosting.
  host.handshaken = true;
  P2pLiveOptions options;
  options.vaultId = host.lan.vaultId;
  options.peerDeviceId = peerId;
  options.role = "host";
  options.crypto = std::move(*host.lan.activeCrypto);
  // Moving the value out leaves the optional filled with a moved-from state; the reset makes it
  // plainly empty, so the live session is the one holder.
  host.lan.activeCrypto.reset();
  options.pullSeq = host.lan.pullSeq;
  // The batch just sent went out in the pull direction, so the host's first own push is number 1,
  // whatever number the joiner's pushes have reached.
  options.pushSeq = 0;
  // The host does not enter the live phase here: its session starts in "initial_sync", and the
  // joiner's first push may still be on its way.
  startLive(host.lan.vaultId, "host", std::move(options), host.channel, host.peer, false);
}

void P2pSync::stopHost(const std::string& reason) {
  if (!host_) return;
  // Emptied before anything is closed. Ending the live session comes back through onEnded into
  // publishLive and forgetLive, which then find no host and publish no extra host status.
  std::unique_ptr<Host> host = std::move(host_);
  ++hostGeneration_;
  if (host->timer) host->timer();
  const auto live = live_.find(host->lan.vaultId);
  if (live != live_.end() && live->second.role == "host") {
    // The copy keeps the session alive through its own end, which removes the entry from live_.
    auto session = live->second.session;
    session->end(reason);  // its end forgets it and closes the connection
  } else {
    // No live session owns the connection yet, so channel and peer are closed here; channel may
    // still be null if no joiner came.
    if (host->channel) host->channel->close();
    if (host->peer) host->peer->close();
  }
  // A failure stays on the sheet after the session it ended.
  Json status{{"active", false}};
  if (!host->error.empty()) status["error"] = host->error;
  if (ports_.hostStatus) ports_.hostStatus(status);
}

// --- the live phase ----------------------------------------------------------------------------

void P2pSync::startLive(const std::string& vaultId, const std::string& role, P2pLiveOptions options,
                        std::shared_ptr<DataChannel> channel, std::shared_ptr<PeerConnection> peer, bool enterNow) {
  // One live session per vault. The old entry is erased before its session ends, so forgetLive
  // finds nothing and cannot close a host that is just going live.
  if (auto old = live_.find(vaultId); old != live_.end()) {
    auto previous = old->second;
    live_.erase(old);
    previous.session->end("cancel");
    // forgetLive does not reach this connection once the entry is gone, so it is closed here,
    // unless the new session runs on the same one.
    if (previous.peer && previous.peer != peer) previous.peer->close();
  }
  auto session = std::make_shared<P2pLiveSession>(services_, std::move(options), channel, ports_.schedule);
  std::weak_ptr<P2pSync> weak = weak_from_this();
  // Serves only to compare identities. A shared pointer inside the session's own callback would
  // keep the session alive for good.
  const P2pLiveSession* raw = session.get();
  session->onStatus = [weak, vaultId](const std::string&, const std::string&) {
    if (auto self = weak.lock()) self->publishLive(vaultId);
  };
  session->onMerged = [weak, vaultId](const MergeNoticeCounts& counts) {
    auto self = weak.lock();
    if (self && self->ports_.mergeCompleted) self->ports_.mergeCompleted(vaultId, counts);
  };
  session->onEnded = [weak, vaultId, raw](const std::string& reason) {
    auto self = weak.lock();
    if (!self) return;
    // Published before forgetting, because the role is read from the entry in live_.
    self->publishLive(vaultId, reason);
    self->forgetLive(vaultId, raw);
  };
  // Registered before attach and enterLivePhase, as a status change during them looks the session
  // up in live_.
  live_[vaultId] = Live{session, std::move(peer), role};
  session->attach();
  if (enterNow) session->enterLivePhase();
  publishLive(vaultId);
}

void P2pSync::forgetLive(const std::string& vaultId, const P2pLiveSession* session) {
  const auto found = live_.find(vaultId);
  // The pointer is compared as well as the vault id, so a late end of a replaced session does not
  // remove its successor.
  if (found == live_.end() || found->second.session.get() != session) return;
  // This runs inside the session's own onEnded, so the copy keeps the session alive after the
  // entry is erased.
  Live live = found->second;
  live_.erase(found);
  if (live.peer) live.peer->close();
  // When the peer or the channel ended the session, the hosting ends with it. When stopHost did,
  // host_ is already empty and this is skipped.
  if (host_ && host_->lan.vaultId == vaultId && live.role == "host") {
    std::unique_ptr<Host> host = std::move(host_);
    ++hostGeneration_;
    if (host->timer) host->timer();
    if (ports_.hostStatus) ports_.hostStatus(Json{{"active", false}});
  }
}

Json P2pSync::liveStatus(const std::string& vaultId) const {
  const auto found = live_.find(vaultId);
  if (found == live_.end()) return Json{{"vaultId", vaultId}, {"active", false}};
  const P2pLiveSession& session = *found->second.session;
  return Json{{"vaultId", vaultId},
              {"active", session.phase() != "ended"},
              {"role", found->second.role},
              {"status", session.status()},
              {"phase", session.phase()},
              {"liveEnabled", session.liveEnabled()}};
}

void P2pSync::publishLive(const std::string& vaultId, const std::string& reason) {
  if (ports_.liveStatus) {
    Json status = liveStatus(vaultId);
    // A replaced session is no longer in live_, so liveStatus yields just the vault id and
    // "active". These fields make its end look the same as that of a session still listed.
    if (!reason.empty()) {
      status["active"] = false;
      status["status"] = "ended";
      status["phase"] = "ended";
      status["reason"] = reason;
    }
    ports_.liveStatus(status);
  }
  // The host's status repeats the live phase, so it is published again whenever the live status
  // changes.
  if (host_ && host_->lan.vaultId == vaultId) publishHost();
}

void P2pSync::queueLivePush(const std::string& vaultId) {
  const auto found = live_.find(vaultId);
  // Without a session this does nothing, since local changes also happen while no peer is
  // connected; the calls below, which ask for a session, throw instead.
  if (found != live_.end()) found->second.session->queuePush();
}

void P2pSync::setLiveEnabled(const std::string& vaultId, bool enabled) {
  const auto found = live_.find(vaultId);
  if (found == live_.end()) throw Error(kP2pNotEstablished, "P2P sync session is not established.");
  found->second.session->setLiveEnabled(enabled);
}

void P2pSync::runManualSyncOnce(const std::string& vaultId) {
  const auto found = live_.find(vaultId);
  if (found == live_.end()) throw Error(kP2pNotEstablished, "P2P sync session is not established.");
  // Held here because the session may end during the call, which would drop the reference in
  // live_.
  auto session = found->second.session;
  session->runManualSyncOnce();
}

void P2pSync::endLiveSession(const std::string& vaultId, const std::string& reason) {
  // Hosting is stopped as a whole, which also covers an offer still waiting for its answer, when
  // no live session exists.
  if (host_ && host_->lan.vaultId == vaultId) return stopHost(reason);
  const auto found = live_.find(vaultId);
  if (found == live_.end()) return;
  auto session = found->second.session;
  session->end(reason);
}

void P2pSync::teardownOnVaultLock(const std::string& vaultId) {
  // These connections were answered but not yet taken by runClient. The map is keyed by session id
  // and knows no vault, so all of them are closed.
  for (auto it = answered_.begin(); it != answered_.end();) {
    it->second->close();
    it = answered_.erase(it);
  }
  if (host_) return stopHost("cancel");
  endLiveSession(vaultId, "cancel");
}

// --- joining -----------------------------------------------------------------------------------

namespace {

// Run by both acceptOffer and runClient, because the vault may be locked or become read-only
// between the two steps.
void checkJoin(const SyncServices& services, const std::string& vaultId, const codec::ReplicaSyncSessionPayload& offer) {
  services.writer.assertWritable(vaultId);
  const std::string keyDid = vaultKeyDid(services, vaultId);
  if (keyDid.empty() || !keysOf(services)) throw Error(kLanSyncNotUnlocked, "Vault must be unlocked to sync over WebRTC.");
  if (offer.keyDid != keyDid) throw Error(kP2pWrongVault, "This P2P sync session belongs to a different vault.");
  // An SDP of nothing but white space counts as missing, so it is refused before a connection is
  // made for it.
  if (offer.offerSdp.find_first_not_of(" \t\r\n") == std::string::npos) {
    throw Error(kP2pOfferInvalid, "P2P sync session is missing WebRTC offer SDP.");
  }
}

}  // namespace

// The first half of joining: makes the answer for the host and parks the connection in answered_
// under the session id, where runClient picks it up.
void P2pSync::acceptOffer(const std::string& vaultId, const codec::ReplicaSyncSessionPayload& offer,
                          std::function<void(std::string, Failure)> done) {
  std::shared_ptr<PeerConnection> peer;
  try {
    checkJoin(services_, vaultId, offer);
    // Answering the same session again replaces the earlier connection, so at most one waits per
    // session id.
    if (auto old = answered_.find(offer.sessionId); old != answered_.end()) {
      old->second->close();
      answered_.erase(old);
    }
    peer = ports_.makePeer();
  } catch (...) {
    return done("", std::current_exception());
  }
  answered_[offer.sessionId] = peer;
  std::weak_ptr<P2pSync> weak = weak_from_this();
  const std::string sessionId = offer.sessionId;
  peer->acceptOffer(offer.offerSdp, [weak, peer, sessionId, done](std::string answer, std::string error) {
    auto self = weak.lock();
    if (!self) return;
    if (error.empty() && !answer.empty()) return done(answer, nullptr);
    // A newer acceptOffer may have taken this session's place, so the entry is removed only if it
    // still holds this connection.
    const auto held = self->answered_.find(sessionId);
    if (held != self->answered_.end() && held->second == peer) self->answered_.erase(held);
    peer->close();
    done("", failureOf(kP2pSignalling, error.empty() ? std::string("WebRTC answer is missing SDP.") : error));
  });
}

// The state of one join, shared by its callbacks. It only moves forward through the steps, and
// "finished" turns late timers and messages into no-ops.
struct P2pSync::Join {
  std::string vaultId;
  codec::ReplicaSyncSessionPayload offer;
  std::optional<std::string> pairingCode;
  bool push = false;
  bool live = true;
  std::function<void(const Json&)> progress;
  std::function<void(Json, Failure)> done;
  std::shared_ptr<PeerConnection> peer;
  std::shared_ptr<DataChannel> channel;
  // Filled when the handshake request is built; its crypto state is there only once the host's
  // answer was accepted.
  std::optional<LanSyncJoin> lan;
  std::string step = "signaling";  // then "handshake", "pull", "finished"
  std::optional<Json> handshakeAnswer;
  // May arrive before the handshake answer has been taken; it then waits here. Being set also
  // marks further envelopes as repeats.
  std::optional<Json> envelope;
  CloudTimerCancel handshakeTimer;
  CloudTimerCancel envelopeTimer;
  // The key of the host's cursors: taken from the offer at first, then from the host's answer if
  // that names a device.
  std::string hostPeerId;
  int total = 4;
};

// The second half of joining, after acceptOffer: takes over the parked connection, waits for the
// channel and lets joinStep do the rest. done gets the counts or the failure.
void P2pSync::runClient(const std::string& vaultId, const codec::ReplicaSyncSessionPayload& offer,
                        std::optional<std::string> pairingCode, bool push, bool live,
                        std::function<void(const Json&)> progress, std::function<void(Json, Failure)> done) {
  auto join = std::make_shared<Join>();
  join->vaultId = vaultId;
  join->offer = offer;
  join->pairingCode = std::move(pairingCode);
  join->push = push;
  join->live = live;
  join->progress = std::move(progress);
  join->done = std::move(done);
  // Progress counts 0 signaling, 1 handshake, 2 pull, 3 merge, and the end as 4; a push takes 4
  // and moves the end to 5.
  join->total = push ? 5 : 4;
  try {
    checkJoin(services_, vaultId, offer);
    const auto held = answered_.find(offer.sessionId);
    if (held == answered_.end()) throw Error(kP2pSignalling, kDataChannelNotOpen);
    join->peer = held->second;
    // The join owns the connection from here, so a second runClient for the same session finds
    // none and fails.
    answered_.erase(held);
  } catch (...) {
    return joinFailed(join, std::current_exception());
  }
  if (join->progress) join->progress(Json{{"phase", "signaling"}, {"done", 0}, {"total", join->total}});
  std::weak_ptr<P2pSync> weak = weak_from_this();
  join->peer->awaitChannel([weak, join](std::shared_ptr<DataChannel> channel, std::string error) {
    auto self = weak.lock();
    if (!self || join->step == "finished") return;
    if (!channel) return self->joinFailed(join, failureOf(kP2pTimedOut, error.empty() ? kDataChannelTimedOut : error));
    join->channel = channel;
    join->step = "handshake";
    self->joinStep(join);
  });
}

// Ends a join from whichever step it is in. Marking it finished first lets only the first of
// several failures, such as a timeout and a close, reach done.
void P2pSync::joinFailed(const std::shared_ptr<Join>& join, Failure failure) {
  if (join->step == "finished") return;
  join->step = "finished";
  if (join->handshakeTimer) std::exchange(join->handshakeTimer, nullptr)();
  if (join->envelopeTimer) std::exchange(join->envelopeTimer, nullptr)();
  if (join->channel) {
    // Cleared before closing so the own close is not reported as the peer's failure. It also
    // breaks the ring of channel, handler and join, which would keep all three alive.
    join->channel->onText = nullptr;
    join->channel->onClose = nullptr;
    join->channel->close();
  }
  if (join->peer) join->peer->close();
  auto done = std::move(join->done);
  if (done) done(nullptr, failure);
}

// Stores the first handshake answer and the first envelope, in either order, and lets joinStep see
// whether it can go on. Repeats and other types are ignored.
void P2pSync::onJoinText(const std::shared_ptr<Join>& join, const std::string& text) {
  if (join->step == "finished") return;
  const Json message = parseMessage(text);
  if (message.is_null()) return;
  const std::string type = message["type"].get<std::string>();
  if (type == "handshake_response" && !join->handshakeAnswer) {
    join->handshakeAnswer = message;
  } else if (type == "envelope" && !join->envelope) {
    join->envelope = message.value("envelope", Json(nullptr));
  } else if (type == "session_end") {
    // Even a "complete" fails the join, because the host ended before its batch was merged; the
    // reason only chooses the wording.
    const bool error = message.value("reason", Json("")) == "error";
    return joinFailed(join, failureOf(kP2pPeerFailed, error ? "P2P sync session ended with an error."
                                                          : "P2P sync session ended."));
  } else {
    return;
  }
  joinStep(join);
}

// The joiner's steps, each taken once what it waits for has arrived.
void P2pSync::joinStep(const std::shared_ptr<Join>& join) {
  std::weak_ptr<P2pSync> weak = weak_from_this();
  try {
    // The armed timer marks the request as sent. If the envelope comes before the answer, joinStep
    // runs again, skips this block and the next, and returns to wait.
    if (join->step == "handshake" && !join->handshakeTimer && !join->handshakeAnswer) {
      // Send the request, with both waits armed first.
      if (join->progress) join->progress(Json{{"phase", "handshake"}, {"done", 1}, {"total", join->total}});
      // The handlers are replaced while they run (the live session takes the channel): what they use
      // is copied out of them first.
      join->channel->onText = [weak, join](const std::string& text) {
        auto self = weak.lock();
        auto held = join;
        if (self) self->onJoinText(held, text);
      };
      join->channel->onClose = [weak, join] {
        auto self = weak.lock();
        auto held = join;
        if (self) self->joinFailed(held, failureOf(kP2pPeerFailed, kDataChannelNotOpen));
      };
      join->handshakeTimer = ports_.schedule(kP2pMessageTimeoutMs, [weak, join] {
        auto self = weak.lock();
        if (!self || join->handshakeAnswer) return;
        self->joinFailed(join, failureOf(kP2pTimedOut, "Timed out waiting for handshake response."));
      });
      // Started together with the other wait, so its time covers the handshake as well as the
      // batch.
      join->envelopeTimer = ports_.schedule(kP2pMessageTimeoutMs, [weak, join] {
        auto self = weak.lock();
        if (!self || join->envelope) return;
        self->joinFailed(join, failureOf(kP2pTimedOut, "Timed out waiting for replica sync envelope."));
      });
      const codec::ReplicaSyncSessionPayload& offer = join->offer;
      codec::LanSyncSessionPayload session;
      session.sessionId = offer.sessionId;
      session.keyDid = offer.keyDid;
      session.serverNonce = offer.serverNonce;
      session.ephPubX = offer.ephPubX;
      session.ephPubY = offer.ephPubY;
      session.pairingCode = offer.pairingCode;
      // Nonce and key pair are fresh for each join. The transcript stays empty here because it
      // needs both, and is filled in below.
      join->lan.emplace(LanSyncJoin{join->vaultId, session, util::base64Encode(offer.serverNonce), randomNonceB64(),
                                    generateEphemeralEcdhKeyPair(), {}, std::nullopt, 0});
      LanSyncJoin& lan = *join->lan;
      const Json hostJwk{{"kty", "EC"}, {"crv", "P-256"}, {"x", offer.ephPubX}, {"y", offer.ephPubY}};
      lan.transcript = buildReplicaSyncHandshakeTranscript(offer.sessionId, offer.keyDid, lan.serverNonceB64,
                                                           lan.clientNonce, hostJwk, lan.ephemeral.publicJwk);
      // The host's cursor: keyed by the device id it names (the offer's until its answer says).
      join->hostPeerId = offer.deviceReplicaId ? *offer.deviceReplicaId
                                               : "p2p:" + offer.keyDid + ":" + offer.sessionId.substr(0, 8);
      Json request = lanSyncHandshakeBody(services_, lan, join->pairingCode);
      request["type"] = "handshake_request";
      // The host keys its cursors for this device by the id sent here.
      request["deviceReplicaId"] = getOrCreateSyncDeviceId(services_, join->vaultId);
      // Asks for what is newer than the last batch merged from this host, measured on the host's
      // own clock.
      request["sinceWatermark"] = getLanSyncPeerWatermark(services_, join->vaultId, join->hostPeerId);
      join->channel->send(request.dump());
      return;
    }
    if (join->step == "handshake" && join->handshakeAnswer) {
      if (join->handshakeTimer) std::exchange(join->handshakeTimer, nullptr)();
      // Comes before the answer's device id is used, so an answer that is refused by a throw does
      // not change the cursor key.
      acceptLanSyncHandshakeAnswer(services_, *join->lan, *join->handshakeAnswer);
      const auto device = join->handshakeAnswer->find("deviceReplicaId");
      if (device != join->handshakeAnswer->end() && device->is_string() && !device->get<std::string>().empty()) {
        join->hostPeerId = device->get<std::string>();
      }
      // No return here: the envelope may already be waiting, and then the pull goes on in the same
      // call.
      join->step = "pull";
      if (join->progress) join->progress(Json{{"phase", "pull"}, {"done", 2}, {"total", join->total}});
    }
    if (join->step != "pull" || !join->envelope) return;
    if (join->envelopeTimer) std::exchange(join->envelopeTimer, nullptr)();

    // The host's batch.
    if (join->progress) join->progress(Json{{"phase", "merge"}, {"done", 3}, {"total", join->total}});
    // Read again because the vault may have been locked while the join waited for the host.
    const keys::VaultKeyDidKeys* keys = keysOf(services_);
    if (!keys) throw Error(kLanSyncNotUnlocked, "Vault must be unlocked to sync over WebRTC.");
    ReplicaSyncCryptoState& crypto = *join->lan->crypto;
    const codec::ReplicaBatch pulled = [&] {
      const ReplicaSyncEnvelope envelope = readReplicaSyncEnvelope(*join->envelope);
      // The signature is verified with this vault's own signing key, as both devices hold the keys
      // of the same vault.
      const Bytes plaintext = openReplicaSyncEnvelope(crypto, envelope, importSigningPublicKeyJwk(keys->signPublicKeyJwk),
                                                      SyncDirection::Pull);
      return openSignedReplicaBatch(services_, join->vaultId, plaintext);
    }();
    // Frees the sealed batch, yet the optional stays filled with null, so a second envelope is
    // still taken as a repeat.
    join->envelope = Json();
    const MergeResult merged = mergeReplicaBatch(services_, join->vaultId, pulled, MergeOptions{"sync"});
    if (ports_.mergeCompleted) ports_.mergeCompleted(join->vaultId, merged.mergeNoticeCounts);
    // Moved only after the merge succeeded: if the merge throws, the next sync asks for the same
    // changes again.
    setLanSyncPeerWatermark(services_, join->vaultId, join->hostPeerId, static_cast<double>(pulled.exportedAt));
    const auto pulledItems = static_cast<std::int64_t>(pulled.items.size());
    const auto pulledDeletes = static_cast<std::int64_t>(pulled.itemTombstones.size());

    // The own changes the host has not had: since what was last pushed to it, as this device's clock
    // read before the batch was built (an edit older than the host's batch still goes).
    std::int64_t pushedItems = 0;
    // Stays 0 when nothing is pushed, so the first live push is then number 1; after a push here
    // it is number 2.
    std::int64_t pushSeq = 0;
    if (join->push) {
      if (join->progress) join->progress(Json{{"phase", "push"}, {"done", 4}, {"total", join->total}});
      const std::string pushedKey = p2pPushedCursorKey(join->hostPeerId);
      // If the clock reads 1000 and an edit lands at 1005 while the batch is built, the cursor
      // becomes 1000 and the next delta still covers that edit.
      const std::int64_t builtAt = services_.clock();
      BuildOptions options;
      options.snapshotKind = codec::SnapshotKind::Delta;
      options.sinceWatermark = getLanSyncPeerWatermark(services_, join->vaultId, pushedKey);
      const codec::ReplicaBatch batch = buildReplicaBatch(services_, join->vaultId, options);
      // An empty delta is not sent and leaves the cursor where it was, so the next push starts
      // from the same point.
      if (replicaBatchHasChanges(batch)) {
        const codec::AttachmentBlobMap frames =
            services_.blobs ? collectAttachmentChunksForSync(*services_.blobs, join->vaultId, batch.attachments)
                            : codec::AttachmentBlobMap{};
        const Bytes encoded = encodeReplicaBatch(batch, &frames);
        const Bytes signedBatch = signReplicaBatch(services_, join->vaultId, encoded);
        const Json envelope =
            sealReplicaSyncEnvelope(crypto, SyncDirection::Push, 1, signedBatch, *keys->signPrivateKey).toJson();
        join->channel->send(Json{{"type", "envelope"}, {"envelope", envelope}}.dump());
        // Written after the send, so a send that throws leaves the cursor back and the changes go
        // out next time.
        setLanSyncPeerWatermark(services_, join->vaultId, pushedKey, static_cast<double>(builtAt));
        pushedItems = static_cast<std::int64_t>(batch.items.size());
        pushSeq = 1;
      }
    }

    join->step = "finished";
    join->channel->onText = nullptr;
    join->channel->onClose = nullptr;
    if (services_.activity) {
      services_.activity->recordSecurityActivity(join->vaultId, "p2p_sync_session_completed",
                                                 Json{{"pulledItems", pulledItems},
                                                      {"pulledDeletes", pulledDeletes},
                                                      {"pushedItems", pushedItems},
                                                      {"watermark", pulled.exportedAt}});
    }
    if (join->live) {
      P2pLiveOptions options;
      options.vaultId = join->vaultId;
      options.peerDeviceId = join->hostPeerId;
      options.role = "client";
      // Moves the state out of join->lan, so `crypto` must not seal or open anything after this
      // line.
      options.crypto = std::move(crypto);
      options.pullSeq = 1;
      options.pushSeq = pushSeq;
      startLive(join->vaultId, "client", std::move(options), join->channel, join->peer, true);
      // Looked up again rather than assumed: the session may have ended while starting, and then
      // there is nobody to signal.
      const auto live = live_.find(join->vaultId);
      if (live != live_.end()) {
        auto session = live->second.session;
        session->signalReady();
      }
      if (join->progress) join->progress(Json{{"phase", "live"}, {"done", join->total}, {"total", join->total}});
    } else {
      // The data is merged by now, so a farewell that cannot be sent must not turn the join into a
      // failure.
      sendQuietly(join->channel, Json{{"type", "session_end"}, {"reason", "complete"}});
      join->channel->close();
      join->peer->close();
      if (join->progress) join->progress(Json{{"phase", "complete"}, {"done", join->total}, {"total", join->total}});
    }
    auto done = std::move(join->done);
    if (done) {
      done(Json{{"pulledItems", pulledItems}, {"pulledDeletes", pulledDeletes}, {"pushedItems", pushedItems},
                {"pushedDeletes", 0}},
           nullptr);
    }
  } catch (...) {
    const Failure failure = std::current_exception();
    // Told to the host before joinFailed closes the channel, so that it learns of the error and
    // does not just see a close.
    sendQuietly(join->channel, Json{{"type", "session_end"}, {"reason", "error"}});
    joinFailed(join, failure);
  }
}

}  // namespace obx::core::sync
