// The cloud challenge is signed with the vault's signing key, which also signs batch manifests and
// sync transcripts: only a nonce of the token alphabet may be signed, never text of another form.
#include <gtest/gtest.h>

#include "core/sharing/relay_client.h"
#include "core/util/error.h"

namespace obx::core::sharing {
namespace {

TEST(CloudChallengeNonce, OnlyTokenShapedNoncesAreSigned) {
  struct Case {
    std::string nonce;
    const char* expected;  // nullptr: accepted
  };
  const std::string manifest = R"({"v":1,"keyDid":"did:key:z","sections":[]})";
  const Case cases[] = {
      {"0123456789abcdef", nullptr},
      {"AZaz09._~+/=-AZaz09", nullptr},
      {std::string(256, 'n'), nullptr},
      {"0123456789abcde", "Cloud authentication failed."},
      {std::string(257, 'n'), "Cloud authentication failed."},
      {manifest, "Cloud authentication failed."},
      {"obx-replica-sync/1\nsession\nkey", "Cloud authentication failed."},
      {"0123456789abcdef ", "Cloud authentication failed."},
      {"", "Could not start cloud authentication."},
  };
  for (const auto& c : cases) {
    const RelayAnswer answer{200, nlohmann::json{{"nonce", c.nonce}}.dump()};
    if (!c.expected) {
      EXPECT_EQ(parseCloudChallengeNonce(answer), c.nonce);
      continue;
    }
    try {
      (void)parseCloudChallengeNonce(answer);
      ADD_FAILURE() << "signed " << c.nonce;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.expected) << c.nonce;
      EXPECT_EQ(e.code(), kRelayAuthFailedCode);
    }
  }
}

}  // namespace
}  // namespace obx::core::sharing
