// The SQL host service ("plugin:sql|load/execute/select/close").
//
// Keeps one connection pool per loaded database, keyed by the exact connection string it was
// loaded under ("sqlite:" followed by a path; a relative path is taken below the service's base
// folder). load answers that string; execute answers [rowsAffected, lastInsertId]; select answers
// rows as objects whose members are the columns in column order. The engine reads rows as arrays
// (selectRows) so that two columns of the same name stay apart. close without a database closes
// every loaded one. Thread-safe: the map sits behind a reader/writer lock.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/util/result.h"
#include "platform/sql/sqlite_pool.h"

namespace obx::platform {

class SqlService {
 public:
  explicit SqlService(std::filesystem::path baseDir = {}, PoolOptions options = {});
  ~SqlService();

  // All of these throw SqlError with the text a caller is answered with.
  std::string load(const std::string& db);
  SqlExecuteResult execute(const std::string& db, std::string_view query, const nlohmann::json& values);
  nlohmann::ordered_json selectObjects(const std::string& db, std::string_view query, const nlohmann::json& values);
  nlohmann::json selectRows(const std::string& db, std::string_view query, const nlohmann::json& values);
  // Closes `db`, or every loaded database when absent. Throws for a database not loaded.
  bool close(const std::optional<std::string>& db);

  // The pool loaded under exactly `db`; throws SqlError "database {db} not loaded". For in-process
  // callers that run native values on the same connections the commands use.
  std::shared_ptr<SqlitePool> loadedPool(const std::string& db) { return find(db); }

  // Calls fn(pool) with the pool loaded under exactly `db` (nullptr when none) while holding the
  // read lock on the map, so the map cannot change until fn returns.
  template <typename F>
  auto withLoadedPool(const std::string& db, F&& fn) {
    std::shared_lock lock(mutex_);
    auto it = pools_.find(db);
    return fn(it == pools_.end() ? nullptr : it->second.get());
  }

  // The bridge entry: command is "load", "execute", "select" or "close".
  Result<nlohmann::json> invoke(std::string_view command, const nlohmann::json& args);

 private:
  std::shared_ptr<SqlitePool> find(const std::string& db);
  std::string resolvePath(const std::string& db) const;

  std::filesystem::path baseDir_;
  PoolOptions options_;
  std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<SqlitePool>> pools_;
};

}  // namespace obx::platform
