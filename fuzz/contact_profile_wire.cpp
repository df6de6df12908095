// Feeds arbitrary bytes to the contact profile readers: the decrypted wire object with its push or
// revocation text, the stored owner's record and view payload, and the field limits. Refusals must be
// obx::core::Error; what a reader accepts must hold what it promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/profile/profile_wire.h"
#include "core/util/bounded_json.h"
#include "core/util/encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace obx::core::profile;
  const std::string text(reinterpret_cast<const char*>(data), size);
  static const Json document = Json{{"id", "did:key:zFuzz"}, {"verificationMethod", Json::array()}};
  for (const char* member : {"pushJson", "revokeJson"}) {
    try {
      const Json wire{{member, obx::util::sanitizeUtf8(text)}};
      (void)readContactProfilePush(wire, document);
      (void)readContactProfileRevoke(wire, document);
      std::abort();  // nothing verifies under a document without keys
    } catch (const obx::core::Error&) {
    }
  }
  const obx::util::JsonParse parsed = obx::util::parseBoundedJson(text);
  if (parsed) {
    if (const auto push = parseContactProfilePush(parsed.value)) {
      if (push->subjectKeyDid.empty() || push->sig.empty()) std::abort();
      (void)contactProfilePushSignPayload(*push);
    }
    if (const auto revoke = parseContactProfileRevoke(parsed.value); revoke && revoke->sig.empty()) std::abort();
    (void)parseContactProfileData(parsed.value);
    (void)parseContactProfileViewPayload(parsed.value);
    const Json fields = normalizeContactProfileFields(parsed.value);
    for (const auto& [key, value] : fields.items()) {
      if (!isContactProfileFieldKey(key) || value.get<std::string>().empty()) std::abort();
    }
  }
  const std::string cut = clampUtf16(text, 100);
  if (!obx::util::isValidUtf8(cut) || obx::util::utf8ToUtf16(cut).size() > 100) std::abort();
  return 0;
}
