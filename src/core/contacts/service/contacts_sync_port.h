// What the contacts service needs of sync: scheduling a push after a change and recording the
// tombstone of a removed contact. The sync engine implements it; until the vault has one, the
// engine installs NoContactsSync, which keeps nothing (there is nowhere to push to).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace obx::core::contacts {

inline constexpr std::string_view kTombstoneContact = "contact";

class ContactsSyncPort {
 public:
  virtual ~ContactsSyncPort() = default;
  // Queues a push of the vault's changes when cloud sync is enabled for it; nothing otherwise.
  virtual void scheduleSyncIfEnabled(const std::string& vaultId) = 0;
  // A pending tombstone of `kind` for the next batch.
  virtual void recordSyncTombstone(const std::string& vaultId, std::string_view kind, const std::string& id,
                                   int64_t deletedAt) = 0;
};

class NoContactsSync final : public ContactsSyncPort {
 public:
  void scheduleSyncIfEnabled(const std::string&) override {}
  void recordSyncTombstone(const std::string&, std::string_view, const std::string&, int64_t) override {}
};

}  // namespace obx::core::contacts
