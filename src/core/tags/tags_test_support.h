// Test fixture: a fresh vault database with this engine as its writer, a fake clock and a recorder
// of published events, plus the tag and quick-access services over them.
#pragma once

#include <string>
#include <vector>

#include "core/data/data_test_support.h"
#include "core/events/bus.h"
#include "core/events/writer.h"
#include "core/tags/quick_access.h"
#include "core/tags/tag_service.h"
#include "core/util/error.h"

namespace obx::core::tags::testing_support {

// The text of the engine error `fn` throws ("" when it throws none).
template <typename F>
std::string errorOf(F&& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

struct TagsEnv {
  TagsEnv() {
    writer.setVaultDatabasePathResolver([this](std::string_view id) { return data.dbFile(std::string(id)).string(); });
    data.client.openVaultDb(vaultId);
    writer.acquire(vaultId);
    unsubscribe = bus.subscribe([this](const events::VaultEventEnvelope& e) {
      if (e.type() != "WriterLockAcquired") published.push_back(std::string(e.type()) + " " + e.payload.dump());
    });
  }
  ~TagsEnv() { unsubscribe(); }

  static std::string newTagId(int n) {
    const std::string digits = std::to_string(n);
    return "00000000-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits;
  }
  data::VaultDbSession session() { return data.client.openVaultDb(vaultId); }
  void addItem(const std::string& id, const std::string& title, const std::string& category = "credential") {
    session().execute(
        "INSERT INTO asset_items (id, cat, tit, enc, iv, uat, stx) VALUES (?, ?, ?, 'c2VhbGVk', 'aXY=', ?, ?)",
        {id, category, title, now, title});
  }
  // Tags go only onto what the vault holds: the contact and the inbox message a test tags.
  void addContact(const std::string& id) {
    session().execute("INSERT INTO secure_contacts (id, display_name, created_at, updated_at) VALUES (?, ?, ?, ?)",
                      {id, id, now, now});
  }
  void addMessage(const std::string& id) {
    session().execute(
        "INSERT INTO vault_inbox_messages (id, message_type, recipient_did, received_at, transport_kind, created_at,"
        " updated_at) VALUES (?, 'share', 'did:key:z6Mkme', ?, 'link', ?, ?)",
        {id, now, now, now});
  }

  data::testing_support::DataEnv data;
  events::VaultEventBus bus;
  events::WriterElection writer{bus};
  std::string vaultId = "vaulttags";
  int64_t now = 1700000000000;
  int nextId = 0;
  std::vector<std::string> published;
  events::Unsubscribe unsubscribe;
  std::vector<std::string> scheduled;  // vaults a sync was scheduled for, after each commit
  sync::SyncRecorder recorder{[this] { return now; }, [this](const std::string& id) { scheduled.push_back(id); }};
  TagServiceContext context{data.client,
                            bus,
                            writer,
                            [this] { return std::optional<std::string>(vaultId); },
                            [this] { return now; },
                            [this] { return newTagId(++nextId); },
                            &recorder};
  TagService tags{context};
  QuickAccessService quick{context};
};

}  // namespace obx::core::tags::testing_support
