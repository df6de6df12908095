// Building the two kinds of burst, with every intermediate stage kept for the developer page, and
// the MSG PDU (MSG header followed by the wire) on its own. Failures are the module's texts.
#pragma once

#include <cstdint>
#include <vector>

#include "core/nearby/modem/waveform.h"
#include "core/util/bytes.h"
#include "core/util/result.h"

namespace obx::core::nearby::modem {

using Bits = std::vector<std::uint8_t>;

// PHY payload input: fragment || tag || CRC-16 of (header bytes 0-27 || fragment || tag), LE.
inline constexpr std::size_t kPhyPayloadOverhead = 18;
inline std::size_t phyPayloadCodedBits(std::size_t fragmentLen) { return 16 * fragmentLen + 812; }
inline std::size_t paddedBits(std::size_t bits) { return (bits + 255) / 256 * 256; }

struct PhyBurstStages {
  Bytes header;
  Bytes payloadInput;
  Bytes shortenedRs;
  Bits headerConvolutionBits;
  Bits headerInterleaverBits;
  Bits convolutionBits;
  Bits interleaverBits;
  std::vector<int> occupiedBins;
  std::vector<int> trainingSigns;
  std::vector<float> chirpPcm;
  std::vector<float> trainingPcm;
  std::vector<float> burstPcm;
};
// Texts: "invalid PHY header length", "fragment too large", "authTag must contain 16 bytes",
// "PHY header/payload mismatch", "RS input too large", "invalid header coded length",
// "invalid burst amplitude".
Result<PhyBurstStages> buildPhyBurst(ByteView header, ByteView fragment, ByteView tag, int profile);

struct MsgBurstStages {
  Bytes header;
  Bits headerInterleaverBits;
  std::vector<std::size_t> sourceBlockLengths;
  std::vector<Bytes> shortenedRsBlocks;
  std::vector<Bits> convolutionBlocks;
  std::vector<Bits> interleaverBlocks;
  std::vector<float> burstPcm;
};
// Texts: "invalid MSG profile", "invalid MSG wire length", "invalid MSG header coded length",
// "invalid MSG burst amplitude".
Result<MsgBurstStages> buildMsgBurst(ByteView wire, int profile);

// The MSG PDU: the 16-byte MSG header followed by the wire. unpackMsgPdu applies the receiver's
// header checks and then "MSG wire length mismatch" and "MSG wire CRC-32C mismatch".
Result<Bytes> buildMsgPdu(ByteView wire, int profile);
Result<Bytes> unpackMsgPdu(ByteView pdu, int profile);

}  // namespace obx::core::nearby::modem
