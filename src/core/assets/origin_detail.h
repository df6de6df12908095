// The detail of an item's origin as stored in `asset_item_origin.source_detail_json`: only the
// known keys are read back, each only when it is text. Outside input (sync peers write it).
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace obx::core::assets {

// {importBatchId, importer, inboxMessageId, senderKeyDid, shareOutboxId, sourceItemId, batchId,
// migratedFrom}, each present only when stored as text; anything that is not a JSON object (an
// array, a number, text that is not JSON, nesting beyond the parser's bound) gives {}.
nlohmann::json parseItemOriginDetail(std::string_view text);

}  // namespace obx::core::assets
