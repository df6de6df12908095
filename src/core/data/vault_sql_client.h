// The vault SQL client: at most one vault database open at a time, reached through the host's SQL
// service pools (single statements) and transaction slots (whole transactions), with values bound
// and read natively on those connections.
//
// Every open, close, statement outside a transaction and whole transaction runs as one operation
// of a single queue, one at a time; statements inside a transaction bypass it. Opening a vault
// other than the active one closes the active one, loads the new one and runs the schema set-up.
// Calls are synchronous. A caller that already holds the queue (code running inside a
// transaction) and asks for another queued operation is refused at once
// ("Nested vault transactions are not supported." for a transaction) instead of waiting on
// itself. resetting the queue fails the operations still waiting with "SQLite operation queue was
// reset.".
//
// Sessions take native values (query/execute) or, for callers that still build JSON, JSON values
// (queryRows/runStatement). The JSON forms store what the host's JSON commands store: strings as
// TEXT, numbers as numbers (integers now exactly, as INTEGER), booleans as the TEXT "true"/"false",
// arrays and objects as their compact JSON TEXT, null as NULL; and they answer cells the way those
// commands do (REAL that is not finite and TEXT that is not UTF-8 as null, BLOB as byte numbers).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <vector>
#include <string>
#include <string_view>
#include <thread>

#include "core/data/app_data_layout.h"
#include "core/data/sql_host.h"

namespace obx::core::data {

class VaultSqlClient;
class VaultTransaction;

class VaultDbSession {
 public:
  // Native values; rows in select-list order.
  SqlRows query(std::string_view sql, SqlArgs params = {}) const;
  void execute(std::string_view sql, SqlArgs params = {}) const;
  // JSON values (see above); rows as arrays of cells in select-list order.
  nlohmann::json queryRows(std::string_view sql, const nlohmann::json& params = nlohmann::json::array()) const;
  void runStatement(std::string_view sql, const nlohmann::json& params = nlohmann::json::array()) const;
  // Holds the queue and a transaction slot until commit, rollback or destruction (which rolls back).
  VaultTransaction beginTransaction() const;
  // Runs fn inside one transaction: commits, or rolls back and rethrows.
  void withTransaction(const std::function<void()>& fn) const;
  // Runs fn with every query of this session reading one state of the database, without the writer's
  // queue or lock (inside a transaction, that transaction already is one state). Writes are refused
  // meanwhile with "read_snapshot".
  void withReadSnapshot(const std::function<void()>& fn) const;
  // Runs fn once the open transaction has committed (after the queue is free); a rollback drops it.
  // At most one fn per key and transaction. Outside a transaction fn runs at once. A throwing fn
  // changes nothing of the commit.
  void afterCommit(std::string_view key, std::function<void()> fn) const;
  uint64_t rowsAffected() const;
  const std::string& path() const { return state_->path; }

 private:
  friend class VaultSqlClient;
  friend class VaultTransaction;
  struct State {
    std::string path;
    std::optional<uint64_t> txId;
    std::vector<std::pair<std::string, std::function<void()>>> afterCommit;
    const VaultSqlHost::SnapshotReader* snapshot = nullptr;
  };
  VaultDbSession(VaultSqlClient& client, std::string path)
      : client_(&client), state_(std::make_shared<State>(State{std::move(path), std::nullopt, {}})) {}
  VaultSqlClient* client_;
  std::shared_ptr<State> state_;
};

struct VaultSqlClientOptions {
  std::chrono::milliseconds deleteCloseBound{2000};
  // Whether opening a vault whose database file does not exist creates it. The program's client
  // does not: a vault database comes into being only under its temporary name while the vault is
  // created (stageVaultDb), so an open of any other missing one is refused with "vault_not_found".
  bool createMissingDatabases = true;
};

class VaultSqlClient {
 public:
  VaultSqlClient(VaultSqlHost& host, const AppDataLayout& layout, VaultSqlClientOptions options = {});

