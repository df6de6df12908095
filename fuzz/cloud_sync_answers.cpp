// Feeds arbitrary bytes to the readers of the cloud sync service's answers (pull, status, push,
// attachment list and addresses, frames) and of its change-notice socket frames. Refusals must be
// obx::core::Error; what a reader accepts must hold what the route gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/sync/cloud_api.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace obx::core::sync;
  const std::string body(reinterpret_cast<const char*>(data), size);
  const auto notice = parseCloudNoticeFrame(body);
  if (const auto* n = std::get_if<CloudChangeNotice>(&notice); n && n->aggregates && n->aggregates->size() > size) {
    std::abort();
  }
  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  for (const unsigned status : {200u, 204u, 500u}) {
    CloudAnswer answer{status, {{"x-outbox-seq", body.substr(0, cut)}}, body.substr(cut)};
    try {
      const auto pulled = parseCloudPullAnswer(answer);
      if (pulled && pulled->outboxSeq <= 0) std::abort();
    } catch (const obx::core::Error&) {
    }
    answer.body = body;
    try {
      if (!parseCloudStatus(answer).is_object()) std::abort();
    } catch (const obx::core::Error&) {
    }
    try {
      (void)parseCloudPushAnswer(answer);
    } catch (const obx::core::Error&) {
    }
    try {
      for (const auto& meta : parseCloudAttachmentList(answer).attachments) {
        if (meta.id.empty() || meta.chunkCount < 0) std::abort();
      }
    } catch (const obx::core::Error&) {
    }
    try {
      const std::string url = parseCloudDownloadUrl(answer);
      if (url.rfind("http", 0) != 0) std::abort();
    } catch (const obx::core::Error&) {
    }
    try {
      if (parseCloudFrameDownload(answer).size() > static_cast<std::size_t>(kAttachmentFrameMaxBytes)) std::abort();
    } catch (const obx::core::Error&) {
    }
    (void)parseCloudRegistered(answer);
  }
  return 0;
}
