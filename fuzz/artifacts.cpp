// Feeds arbitrary bytes to every program and feed artifact reader; where the vault writes that
// artifact, what it reads must write, and the written bytes read and write back unchanged (a first
// write may differ from the input: empty optional texts and older revisions are normalised).
// Failures must be CbfBoxError or CbfBinaryError.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/codec/artifacts.h"
#include "core/codec/cbf_box.h"

using namespace obx::core::codec;

namespace {

template <typename Decode, typename Encode>
void readAndWriteBack(obx::ByteView input, Decode decode, Encode encode) {
  try {
    const obx::Bytes written = encode(decode(input));
    if (encode(decode(written)) != written) std::abort();
  } catch (const CbfBoxError&) {
  } catch (const CbfBinaryError&) {
  }
}

template <typename Decode>
void readOnly(obx::ByteView input, Decode decode) {
  try {
    (void)decode(input);
  } catch (const CbfBoxError&) {
  } catch (const CbfBinaryError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const obx::ByteView input(data, size);
  readAndWriteBack(input, decodeIssuanceIssueArtifact, encodeIssuanceIssueArtifact);
  readAndWriteBack(input, decodeProgramSliceSyncArtifact, encodeProgramSliceSyncArtifact);
  readAndWriteBack(input, decodeProgramRedeemArtifact, encodeProgramRedeemArtifact);
  readAndWriteBack(input, decodeProgramRedeemAckArtifact, encodeProgramRedeemAckArtifact);
  readAndWriteBack(input, decodeIssuanceTtlProofArtifact, encodeIssuanceTtlProofArtifact);
  readAndWriteBack(input, decodeFeedSubscribeRequestArtifact, encodeFeedSubscribeRequestArtifact);
  readAndWriteBack(input, decodeFeedSubscribeAckArtifact, encodeFeedSubscribeAckArtifact);
  readAndWriteBack(input, decodeFeedEntryArtifact, encodeFeedEntryArtifact);
  readAndWriteBack(input, decodeFeedArchiveArtifact, encodeFeedArchiveArtifact);
  readOnly(input, decodeFeedEntryRevokeArtifact);
  readOnly(input, decodeFeedKeyRotationArtifact);
  readOnly(input, decodeFeedSubscriptionRevokeArtifact);
  return 0;
}
