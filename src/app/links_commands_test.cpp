// Opened links: which `m` values are sound-session offers (those open no page).
#include <gtest/gtest.h>

#include "app/running_program_for_tests.h"
#include "core/codec/message_wire.h"
#include "core/events/clock_and_ids.h"
#include "core/nearby/bootstrap.h"

namespace obx::app {
namespace {

using platform::Json;

TEST(LinksCommands, OnlyANearbySessionFrameIsASoundSessionOffer) {
  core::nearby::PxpBootstrapFields fields;
  fields.sid = Bytes(12, 7);
  fields.initiatorPublicKey = Bytes(32, 9);
  fields.expiresAtSec = static_cast<std::uint32_t>(core::events::nowMs() / 1000 + 300);
  fields.audioProfile = 1;
  fields.phyRev = 2;
  fields.bootstrapAuthenticator = Bytes(16, 11);
  const auto parsed =
      core::nearby::parsePxpBootstrapQr(core::nearby::buildPxpBootstrapQr(fields), core::events::nowMs());
  const std::string offer = core::codec::bytesToBase64Url(parsed.wireBytes);

  testing::RunningProgram program;
  const Json invite{{"v", 2}, {"keyDid", "did:key:zA"}, {"peerDid", "did:peer:2.x"}};
  const std::string inviteLink =
      program.ok("links.buildContactInviteLink", {{"invite", invite}, {"origin", "https://v.test"}});
  const std::string inviteM = inviteLink.substr(inviteLink.find("m=") + 2);

  struct Case {
    std::string m;
    bool offer;
  };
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
  EXPECT_NE(program.errorOf("links.isSoundSessionOffer").find("missing required key m"), std::string::npos);
}

}  // namespace
}  // namespace obx::app