  VaultDbSession openVaultDb(const std::string& vaultId);
  void closeActiveVaultDb();
  void abandonActiveVaultDb();
  std::optional<std::string> getActiveVaultId() const;
  void deleteVaultDatabase(const std::string& vaultId);

  // A vault being created lives under a temporary name ("<id>.db-creating" in the vaults folder)
  // until it is whole: while staged, every open of the vault id reaches that file. Committing
  // closes it and renames it into place; discarding removes it. The database file of a vault id
  // therefore exists only once everything that opens the vault was written.
  void stageVaultDb(const std::string& vaultId);
  void commitStagedVaultDb(const std::string& vaultId);
  void discardStagedVaultDb(const std::string& vaultId) noexcept;
  // Whether the file that opening the vault would reach exists (its temporary one while staged).
  bool vaultDbExists(const std::string& vaultId) const;
  // Ids of temporary databases left by creations that never finished.
  std::vector<std::string> listStagedVaultDbIds() const;
  // Removes a temporary database (and its journal files) found on disk.
  void removeStagedVaultDbFiles(const std::string& vaultId) noexcept;
  void deleteLegacyRegistryDatabase() {}
  void releasePersistentStorage() {}

  // The queue, for callers that must order their own work with the client's.
  template <typename F>
  auto withSqliteLock(F&& op, const char* nestedMessage = nullptr) -> decltype(op());
  void resetSqliteQueue();

 private:
  friend class VaultDbSession;
  friend class VaultTransaction;
  struct Chain {
    std::timed_mutex mutex;
    std::atomic<std::thread::id> owner{};
  };
  // Ownership of the queue; releases it when destroyed.
  class Held {
   public:
    explicit Held(std::shared_ptr<Chain> chain) : chain_(std::move(chain)) {}
    Held(Held&& other) noexcept : chain_(std::move(other.chain_)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (chain_) {
        chain_->owner = std::thread::id();
        chain_->mutex.unlock();
      }
    }

   private:
    std::shared_ptr<Chain> chain_;
  };
  // Takes the queue (waiting at most `bound` when given); nullopt when the bound passed.
  std::optional<Held> enter(const char* nestedMessage, std::optional<std::chrono::milliseconds> bound = std::nullopt);
  void forgetActive();
  void setRowsAffected(uint64_t n);
  std::string connectionStringFor(const std::string& vaultId) const;
  // Closes the vault's database when it is the open one.
  void closeIfActive(const std::string& vaultId);

  VaultSqlHost& host_;
  const AppDataLayout& layout_;
  VaultSqlClientOptions options_;

  mutable std::mutex state_;  // guards the fields below
  std::shared_ptr<Chain> chain_;
  uint64_t generation_ = 0;
  std::optional<std::string> activeVaultId_;
  std::optional<std::string> activePath_;
  uint64_t rowsAffected_ = 0;
  std::set<std::string> staged_;
};

class VaultTransaction {
 public:
  VaultTransaction(const VaultTransaction&) = delete;
  VaultTransaction& operator=(const VaultTransaction&) = delete;
  ~VaultTransaction();  // rolls back when still open; never throws

  // Each ends the transaction and frees the queue whatever the outcome; a failed commit has rolled
  // back. Throws the host's error.
  void commit();
  void rollback();

 private:
  friend class VaultDbSession;
  VaultTransaction(VaultSqlClient& client, std::shared_ptr<VaultDbSession::State> state, VaultSqlClient::Held held,
                   uint64_t txId);
  void finish() noexcept;
  VaultSqlClient& client_;
  std::shared_ptr<VaultDbSession::State> state_;
  std::optional<VaultSqlClient::Held> held_;
  uint64_t txId_;
};

template <typename F>
auto VaultSqlClient::withSqliteLock(F&& op, const char* nestedMessage) -> decltype(op()) {
  auto held = enter(nestedMessage);
  return op();
}

}  // namespace obx::core::data
