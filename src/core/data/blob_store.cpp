/*
 * Stores, reads and deletes attachment files through the layout's file-system service. The
 * single-blob methods get their path from blobPath(), which checks both ids first, so an invalid
 * id throws before a file is looked up or a folder made. The store keeps no state besides a
 * reference to the layout, which must outlive it.
 */
#include "core/data/blob_store.h"

#include <fmt/format.h>

#include <cmath>

#include "core/data/blob_id.h"

namespace obx::core::data {

void assertSafeBlobId(std::string_view id) {
  if (!isSafeBlobId(id)) throw UnsafeBlobIdError();
}

std::string formatStorageBytes(double bytes) {
  if (!std::isfinite(bytes) || bytes < 0) return "0 B";
  if (bytes < 1024) return fmt::format("{} B", static_cast<long long>(std::llround(bytes)));
  // The unit is chosen before rounding, so 1048575 bytes print as "1024.0 KB", not "1.0 MB".
  if (bytes < 1048576) return fmt::format("{:.1f} KB", bytes / 1024);
  if (bytes < 1073741824) return fmt::format("{:.1f} MB", bytes / 1048576);
  return fmt::format("{:.2f} GB", bytes / 1073741824);
}

std::string BlobStore::blobPath(std::string_view vaultId, std::string_view blobId) const {
  assertSafeBlobId(blobId);
  return fmt::format("{}/{}.bin", layout_.vaultAttachmentsDir(vaultId), blobId);
}

std::optional<std::vector<uint8_t>> BlobStore::getBlob(std::string_view vaultId, std::string_view blobId) const {
  const std::string path = blobPath(vaultId, blobId);
  if (!layout_.fs().exists(path)) return std::nullopt;
  return layout_.fs().readFile(path);
}

void BlobStore::putBlob(std::string_view vaultId, std::string_view blobId, std::string_view bytes) const {
  // Built before ensureVaultDirs, so a bad blob id leaves no empty folders behind.
  const std::string path = blobPath(vaultId, blobId);
  layout_.ensureVaultDirs(vaultId);
  layout_.fs().writeFile(path, bytes);
}

bool BlobStore::deleteBlob(std::string_view vaultId, std::string_view blobId) const {
  const std::string path = blobPath(vaultId, blobId);
  if (!layout_.fs().exists(path)) return false;
  layout_.fs().remove(path, false);
  return true;
}

void BlobStore::deleteAllBlobs(std::string_view vaultId) const {
  const std::string dir = layout_.vaultAttachmentsDir(vaultId);
  if (!layout_.fs().exists(dir)) return;
  for (const auto& entry : layout_.fs().readDir(dir)) {
    // Other files in the folder stay. The length test keeps the subtraction from wrapping around
    // on short names.
    if (entry.name.size() >= 4 && entry.name.compare(entry.name.size() - 4, 4, ".bin") == 0) {
      layout_.fs().remove(dir + "/" + entry.name, false);
    }
  }
}

void BlobStore::deleteBlobDatabase(std::string_view vaultId) const {
  auto& fs = layout_.fs();
  const std::string dir = layout_.vaultAttachmentsDir(vaultId);
  if (fs.exists(dir)) {
    // Empties the folder whatever the entries are called, since the remove after the loop is not
    // recursive.
    for (const auto& entry : fs.readDir(dir)) fs.remove(dir + "/" + entry.name, true);
    fs.remove(dir, false);
  }
  const std::string vaultDir = layout_.vaultDir(vaultId);
  // The vault folder goes only when nothing else, such as micro-apps, is left in it.
  if (fs.exists(vaultDir) && fs.readDir(vaultDir).empty()) fs.remove(vaultDir, false);
}

}  // namespace obx::core::data
