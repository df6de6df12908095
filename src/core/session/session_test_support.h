// Test fixture: an app-data folder whose SQL host can be told to fail its Nth transaction call, the
// vault metadata store and local vault index over it, the key services, the writer election
// pointed at it, the engine's security log, an in-memory device-secret store that can fail, and a
// recorder of published vault events. Password derivations run the cheap test count of PBKDF2
// iterations (password_kdf_cost_for_tests.h): the vaults are made and opened here.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/data/sql_host.h"
#include "core/data/vault_sql_client.h"
#include "core/events/activity_log.h"
#include "core/events/test_support.h"
#include "core/events/writer.h"
#include "core/keys/password_kdf_cost_for_tests.h"
#include "core/vaults/key_services.h"
#include "core/vaults/local_vault_index.h"
#include "core/vaults/unlock_ports.h"
#include "core/util/error.h"
#include "platform/fs/temp_dir_for_tests.h"
#include "platform/store/kv_store.h"

namespace obx::core::session::testing_support {

// Fails the Nth transaction call (begin, statement, select or commit) after arm(N).
class FailingHost : public data::VaultSqlHost {
 public:
  explicit FailingHost(data::VaultSqlHost& inner) : inner_(inner) {}
  void arm(int nth) {
    failAt_ = nth;
    seen_ = 0;
  }
  void countOnly() {
    failAt_ = 0;
    seen_ = 0;
  }
  int seen() const { return seen_; }

  std::string load(const std::string& db) override { return inner_.load(db); }
  data::SqlExecuteResult execute(const std::string& db, std::string_view sql, data::SqlArgs v) override {
    return inner_.execute(db, sql, v);
  }
  data::SqlRows select(const std::string& db, std::string_view sql, data::SqlArgs v) override {
    return inner_.select(db, sql, v);
  }
  void closeAll() override { inner_.closeAll(); }
  uint64_t txBegin(const std::string& db) override {
    hit("begin");
    return inner_.txBegin(db);
  }
  data::SqlExecuteResult txExecute(uint64_t id, std::string_view sql, data::SqlArgs v) override {
    hit(sql);
    return inner_.txExecute(id, sql, v);
  }
  data::SqlRows txSelect(uint64_t id, std::string_view sql, data::SqlArgs v) override {
    hit(sql);
    return inner_.txSelect(id, sql, v);
  }
  void txCommit(uint64_t id) override {
    hit("commit");
    inner_.txCommit(id);
  }
  void txRollback(uint64_t id) override { inner_.txRollback(id); }

 private:
  void hit(std::string_view what) {
    ++seen_;
    if (failAt_ > 0 && seen_ == failAt_) throw Error("injected failure at " + std::string(what));
  }
  data::VaultSqlHost& inner_;
  int failAt_ = 0;
  int seen_ = 0;
};

class FakeDeviceSecrets : public vaults::SilentSecretStore {
 public:
  std::map<std::string, Bytes> secrets;  // by "<kind>:<vault id>"
  std::set<std::string> failing;         // "get", "set", "remove"

  std::optional<crypto::SecretBytes> get(const std::string& kind, const std::string& vaultId) override {
    if (failing.count("get")) throw Error("Platform secure storage failure: injected");
    auto it = secrets.find(kind + ":" + vaultId);
    if (it == secrets.end()) return std::nullopt;
    return crypto::SecretBytes(ByteView(it->second));
  }
  void set(const std::string& kind, const std::string& vaultId, ByteView secret) override {
    if (failing.count("set")) throw Error("Platform secure storage failure: injected");
    secrets[kind + ":" + vaultId] = Bytes(secret.begin(), secret.end());
  }
  void remove(const std::string& kind, const std::string& vaultId) override {
    if (failing.count("remove")) throw Error("Platform secure storage failure: injected");
    secrets.erase(kind + ":" + vaultId);
  }
  void removeAll() override { secrets.clear(); }
  std::vector<std::string> accounts() const {
    std::vector<std::string> out;
    for (const auto& [account, _] : secrets) out.push_back(account);
    return out;
  }
};

// A platform authenticator with PRF whose outputs are fixed functions of credential and salt. Its
// failures arrive as a real one's would: already mapped to their code where they enter.
class SaltedPrfAuthenticator : public vaults::PrfAuthenticator {
 public:
  std::optional<Error> failWith;  // the next prompts' failure
  int prompts = 0;

  static crypto::SecretBytes outputFor(const std::string& credentialId, const std::string& saltB64) {
    return crypto::SecretBytes(crypto::sha256(obx::toBytes(credentialId + "|" + saltB64)));
  }
  bool isWebauthnPrfSupported() override { return true; }
  vaults::PrfCredential createOrReuseCredential(const std::string& vaultId, const std::string&,
                                                const std::optional<std::string>& existing) override {
    ++prompts;
    if (failWith) throw *failWith;
    vaults::PrfCredential c{existing.value_or("cred-" + vaultId), "salt-" + std::to_string(prompts), {}};
    c.prfOutput = outputFor(c.credentialIdB64url, c.prfSaltB64);
    return c;
  }
  crypto::SecretBytes getPrfOutput(const std::string& credentialId, const std::string& saltB64) override {
    ++prompts;
    if (failWith) throw *failWith;
    return outputFor(credentialId, saltB64);
  }
};

struct SessionEnv {
  keys::PasswordKdfCostForTests kdfCost;
  platform::testing_support::TempDir dir;
  platform::SqlService service{dir.path()};
  platform::SqlTransactions transactions{service};
  data::PlatformSqlHost platformHost{service, transactions};
  FailingHost host{platformHost};
  platform::FsService fs{dir.path()};
  data::AppDataLayout layout{fs};
  data::VaultSqlClient client{host, layout, data::VaultSqlClientOptions{std::chrono::milliseconds(200)}};
  platform::KvStoreService stores{fs};
  std::int64_t now = 1760000000000;
  vaults::VaultMetaStore metaStore{client, [this] { return now; }};
  events::VaultEventBus bus;
  events::WriterElection writer{bus};
  vaults::LocalVaultIndex index{stores, fs, client, metaStore, bus, [this] { return now; }};
  vaults::VaultKeyServices keyServices{metaStore, index, [this] { return now; }};
  keys::KeyServices keyServicesView = keyServices.services();
  events::SecurityActivityLog log{[this](const std::string& vaultId) { return client.openVaultDb(vaultId); },
                                  [] { return std::optional<std::string>(); }, writer};
  events::testing::Recorder recorder{bus};

  SessionEnv() {
    std::filesystem::create_directories(dir.path() / "obx" / "vaults");
    writer.setVaultDatabasePathResolver([this](std::string_view vaultId) {
      return (dir.path() / "obx" / "vaults" / (std::string(vaultId) + ".db")).string();
    });
    writer.setSecurityLog(&log);
  }
  ~SessionEnv() {
    writer.reset();
    writer.setSecurityLog(nullptr);
  }

  keys::KeyServices& keys() { return keyServicesView; }

  std::vector<std::string> eventTypes() const {
    std::vector<std::string> out;
    for (const auto& e : recorder.events) out.emplace_back(e.type());
    return out;
  }
  // Oldest first.
  std::vector<std::string> logKinds(const std::string& vaultId) {
    std::vector<std::string> out;
    for (const auto& entry : log.listAllSecurityActivity(vaultId)) out.insert(out.begin(), entry.eventType);
    return out;
  }
};

}  // namespace obx::core::session::testing_support
