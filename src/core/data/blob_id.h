// Blob ids, the file names of attachment blobs: a UUID (8-4-4-4-12 hex digits, version 1-5, variant
// 8/9/a/b), optionally followed by "." and decimal digits (the chunk index). Nothing else: an id
// that passes can only name a file inside its attachments folder.
#pragma once

#include <string_view>

namespace obx::core::data {

bool isSafeBlobId(std::string_view blobId);

}  // namespace obx::core::data
