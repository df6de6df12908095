// Feeds arbitrary text to the blob-id check. An accepted id must be a file name that stays inside its
// folder: 36 characters of UUID, optionally "." and digits, and nothing that could leave the folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/data/blob_id.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view id(reinterpret_cast<const char*>(data), size);
  if (!obx::core::data::isSafeBlobId(id)) return 0;
  if (id.size() < 36 || (id.size() > 36 && id[36] != '.') || id.size() == 37) std::abort();
  for (char c : id) {
    const bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-' || c == '.';
    if (!allowed) std::abort();
  }
  if (id.find("..") != std::string_view::npos) std::abort();
  return 0;
}
