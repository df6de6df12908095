// Share files (".obxshare"), the share payload sealed inside their box, and the recognition of
// sealed boxes inside the vault's files.
//
// Share file (all integers big-endian):
//
//   offset  size  field
//   0       4     magic "OBXS"
//   4       1     version, 2
//   5       4     createdAt, uint32 seconds since the Unix epoch
//   9       rest  a standalone sealed box of payload kind 1
//
// Share payload (the plaintext of a share box of payload kind 1 or 3):
//
//   uint8 title length (0: no title, at most 255) and the title's UTF-8
//   a payload blob of payload kind 2; where it ends is found by walking it
//   optionally the attachment bundle: every remaining byte, the files' bytes one after another
//
// Header failures: "Share file too short." and "Unsupported share file version." are CbfBoxErrors,
// "Unrecognized share file format." a CbfBinaryError; truncation inside the payload a CbfBinaryError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/codec/cbf.h"
#include "core/codec/field_registry.h"

namespace obx::core::codec {

inline constexpr std::string_view kShareFileExtension = ".obxshare";
inline constexpr std::uint8_t kShareFileVersion = 2;
inline constexpr std::size_t kShareFileHeaderBytes = 9;
inline constexpr std::size_t kShareTitleMaxBytes = 255;

Bytes encodeShareFile(std::uint32_t createdAtSec, ByteView cbfBoxBytes);

struct DecodedShareFile {
  std::uint32_t createdAtSec = 0;
  ByteView cbfBoxBytes;  // a view into the decoded bytes
};
DecodedShareFile decodeShareFile(ByteView bytes);

struct SharePayloadInput {
  std::optional<std::string> title;  // absent or empty: length 0
  ByteView payloadBlob;
  ByteView attachmentBundle;  // appended only when not empty
};
// "Share title too long." (CbfBoxError) when the title's UTF-8 exceeds 255 bytes.
Bytes encodeSharePayload(const SharePayloadInput& input);

struct DecodedSharePayload {
  std::optional<std::string> title;  // absent when its length is 0
  ByteView payloadBlob;
  std::optional<ByteView> attachmentBundle;  // absent when no byte follows the blob
};
// The blob's end is found with `payloadBlobLength` over `registry`.
DecodedSharePayload decodeSharePayload(const FieldRegistry& registry, ByteView bytes);

struct CbfContainerSniff {
  bool standalone = false;
  std::size_t offset = 0;
  std::uint8_t payloadKind = 0;
  std::uint8_t boxFlags = 0;
  bool operator==(const CbfContainerSniff&) const = default;
};

// What kind of sealed box the bytes hold, in this order: a standalone box ("OBXX"); a share file
// ("OBXS", at least 13 bytes), sniffed from offset 13; a recovery kit ("OBXR", at least 9 bytes),
// sniffed from offset 9 (the offset is then relative to its box); an embedded box (at least 3
// bytes). Nothing when none parses.
//
// Offset 13 is four bytes past the share file's header, at the inner box's version byte, so a
// share file never sniffs as a standalone box. Readers of share input rely on that: what sniffs as
// standalone is a bare box, everything else is read as a share file.
std::optional<CbfContainerSniff> sniffCbfContainer(ByteView bytes);

}  // namespace obx::core::codec
