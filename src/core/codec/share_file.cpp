/*
 * Frames a sealed box as a share file, lays out the share payload that goes inside such a box, and
 * tells from leading bytes what kind of box some input holds. On reading, `decodeShareFile` strips
 * the outer header and hands back the box; once that is opened elsewhere, `decodeSharePayload`
 * splits the plaintext into title, blob and bundle. Both decoders return views for the large
 * parts, so the input bytes must outlive the result.
 */
#include "core/codec/share_file.h"

#include <algorithm>
#include <array>

#include "core/codec/cbf_box.h"
#include "core/codec/payload_blob.h"
#include "core/util/encoding.h"

namespace obx::core::codec {
namespace {

constexpr std::array<std::uint8_t, 4> kShareMagic = {'O', 'B', 'X', 'S'};
constexpr std::array<std::uint8_t, 4> kBoxMagic = {'O', 'B', 'X', 'X'};
constexpr std::array<std::uint8_t, 4> kRecoveryMagic = {'O', 'B', 'X', 'R'};
// Where the share file's sniff looks: the inner box's version byte (see the header).
constexpr std::size_t kShareSniffOffset = 13;
constexpr std::size_t kRecoverySniffOffset = 9;

bool beginsWith(ByteView bytes, const std::array<std::uint8_t, 4>& magic) {
  return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

// Turns a header that does not parse into an empty result. The offset is 0 because it counts from
// the view passed in, even when the sniff has already stepped over an outer header.
std::optional<CbfContainerSniff> parsedBox(ByteView bytes) {
  try {
    const CbfBoxHeader header = parseCbfBoxHeader(bytes);
    return CbfContainerSniff{header.standalone, 0, header.payloadKind, header.boxFlags};
  } catch (const core::Error&) {
    return std::nullopt;
  }
}

}  // namespace

Bytes encodeShareFile(std::uint32_t createdAtSec, ByteView cbfBoxBytes) {
  CbfWriter w;
  w.reserve(kShareFileHeaderBytes + cbfBoxBytes.size());
  w.pushBytes(kShareMagic);
  w.pushU8(kShareFileVersion);
  w.pushU32(createdAtSec);
  w.pushBytes(cbfBoxBytes);
  return w.take();
}

DecodedShareFile decodeShareFile(ByteView bytes) {
  // Must come first: it makes reading byte 4 and both `subspan` calls valid. Short input is
  // therefore reported as too short even if its magic is wrong as well.
  if (bytes.size() < kShareFileHeaderBytes) throw CbfBoxError("Share file too short.");
  expectMagic(bytes, kShareMagic, "Unrecognized share file format.");
  if (bytes[4] != kShareFileVersion) throw CbfBoxError("Unsupported share file version.");
  CbfReader r(bytes.subspan(5));
  DecodedShareFile out;
  out.createdAtSec = r.readU32();
  out.cbfBoxBytes = bytes.subspan(kShareFileHeaderBytes);
  return out;
}

Bytes encodeSharePayload(const SharePayloadInput& input) {
  const std::string title = util::sanitizeUtf8(input.title.value_or(""));
  // Measured after sanitizing, since that can change the length and these are the bytes written.
  // The limit also keeps the size within the single length byte below.
  if (title.size() > kShareTitleMaxBytes) throw CbfBoxError("Share title too long.");
  CbfWriter w;
  w.reserve(1 + title.size() + input.payloadBlob.size() + input.attachmentBundle.size());
  w.pushU8(title.size());
  w.pushBytes(asBytes(title));
  w.pushBytes(input.payloadBlob);
  if (!input.attachmentBundle.empty()) w.pushBytes(input.attachmentBundle);
  return w.take();
}

DecodedSharePayload decodeSharePayload(const FieldRegistry& registry, ByteView bytes) {
  CbfReader r(bytes);
  const std::uint8_t titleLength = r.readU8();
  DecodedSharePayload out;
  const ByteView title = r.readBytes(titleLength);
  if (titleLength > 0) out.title = util::sanitizeUtf8(toString(title));
  const ByteView rest = r.sliceRemaining();
  // The blob carries no length of its own in this layout, so its end has to be found by walking
  // its fields with the registry.
  const std::size_t blobLength = payloadBlobLength(registry, rest);
  out.payloadBlob = rest.first(blobLength);
  if (blobLength < rest.size()) out.attachmentBundle = rest.subspan(blobLength);
  return out;
}

std::optional<CbfContainerSniff> sniffCbfContainer(ByteView bytes) {
  // A file's box is sniffed as bytes of their own; a loop, not a call, so that nested headers in
  // hostile input cost no stack.
  while (true) {
    if (beginsWith(bytes, kBoxMagic)) return parsedBox(bytes);
    // The size check keeps `subspan` in range. A shorter share file falls through and is tried as
    // an embedded box. Each round removes at least 9 bytes, so the loop ends.
    if (bytes.size() >= kShareSniffOffset && beginsWith(bytes, kShareMagic)) {
      bytes = bytes.subspan(kShareSniffOffset);
      continue;
    }
    if (bytes.size() >= kRecoverySniffOffset && beginsWith(bytes, kRecoveryMagic)) {
      bytes = bytes.subspan(kRecoverySniffOffset);
      continue;
    }
    if (bytes.size() < 3) return std::nullopt;
    return parsedBox(bytes);  // an embedded box: no magic here
  }
}

}  // namespace obx::core::codec
