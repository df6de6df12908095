// The texts of the device's local hand-offs once decrypted: the local vault hand-off envelope and the
// pre-unlock wire envelope, each checked member by member. Pure (the fuzz preset builds it); failures
// are core::Error with code "local_send_invalid" and the system's English texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/sharing/share_package.h"

namespace obx::core::inbox {

inline constexpr const char* kLocalSendInvalidCode = "local_send_invalid";

struct LocalVaultHandoff {
  std::string kind;         // "text_note" or "document_file"
  std::string senderLabel;  // "receive_hub" or "send_hub"
  int64_t createdAt = 0;
  std::string recipientKeyDid;
  sharing::SharePackage package;
};
LocalVaultHandoff parseLocalVaultHandoffText(std::string_view text);
struct PreUnlockWire {
  std::string rawWire;
  std::optional<std::string> urlHash;
  int64_t createdAt = 0;
};
PreUnlockWire parsePreUnlockWireText(std::string_view text);

}  // namespace obx::core::inbox
