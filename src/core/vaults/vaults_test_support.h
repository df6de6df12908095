// Test fixture: a fresh application-data folder with the real storage stack (SQL service, storage
// adapter, metadata store, local vault index) and in-memory secrets, authenticator and session.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/data/sql_host.h"
#include "core/data/storage_adapter.h"
#include "core/vaults/default_vault.h"
#include "core/vaults/fake_unlock_ports.h"
#include "core/vaults/local_vault_index.h"
#include "core/vaults/vault_deletion.h"
#include "core/vaults/vault_meta_store.h"
#include "platform/fs/temp_dir_for_tests.h"

namespace obx::core::vaults::testing_support {

struct VaultsEnv {
  VaultsEnv() = default;
  // The next start of the program over `crashed`'s folder and credential store, as after a stop
  // that left everything as it was on disk.
  explicit VaultsEnv(VaultsEnv& crashed) : root(crashed.root), secrets(crashed.secrets) {}

  platform::testing_support::TempDir dir;
  std::filesystem::path root = dir.path();
  platform::SqlService service{root};
  platform::SqlTransactions transactions{service};
  data::PlatformSqlHost host{service, transactions};
  platform::FsService fs{root};
  platform::KvStoreService stores{fs};
  data::StorageAdapter storage{{host, fs, stores, data::VaultSqlClientOptions{std::chrono::milliseconds(100)}}};
  data::VaultSqlClient& client = *storage.getVaultSqlClient();
  std::int64_t now = 1700000000000;
  std::function<std::int64_t()> clock = [this] { return now; };
  VaultMetaStore meta{client, clock};
  events::VaultEventBus bus;
  LocalVaultIndex index{stores, fs, client, meta, bus, clock};
  InMemorySilentSecrets ownSecrets;
  InMemorySilentSecrets& secrets = ownSecrets;
  FixedPrfAuthenticator authenticator;
  RecordingVaultSession session;
  DefaultVaultProvisioning defaults{{index, meta, client, secrets, authenticator, session, clock}};
  // A device-share binding's secret, as the session's bindings name it.
  static constexpr const char* kShareDevKind = "share-dev-wrap";
  static std::string shareDevKeyId(const std::string& vaultId) { return "share-dev:" + vaultId; }
  LocalVaultDeletion deletion{{storage, index, meta, defaults, secrets, session, clock, nullptr,
                               [](const std::string& vaultId) { return std::vector<std::string>{shareDevKeyId(vaultId)}; }}};

  std::filesystem::path obxDir() const { return root / "obx"; }
  std::filesystem::path dbFile(const std::string& vaultId) const { return obxDir() / "vaults" / (vaultId + ".db"); }

  static std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
};

}  // namespace obx::core::vaults::testing_support
