// A feed entry's signature, made over its signing string with the vault's signing key, verifies
// under Node's Web Crypto; the same signature over any other arrangement of the parts does not.
#include <gtest/gtest.h>

#include "core/codec/artifacts.h"
#include "core/contacts/signed_payload.h"
#include "core/crypto/node_peer_for_tests.h"
#include "core/util/encoding.h"

namespace obx::core::contacts {
namespace {

using crypto::testing::b64;
using crypto::testing::runWebCryptoPeer;
using nlohmann::json;

TEST(FeedSignatureInterop, EntrySignedHereVerifiesInWebCrypto) {
  const crypto::PrivateKey signer = crypto::PrivateKey::generate(crypto::KeyAlgorithm::P256);
  codec::FeedEntryArtifact entry{"11111111-2222-4333-8444-555555555555", "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",
                                 "did:key:zPublisher", "Y2lwaGVydGV4dA==", 1700000000999, "", "text/plain", 12};
  const std::string signingString =
      codec::feedEntrySigningString(entry.feedId, entry.entryId, entry.encryptedPayload, entry.publishedAt);
  entry.signature = signPayloadText(signer, signingString).signature;
  // The signature travels inside the artifact and comes back unchanged.
  const codec::FeedEntryArtifact read = codec::decodeFeedEntryArtifact(codec::encodeFeedEntryArtifact(entry));
  const std::string commaJoined = entry.feedId + "," + entry.entryId + "," + entry.encryptedPayload + "," +
                                  std::to_string(entry.publishedAt);
  const json results = runWebCryptoPeer(json::array({
      {{"op", "ecdsaVerify"}, {"jwk", signer.publicKey().jwk()}, {"data", b64(asBytes(signingString))},
       {"signature", read.signature}},
      {{"op", "ecdsaVerify"}, {"jwk", signer.publicKey().jwk()}, {"data", b64(asBytes(commaJoined))},
       {"signature", read.signature}},
  }));
  EXPECT_TRUE(results[0].value("valid", false));
  EXPECT_FALSE(results[1].value("valid", true));
}

}  // namespace
}  // namespace obx::core::contacts
