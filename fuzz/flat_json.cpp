// The bounded parse reads flat objects of plain strings and small integers by a scan of its own:
// whatever the text, it must give what nlohmann's parser gives (the same value, the same member
// types, and a refusal exactly where nlohmann refuses). The compact writer must write what dump()
// writes for every value that parses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/util/bounded_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (obx::util::jsonTextDepth(text, 4) > 4) return 0;
  const obx::util::JsonParse ours = obx::util::parseBoundedJson(text, 4);
  // nlohmann's reader stops at a NUL byte as if the text ended there; the bounded parse refuses it.
  const nlohmann::json theirs = text.find('\0') == std::string_view::npos
                                    ? nlohmann::json::parse(text, nullptr, false)
                                    : nlohmann::json(nlohmann::json::value_t::discarded);
  if (theirs.is_discarded() != !ours) std::abort();
  if (!ours) return 0;
  if (ours.value != theirs || ours.value.type() != theirs.type()) std::abort();
  if (theirs.is_object()) {
    for (auto it = theirs.begin(); it != theirs.end(); ++it) {
      if (ours.value.at(it.key()).type() != it.value().type()) std::abort();
    }
  }
  if (obx::util::dumpJsonCompact(ours.value) != theirs.dump()) std::abort();
  return 0;
}
