// Passphrase share files against a Web Crypto implementation under Node written from the byte
// layout: a file sealed here opens there with the same title and payload, and one sealed there
// opens here into the same package.
#include <gtest/gtest.h>

#include "core/codec/share_file.h"
#include "core/crypto/node_peer_for_tests.h"
#include "core/sharing/share_box.h"
#include "core/templates/field_type_registry.h"

namespace obx::core::sharing {
namespace {

using crypto::testing::b64;
using crypto::testing::runWebCryptoPeer;
using crypto::testing::unb64;
using nlohmann::json;

constexpr const char* kPeer = "src/core/sharing/testdata/share_file_peer.mjs";
// The literal is split after \xbc because a hex escape takes every hex digit that follows, so the
// c of "ck" would otherwise become part of it.
constexpr const char* kPassphrase = "gl\xc3\xbc" "ck-Auf 12!";

// Both tests call this anew for the sealed and the expected side, so its values must be fixed. The
// creation time is a whole number of seconds because the peer's layout carries seconds:
// 1700000000000 ms travels as 1700000000, and a remainder of milliseconds would break the final
// equality.
SharePackage package() {
  SharePackage p;
  p.mode = "file";
  p.createdAt = 1700000000000;
  p.itemSnapshot = {"note", "Caf\xc3\xa9 list", {{"body", "espresso, flat white"}}};
  p.attachments = std::vector<InlineAttachment>{{"menu.txt", "text/plain", 5, "bWVudTE="}};
  return p;
}

TEST(ShareFileInterop, SealedHereOpensInWebCrypto) {
  const TemplateLookup lookup = templateLookupWithBuiltins({});
  const ShareEnvelope envelope = buildPassphraseShareFile(kPassphrase, package(), lookup, 1700000000000);
  const Bytes file = shareFileDownload(envelope, "x").bytes;
  // One peer run answers both requests, with results in request order: index 0 is the right
  // passphrase, index 1 the wrong one.
  const json results = runWebCryptoPeer(json::array({{{"op", "open"}, {"passphrase", kPassphrase}, {"file", b64(file)}},
                                                     {{"op", "open"}, {"passphrase", "wrong"}, {"file", b64(file)}}}),
                                        kPeer);
  ASSERT_FALSE(results[0].contains("error")) << results[0].dump();
  EXPECT_EQ(results[0]["createdAtSec"], 1700000000);
  EXPECT_EQ(results[0]["payloadKind"], 1);
  EXPECT_EQ(results[0]["title"], "Caf\xc3\xa9 list");
  // What follows the title is the payload blob and the bundle this side writes for the package.
  const Bytes payload = sharePayloadFromPackage(package(), lookup);
  // The first payload byte is the title's length in bytes, so the rest starts at 1 + payload[0].
  // The title here takes 10 bytes in UTF-8, since its é takes two, and the comparison starts at
  // offset 11.
  EXPECT_EQ(unb64(results[0]["rest"]), Bytes(payload.begin() + 1 + payload[0], payload.end()));
  EXPECT_EQ(results[1]["error"], "decrypt failed");
}

TEST(ShareFileInterop, SealedInWebCryptoOpensHere) {
  const TemplateLookup lookup = templateLookupWithBuiltins({});
  const Bytes payload = sharePayloadFromPackage(package(), lookup);
  const Bytes blobAndBundle(payload.begin() + 1 + payload[0], payload.end());
  const json results = runWebCryptoPeer(json::array({{{"op", "seal"},
                                                      {"passphrase", kPassphrase},
                                                      {"title", "Caf\xc3\xa9 list"},
                                                      {"blob", b64(blobAndBundle)},
                                                      {"createdAtSec", 1700000000}}}),
                                        kPeer);
  const Bytes file = unb64(results[0]["file"]);
  const ShareEnvelope envelope = shareEnvelopeFromBytes(file, 1);
  EXPECT_EQ(envelope.keyDelivery, KeyDelivery::Passphrase);
  // The 1 passed above as the current time must not show up here: the creation time has to come
  // from the file.
  EXPECT_EQ(envelope.createdAt, 1700000000000);
  PassphraseAttemptThrottle throttle([] { return std::int64_t{0}; });
  const SharePackage opened =
      openShareEnvelopeWithPassphrase(envelope, kPassphrase, throttle, lookup, {"file", envelope.createdAt});
  EXPECT_EQ(opened, package());
}

}  // namespace
}  // namespace obx::core::sharing
