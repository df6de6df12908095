// Opened links: which `m` values are sound-session offers (those open no page).
#include <gtest/gtest.h>

#include "app/running_program_for_tests.h"
#include "core/codec/message_wire.h"
#include "core/codec/universal_link.h"
#include "core/events/clock_and_ids.h"
#include "core/nearby/bootstrap.h"

namespace obx::app {
namespace {

using platform::Json;

// Feeds the command a genuine frame, a genuine link of another kind and several broken texts, so
// both a wrong "yes" and an escaping decode error would fail the test.
TEST(LinksCommands, OnlyANearbySessionFrameIsASoundSessionOffer) {
  core::nearby::PxpBootstrapFields fields;
  fields.sid = Bytes(12, 7);
  fields.initiatorPublicKey = Bytes(32, 9);
  // The field counts seconds while nowMs counts milliseconds, hence the division; 300 seconds
  // ahead keeps the offer unexpired when it is parsed against the current time.
  fields.expiresAtSec = static_cast<std::uint32_t>(core::events::nowMs() / 1000 + 300);
  fields.audioProfile = 1;
  fields.phyRev = 2;
  fields.bootstrapAuthenticator = Bytes(16, 11);
  // Building the QR text and parsing it back yields the raw wire bytes, which are what an `m`
  // value carries once base64url-encoded.
  const auto parsed =
      core::nearby::parsePxpBootstrapQr(core::nearby::buildPxpBootstrapQr(fields), core::events::nowMs());
  const std::string offer = core::codec::bytesToBase64Url(parsed.wireBytes);

  testing::RunningProgram program;
  const Json invite{{"v", 2}, {"keyDid", "did:key:zA"}, {"peerDid", "did:peer:2.x"}};
  const std::string inviteLink =
      program.ok("links.buildContactInviteLink", {{"invite", invite}, {"origin", "https://v.test"}});
  // Takes everything after the first "m=", the 2 being the length of that marker, so the link must
  // hold nothing behind the value.
  const std::string inviteM = inviteLink.substr(inviteLink.find("m=") + 2);

  struct Case {
    std::string m;
    bool offer;
  };
  // Four base64url characters stand for three bytes, so the shortened offer is still decodable
  // text and has to be turned down as a frame.
  const Case cases[] = {
      {offer, true},
      {inviteM, false},          // another action of the same frame format
      {offer.substr(0, 4), false},  // too short for a frame
      {"not base64url!", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(program.ok("links.isSoundSessionOffer", {{"m", c.m}}), Json(c.offer)) << c.m;
  }
  // A missing `m` is an error and not false, because the command reads its argument before
  // entering the try block that turns decode failures into false.
  EXPECT_NE(program.errorOf("links.isSoundSessionOffer").find("missing required key m"), std::string::npos);
}

// A sync session offer opened as a link: the joining page stores what the engine reads of it.
TEST(LinksCommands, ASyncSessionLinkCarriesItsOfferToTheJoiningPage) {
  const std::int64_t now = core::events::nowMs();
  // Session ids travel as the frame's correlation id: UUIDs.
  const std::string lanSession = "6f1c2d3e-4a5b-4c6d-8e7f-101112131415";
  const std::string p2pSession = "7f1c2d3e-4a5b-4c6d-8e7f-101112131415";
  // Filled by position, so these values must follow the field order of the struct.
  core::codec::LanSyncSessionPayload lan{"http://192.168.1.5:3847", lanSession, "did:key:zHost", Bytes(16, 3),
                                        "x-coordinate", "y-coordinate", "123456"};
  core::codec::ReplicaSyncSessionPayload p2p;
  p2p.role = 0;
  p2p.sessionId = p2pSession;
  p2p.keyDid = "did:key:zHost";
  p2p.serverNonce = Bytes(24, 5);
  p2p.ephPubX = "px";
  p2p.ephPubY = "py";
  p2p.offerSdp = "v=0";
  const std::string origin = "https://v.test";

  testing::RunningProgram program;
  const Json lanRead =
      program.ok("links.classifyScannedPayload", {{"text", core::codec::buildLanSyncSessionLink(lan, origin, now)}});
  EXPECT_EQ(lanRead["kind"], "lan_sync_session");
  // Compares the whole object, so an added or lost field fails too. The nonce is 16 bytes of 3:
  // five groups of three give "AwMD" each, and the last byte gives "Aw==".
  EXPECT_EQ(lanRead["lanSyncSession"], (Json{{"httpBaseUrl", "http://192.168.1.5:3847"},
                                             {"sessionId", lanSession},
                                             {"keyDid", "did:key:zHost"},
                                             {"serverNonce", "AwMDAwMDAwMDAwMDAwMDAw=="},
                                             {"ephPubX", "x-coordinate"},
                                             {"ephPubY", "y-coordinate"},
                                             {"pairingCode", "123456"}}));
  EXPECT_TRUE(lanRead["replicaSyncSession"].is_null());

  const Json p2pRead =
      program.ok("links.classifyScannedPayload", {{"text", core::codec::buildReplicaSyncSessionLink(p2p, origin, now)}});
  EXPECT_EQ(p2pRead["kind"], "replica_sync_session");
  EXPECT_EQ(p2pRead["replicaSyncSession"]["sessionId"], p2pSession);
  EXPECT_EQ(p2pRead["replicaSyncSession"]["offerSdp"], "v=0");
  EXPECT_EQ(p2pRead["replicaSyncSession"]["role"], 0);
  EXPECT_TRUE(p2pRead["lanSyncSession"].is_null());

  // Plain text carries no envelope, yet both keys exist, because scannedJson first sets each slot
  // to null.
  const Json text = program.ok("links.classifyScannedPayload", {{"text", "hello"}});
  EXPECT_TRUE(text["lanSyncSession"].is_null());
  EXPECT_TRUE(text["replicaSyncSession"].is_null());
}

}  // namespace
}  // namespace obx::app
