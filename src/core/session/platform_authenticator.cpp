/*
 * Refuses every credential and PRF request by throwing, so a caller that skips the support checks
 * gets a displayable error instead of an empty result that reads as a missing PRF output.
 */
#include "core/session/platform_authenticator.h"

#include "core/util/error.h"

namespace obx::core::session {

CreatedPrfCredential NoPlatformAuthenticator::createCredential(const std::string&, const std::string&, ByteView) {
  throw Error(kPrfUnsupported);
}

std::optional<crypto::SecretBytes> NoPlatformAuthenticator::evaluatePrf(const std::string&, ByteView) {
  throw Error(kBiometricUnsupported);
}

std::pair<std::optional<crypto::SecretBytes>, std::optional<crypto::SecretBytes>> NoPlatformAuthenticator::evaluatePrf2(
    const std::string&, ByteView, ByteView) {
  throw Error(kBiometricUnsupported);
}

}  // namespace obx::core::session
