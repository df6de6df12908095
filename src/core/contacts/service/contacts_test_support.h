// Test fixture: one vault database in a fresh folder with its metadata (the vault's own Key DID),
// this engine as its writer, the sync recorder (its scheduled pushes recorded) and the contacts service over them; a second
// vault's identity that makes invites; and the sqlite3 tool on the database file.
#pragma once

#include <string>

#include "core/contacts/contact_invite.h"
#include "core/contacts/service/contacts_service.h"
#include "core/contacts/service/sqlite_tool_for_tests.h"
#include "core/data/data_test_support.h"
#include "core/events/test_support.h"
#include "core/keys/vault_did.h"

namespace obx::core::contacts::testing {

// The other side: a vault's Key DID and the pairwise key pair it made for us.
struct OtherVault {
  keys::VaultKeyDidKeys identity = keys::generateRandomVaultKeyDid();
  keys::peerKeys::PeerKeyPair pair = keys::peerKeys::generateRandomPeerKeyPair();
  std::string peerDid() const { return keys::peerKeys::peerMaterialFromGenerated(pair).peerDid; }
  ContactInvite signedInvite() const { return buildSignedContactInvite(*identity.signPrivateKey, identity.keyDid, peerDid()); }
  ContactInvite unsignedInvite() const { return ContactInvite{2, identity.keyDid, peerDid(), std::nullopt}; }
};

struct ContactsEnv {
  ContactsEnv() {
    writer.setVaultDatabasePathResolver([this](std::string_view id) { return data.dbFile(std::string(id)).string(); });
    meta.upsertVaultMeta(vaultId, {{"vaultId", vaultId},
                                   {"displayName", "Home"},
                                   {"saltHex", "00112233445566778899aabbccddeeff"},
                                   {"createdAt", 1},
                                   {"keyDid", own.keyDid}});
    writer.acquire(vaultId);
    recorder.events.clear();
  }

  data::VaultDbSession session() { return data.client.openVaultDb(vaultId); }

  // What the sqlite3 tool prints for `sql` on the vault's database file.
  std::string sqlite(const std::string& sql) { return runSqliteTool(data.dbFile(vaultId).string(), sql); }

  std::vector<std::string> eventTypes() const {
    std::vector<std::string> out;
    for (const auto& e : recorder.events) out.emplace_back(e.type());
    return out;
  }

  data::testing_support::DataEnv data;
  std::string vaultId = "v1home";
  int64_t now = 1700000000000;
  vaults::VaultMetaStore meta{data.client, [this] { return now; }};
  events::VaultEventBus bus;
  events::WriterElection writer{bus};
  events::testing::Recorder recorder{bus};
  // "schedule <vault>" for each push the recorder asks for after a commit.
  struct {
    std::vector<std::string> calls;
  } sync;
  core::sync::SyncRecorder syncRecorder{[this] { return now; },
                                        [this](const std::string& id) { sync.calls.push_back("schedule " + id); }};
  keys::AesKey vaultKey = keys::importVaultKey(keys::generateVaultKeyMaterial().view());
  keys::VaultKeyDidKeys own = keys::generateRandomVaultKeyDid();
  ContactsService service{{data.client, meta, bus, writer, syncRecorder, [this] { return now; }, {}}};
};

}  // namespace obx::core::contacts::testing
