// Feeds arbitrary bytes to the share-file readers: the envelope from bytes and from text (the same
// bytes read as the Base64 text an inbox envelope carries, and as their own Base64), the sniffer,
// the share payload against the program's field registry, and opening an open or fragment-key box
// (a fixed key; no passphrase, whose key derivation is deliberately slow). Failures must be
// obx::core::Error; a payload's blob and bundle lie within the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/codec/share_file.h"
#include "core/sharing/share_box.h"
#include "core/templates/field_type_registry.h"
#include "core/util/encoding.h"

namespace sharing = obx::core::sharing;
namespace codec = obx::core::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const sharing::TemplateLookup lookup = sharing::templateLookupWithBuiltins({});
  static const std::string key = obx::util::base64UrlEncode(obx::Bytes(32, 0x42));
  const obx::ByteView input(data, size);
  (void)codec::sniffCbfContainer(input);
  try {
    const codec::DecodedSharePayload payload = codec::decodeSharePayload(obx::core::templates::fieldTypeRegistry(), input);
    const std::size_t used = 1 + (payload.title ? input[0] : 0) + payload.payloadBlob.size() +
                             (payload.attachmentBundle ? payload.attachmentBundle->size() : 0);
    if (used != size) std::abort();
  } catch (const obx::core::Error&) {
  }
  for (int form = 0; form < 3; ++form) {
    try {
      sharing::ShareEnvelope envelope;
      if (form == 0) {
        envelope = sharing::shareEnvelopeFromBytes(input, 1);
      } else if (form == 1) {
        envelope = sharing::shareEnvelopeFromShareFileText(std::string_view(reinterpret_cast<const char*>(data), size), 1);
      } else {
        envelope = sharing::shareEnvelopeFromShareFileText(obx::util::base64Encode(input), 1);
      }
      (void)sharing::shareEnvelopeFromJson(sharing::shareEnvelopeToJson(envelope));
      if (envelope.keyDelivery == sharing::KeyDelivery::Passphrase) continue;
      sharing::ShareSecret secret;
      secret.keyBase64Url = key;
      (void)sharing::openSharePackageBox(envelope.cbfBoxBytes, secret, lookup, {});
    } catch (const obx::core::Error&) {
    }
  }
  return 0;
}
