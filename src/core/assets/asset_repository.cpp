#include "core/assets/asset_repository.h"

#include "core/data/row_readers.h"

namespace obx::core::assets {
namespace {

constexpr const char* kItemColumns =
    "id, cat, tit, enc, iv, payload_cek_wrap_ciphertext, payload_cek_wrap_iv, uat, tat, arc, lpr";

AssetItem readItem(const platform::SqlRow& row) {
  AssetItem item;
  item.id = data::rowString(row, 0, "id");
  item.category = data::rowString(row, 1, "cat");
  item.title = data::rowString(row, 2, "tit");
  item.encryptedPayload = data::rowString(row, 3, "enc");
  item.iv = data::rowString(row, 4, "iv");
  item.payloadCekWrapCiphertext = data::rowOptionalString(row, 5, "payload_cek_wrap_ciphertext");
  item.payloadCekWrapIv = data::rowOptionalString(row, 6, "payload_cek_wrap_iv");
  item.updatedAt = data::rowInteger(row, 7, "uat");
  item.trashedAt = data::rowNullableInteger(row, 8, "tat");
  item.archivedAt = data::rowNullableInteger(row, 9, "arc");
  item.listPreview = data::rowOptionalString(row, 10, "lpr");
  return item;
}

Json optionalJson(const auto& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

AssetListRow AssetItem::toListRow() const {
  return AssetListRow{id, category, title, updatedAt, listPreview, trashedAt, archivedAt};
}

Json AssetItem::toJson() const {
  return Json{{"id", id},
              {"category", category},
              {"title", title},
              {"encryptedPayload", encryptedPayload},
              {"iv", iv},
              {"payloadCekWrapCiphertext", optionalJson(payloadCekWrapCiphertext)},
              {"payloadCekWrapIv", optionalJson(payloadCekWrapIv)},
              {"updatedAt", updatedAt},
              {"trashedAt", optionalJson(trashedAt)},
              {"archivedAt", optionalJson(archivedAt)},
              {"listPreview", optionalJson(listPreview)}};
}

std::optional<AssetItem> getAssetItem(const data::VaultDbSession& session, std::string_view id) {
  const auto rows = session.query(std::string("SELECT ") + kItemColumns + " FROM asset_items WHERE id = ?", {id});
  if (rows.empty()) return std::nullopt;
  return readItem(rows[0]);
}

}  // namespace obx::core::assets
