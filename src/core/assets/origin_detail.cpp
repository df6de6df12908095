/*
 * Reads stored JSON text into an object that holds just the known keys with text values, and gives
 * an empty object for input it cannot use. A parser callback counts the open objects and arrays
 * while the text is read, so nesting beyond the bound is noticed during the parse.
 */
#include "core/assets/origin_detail.h"

#include <array>

namespace obx::core::assets {

namespace {

constexpr std::array<const char*, 8> kDetailKeys = {"importBatchId", "importer",      "inboxMessageId", "senderKeyDid",
                                                    "shareOutboxId", "sourceItemId", "batchId",        "migratedFrom"};
// Details are a few short texts; deeper nesting is not a detail and must not cost a deep parse.
constexpr int kMaxDepth = 8;

}  // namespace

nlohmann::json parseItemOriginDetail(std::string_view text) {
  nlohmann::json out = nlohmann::json::object();
  int depth = 0;
  bool tooDeep = false;
  const auto bound = [&](int, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if (event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start) {
      // The outermost object counts as 1, so eight levels pass and the ninth sets the flag. The
      // flag stays set, so values after it are discarded too.
      if (++depth > kMaxDepth) tooDeep = true;
    } else if (event == nlohmann::json::parse_event_t::object_end ||
               event == nlohmann::json::parse_event_t::array_end) {
      --depth;
    }
    return !tooDeep;
  };
  // The last argument turns exceptions off: text that is not JSON gives a discarded value, which
  // fails is_object.
  const nlohmann::json parsed = nlohmann::json::parse(text.begin(), text.end(), bound, false);
  if (tooDeep || !parsed.is_object()) return out;
  for (const char* key : kDetailKeys) {
    auto it = parsed.find(key);
    if (it != parsed.end() && it->is_string()) out[key] = *it;
  }
  return out;
}

}  // namespace obx::core::assets
