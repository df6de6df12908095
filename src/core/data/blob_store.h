// Attachment blobs: one file "obx/vaults/<vaultId>/attachments/<blobId>.bin" per blob, opaque bytes.
//
// A blob id is a UUID (8-4-4-4-12 hex digits, version 1-5, variant 8/9/a/b), optionally followed
// by "." and decimal digits (the chunk index). Any other id is refused with "Invalid blob id."
// (UnsafeBlobIdError) before a file is touched. A missing blob is not an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/data/app_data_layout.h"
#include "core/util/error.h"

namespace obx::core::data {

class UnsafeBlobIdError : public Error {
 public:
  UnsafeBlobIdError() : Error("Invalid blob id.") {}
};

void assertSafeBlobId(std::string_view blobId);

// "0 B", "1023 B", "1.0 KB", "1.5 MB", "2.00 GB".
std::string formatStorageBytes(double bytes);

class BlobStore {
 public:
  explicit BlobStore(const AppDataLayout& layout) : layout_(layout) {}

  std::optional<std::vector<uint8_t>> getBlob(std::string_view vaultId, std::string_view blobId) const;
  void putBlob(std::string_view vaultId, std::string_view blobId, std::string_view bytes) const;
  void putBlob(std::string_view vaultId, std::string_view blobId, const std::vector<uint8_t>& bytes) const {
    putBlob(vaultId, blobId, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  bool deleteBlob(std::string_view vaultId, std::string_view blobId) const;
  void deleteAllBlobs(std::string_view vaultId) const;
  void deleteBlobDatabase(std::string_view vaultId) const;

 private:
  std::string blobPath(std::string_view vaultId, std::string_view blobId) const;
  const AppDataLayout& layout_;
};

}  // namespace obx::core::data
