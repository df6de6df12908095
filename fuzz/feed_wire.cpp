// Feeds arbitrary bytes to the feed readers of outside input: a wrapped content key, the decrypted
// wrapper of a feed message, the stored key and channel records, an entry payload, and the feed
// relay's answers under a 200 and a 500 status. Refusals must be obx::core::Error; what a reader
// accepts must hold what it promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/feeds/feed_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace obx::core::feeds;
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const auto wrapped = parseWrappedFeedContentKey(text);
    (void)wrapped;
  } catch (const obx::core::Error&) {
  }
  try {
    if (parseFeedWrapper(text).empty()) std::abort();
  } catch (const obx::core::Error&) {
  }
  (void)parseFeedKeyRecord(Json(text));
  (void)parseFeedRelayChannelRecord(Json(text));
  try {
    static const obx::Bytes key(32, 7);
    (void)decryptFeedEntryPayload(key, text);
  } catch (const obx::core::Error&) {
  }
  for (const unsigned status : {200u, 500u}) {
    const obx::core::sharing::RelayAnswer answer{status, text};
    try {
      for (const auto& item : parseFeedRelayPage(answer).items) {
        if (!isFeedRelayIdSafe(item.entryRelayId) || item.publishedAt < 0) std::abort();
        (void)feedRelayFetchRequest(item.entryRelayId);
      }
    } catch (const obx::core::Error&) {
    }
    try {
      if (!isFeedRelayIdSafe(parseFeedRelayChannelCreated(answer))) std::abort();
    } catch (const obx::core::Error&) {
    }
    try {
      if (parseFeedRelayFetched(answer).empty()) std::abort();
    } catch (const obx::core::Error&) {
    }
  }
  return 0;
}
