// SQLite connections and the connection pool behind each loaded database.
//
// Every connection is opened read-write (created when missing) with foreign keys on, the WAL
// journal, synchronous FULL (a commit is on disk when it returns) and a busy timeout (how long a
// statement waits for another connection's lock before it fails as locked; 5 s). The database
// file and its -wal/-shm/-journal files are owner-only (0600), a symbolic link is not followed, and an
// authorizer confines statements to that one database: ATTACH of a file (so also VACUUM INTO),
// DETACH and load_extension are refused ("not_authorized"); extension loading is off. A connection
// caches its prepared statements by SQL text. A pool hands out at most `maxConnections`
// connections; acquiring waits up to `acquireTimeout`. A connection given back while a transaction
// is still open on it is rolled back first. Closing the pool closes idle connections at once and
// leased ones when they come back; later acquisitions fail.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/sql/sql_json.h"
#include "platform/sql/sql_value.h"

namespace obx::platform {

inline constexpr std::chrono::milliseconds kSqliteBusyTimeout{5000};

struct SqlExecuteResult {
  uint64_t rowsAffected = 0;
  int64_t lastInsertId = 0;
};

class SqliteConnection {
 public:
  // Throws SqlError with the database error text when the file cannot be opened or configured;
  // std::invalid_argument for a busy timeout below zero or beyond INT_MAX milliseconds.
  static std::unique_ptr<SqliteConnection> open(const std::string& path,
                                                std::chrono::milliseconds busyTimeout = kSqliteBusyTimeout);
  ~SqliteConnection();
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  sqlite3* handle() const { return db_; }

  // Runs every statement of `sql` with `values` bound (see bindJsonParams); `onRow` sees each
  // result row. Throws SqlError.
  SqlExecuteResult run(std::string_view sql, const nlohmann::json& values,
                       const std::function<void(sqlite3_stmt*)>& onRow = {});
  // The same with native values (see bindSqlArgs); `rows`, when given, receives the result rows.
  SqlExecuteResult run(std::string_view sql, SqlArgs values, SqlRows* rows = nullptr);
  // Runs a statement without parameters (BEGIN, COMMIT, ROLLBACK). Throws SqlError.
  void exec(const char* sql);
  bool inTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

 private:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  sqlite3_stmt* cached(std::string_view sql, bool& single);
  SqlExecuteResult runBound(std::string_view sql, const std::function<void(sqlite3_stmt*)>& bind,
                            const std::function<void(sqlite3_stmt*)>& onRow);
  // The error of a failed prepare: "not_authorized" when the authorizer refused the statement.
  SqlError prepareError() const;
  friend int authorizeStatement(void*, int, const char*, const char*, const char*, const char*);
  // Looked up by the caller's text without copying it into a key first.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  sqlite3* db_;
  bool refused_ = false;  // the authorizer refused something since the last prepare began
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> statements_;
};

struct PoolOptions {
  size_t maxConnections = 8;
  std::chrono::milliseconds acquireTimeout{30000};
  std::chrono::milliseconds busyTimeout = kSqliteBusyTimeout;  // of each connection
};

class SqlitePool : public std::enable_shared_from_this<SqlitePool> {
 public:
  // A leased connection; goes back to its pool when destroyed.
  class Lease {
   public:
    Lease() = default;
    Lease(std::shared_ptr<SqlitePool> pool, std::unique_ptr<SqliteConnection> conn)
        : pool_(std::move(pool)), conn_(std::move(conn)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();
    SqliteConnection* operator->() const { return conn_.get(); }
    SqliteConnection& operator*() const { return *conn_; }
    explicit operator bool() const { return conn_ != nullptr; }

   private:
    void giveBack();
    std::shared_ptr<SqlitePool> pool_;
    std::unique_ptr<SqliteConnection> conn_;
  };

  // Opens the pool and its first connection, so a file that cannot be opened fails here.
  static std::shared_ptr<SqlitePool> open(const std::string& path, PoolOptions options = {});
  ~SqlitePool();

  // Throws SqlError "pool timed out while waiting for an open connection" or
  // "attempted to acquire a connection on a closed pool".
  Lease acquire();
  void close();
  bool isClosed() const;
  const std::string& path() const { return path_; }

 private:
  SqlitePool(std::string path, PoolOptions options) : path_(std::move(path)), options_(options) {}
  void release(std::unique_ptr<SqliteConnection> conn);

  std::string path_;
  PoolOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable available_;
  std::vector<std::unique_ptr<SqliteConnection>> idle_;
  size_t open_ = 0;
  bool closed_ = false;
};

// One open transaction: a leased connection on which "BEGIN IMMEDIATE" has run. Destroying it while still
// open rolls it back and gives the connection back.
class SqlTransaction {
 public:
  explicit SqlTransaction(SqlitePool& pool);  // acquires and begins; throws SqlError
  ~SqlTransaction();
  SqlTransaction(const SqlTransaction&) = delete;
  SqlTransaction& operator=(const SqlTransaction&) = delete;

  SqliteConnection& connection() { return *lease_; }
  void commit();    // "COMMIT"; on failure the transaction is rolled back and SqlError thrown
  void rollback();  // "ROLLBACK"; throws SqlError

 private:
  SqlitePool::Lease lease_;
};

}  // namespace obx::platform
