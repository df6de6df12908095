#include "platform/sql/sqlite_pool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <stdexcept>

namespace obx::platform {

namespace {
constexpr size_t kStatementCacheLimit = 128;

bool onlySpaceOrComments(const char* p) {
  while (*p) {
    if (std::isspace(static_cast<unsigned char>(*p))) {
      ++p;
    } else if (p[0] == '-' && p[1] == '-') {
      while (*p && *p != '\n') ++p;
    } else if (p[0] == '/' && p[1] == '*') {
      const char* end = std::strstr(p + 2, "*/");
      if (!end) return true;
      p = end + 2;
    } else if (*p == ';') {
      ++p;
    } else {
      return false;
    }
  }
  return true;
}

void makePrivateDatabaseFile(const std::string& path) {
  // SQLite gives the -wal, -shm and -journal files the mode of the database file, so the database
  // file is made (or narrowed to) owner-only before SQLite opens it.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;  // SQLite's own open reports why
  ::fchmod(fd, 0600);
  ::close(fd);
  for (const char* suffix : {"-wal", "-shm", "-journal"}) ::chmod((path + suffix).c_str(), 0600);
}

}  // namespace

// A statement may touch only the database it was opened on: no other file attached (VACUUM INTO
// attaches its target too), none detached, no extension loaded. Plain VACUUM attaches a private
// temporary database under the empty name, which stays allowed.
int authorizeStatement(void* self, int action, const char* first, const char* second, const char*, const char*) {
  bool allowed = true;
  switch (action) {
    case SQLITE_ATTACH:
      allowed = first != nullptr && first[0] == '\0';
      break;
    case SQLITE_DETACH:
      allowed = false;
      break;
    case SQLITE_FUNCTION:
      allowed = second == nullptr || sqlite3_stricmp(second, "load_extension") != 0;  // the function's name
      break;
    default:
      break;
  }
  if (allowed) return SQLITE_OK;
  static_cast<SqliteConnection*>(self)->refused_ = true;
  return SQLITE_DENY;
}

SqlError SqliteConnection::prepareError() const {
  SqlError error = databaseError(db_);
  if (!refused_) return error;
  return SqlError("not_authorized", error.what());
}

std::unique_ptr<SqliteConnection> SqliteConnection::open(const std::string& path, std::chrono::milliseconds busyTimeout) {
  if (busyTimeout.count() < 0 || busyTimeout.count() > INT_MAX) {
    throw std::invalid_argument("SQLite busy timeout out of range: " + std::to_string(busyTimeout.count()) + " ms");
  }
  makePrivateDatabaseFile(path);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  if (rc != SQLITE_OK) {
    SqlError error = db ? databaseError(db) : databaseError(rc, sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    throw error;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, static_cast<int>(busyTimeout.count()));
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  std::unique_ptr<SqliteConnection> conn(new SqliteConnection(db));
  sqlite3_set_authorizer(db, authorizeStatement, conn.get());
  conn->exec("PRAGMA foreign_keys = ON");
  conn->exec("PRAGMA journal_mode = WAL");
  conn->exec("PRAGMA synchronous = FULL");
  return conn;
}

SqliteConnection::~SqliteConnection() {
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

void SqliteConnection::exec(const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    SqlError error = databaseError(sqlite3_extended_errcode(db_), message ? message : sqlite3_errmsg(db_));
    sqlite3_free(message);
    throw error;
  }
}

sqlite3_stmt* SqliteConnection::cached(std::string_view sql, bool& single) {
  if (auto it = statements_.find(sql); it != statements_.end()) {
    single = true;
    return it->second;
  }
  std::string key(sql);
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  refused_ = false;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                              &stmt, &tail);
  if (rc != SQLITE_OK) throw prepareError();
  // Keep the tail check on a NUL-terminated copy: `sql` need not be terminated.
  size_t consumed = tail ? static_cast<size_t>(tail - sql.data()) : sql.size();
  single = stmt != nullptr && onlySpaceOrComments(key.c_str() + consumed);
  if (single) {
    if (statements_.size() >= kStatementCacheLimit) {
      for (auto& [text, old] : statements_) sqlite3_finalize(old);
      statements_.clear();
    }
    statements_.emplace(std::move(key), stmt);
  } else if (stmt) {
    sqlite3_finalize(stmt);
  }
  return single ? stmt : nullptr;
}

SqlExecuteResult SqliteConnection::run(std::string_view sql, const nlohmann::json& values,
                                       const std::function<void(sqlite3_stmt*)>& onRow) {
  return runBound(sql, [&](sqlite3_stmt* stmt) { bindJsonParams(stmt, values); }, onRow);
}

SqlExecuteResult SqliteConnection::run(std::string_view sql, SqlArgs values, SqlRows* rows) {
  std::function<void(sqlite3_stmt*)> onRow;
  if (rows) onRow = [rows](sqlite3_stmt* stmt) { rows->appendRow(stmt); };
  return runBound(sql, [values](sqlite3_stmt* stmt) { bindSqlArgs(stmt, values); }, onRow);
}

SqlExecuteResult SqliteConnection::runBound(std::string_view sql, const std::function<void(sqlite3_stmt*)>& bind,
                                            const std::function<void(sqlite3_stmt*)>& onRow) {
  SqlExecuteResult result;
  auto step = [&](sqlite3_stmt* stmt) {
    struct Reset {
      sqlite3_stmt* s;
      ~Reset() { sqlite3_reset(s); }
    } reset{stmt};
    bind(stmt);
    const int64_t before = sqlite3_total_changes64(db_);
    for (;;) {
      int rc = sqlite3_step(stmt);
      if (rc == SQLITE_ROW) {
        if (onRow) onRow(stmt);
        continue;
      }
      if (rc == SQLITE_DONE) break;
      throw databaseError(db_);
    }
    if (!sqlite3_stmt_readonly(stmt) && sqlite3_total_changes64(db_) != before) {
      result.rowsAffected += static_cast<uint64_t>(sqlite3_changes64(db_));
    }
  };

  bool single = false;
  if (sqlite3_stmt* stmt = cached(sql, single); single) {
    step(stmt);
  } else {
    // Several statements in one text: prepare and run them one after the other.
    std::string text(sql);
    const char* p = text.c_str();
    while (*p) {
      sqlite3_stmt* one = nullptr;
      const char* tail = nullptr;
      refused_ = false;
      if (sqlite3_prepare_v2(db_, p, -1, &one, &tail) != SQLITE_OK) throw prepareError();
      if (one == nullptr) break;  // only white space or comments left
      struct Finalize {
        sqlite3_stmt* s;
        ~Finalize() { sqlite3_finalize(s); }
      } finalize{one};
      step(one);
      p = tail;
    }
  }
  result.lastInsertId = sqlite3_last_insert_rowid(db_);
  return result;
}

// ---- pool ----

SqlitePool::Lease& SqlitePool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    giveBack();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

SqlitePool::Lease::~Lease() { giveBack(); }

void SqlitePool::Lease::giveBack() {
  if (conn_ && pool_) pool_->release(std::move(conn_));
  conn_.reset();
  pool_.reset();
}

std::shared_ptr<SqlitePool> SqlitePool::open(const std::string& path, PoolOptions options) {
  if (options.maxConnections == 0) options.maxConnections = 1;
  std::shared_ptr<SqlitePool> pool(new SqlitePool(path, options));
  pool->idle_.push_back(SqliteConnection::open(path, options.busyTimeout));
  pool->open_ = 1;
  return pool;
}

SqlitePool::~SqlitePool() = default;

SqlitePool::Lease SqlitePool::acquire() {
  std::unique_lock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + options_.acquireTimeout;
  for (;;) {
    if (closed_) throw sql_errors::poolClosed();
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(shared_from_this(), std::move(conn));
    }
    if (open_ < options_.maxConnections) {
      ++open_;
      lock.unlock();
      try {
        auto conn = SqliteConnection::open(path_, options_.busyTimeout);
        return Lease(shared_from_this(), std::move(conn));
      } catch (...) {
        lock.lock();
        --open_;
        available_.notify_one();
        throw;
      }
    }
    if (available_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() && !closed_ &&
        open_ >= options_.maxConnections) {
      throw sql_errors::poolTimedOut();
    }
  }
}

void SqlitePool::release(std::unique_ptr<SqliteConnection> conn) {
  if (conn->inTransaction()) {
    try {
      conn->exec("ROLLBACK");
    } catch (const SqlError&) {
      conn.reset();  // a connection that cannot roll back is not reused
    }
  }
  std::unique_ptr<SqliteConnection> doomed;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || !conn) {
      doomed = std::move(conn);
      --open_;
    } else {
      idle_.push_back(std::move(conn));
    }
  }
  available_.notify_one();
}

void SqlitePool::close() {
  std::vector<std::unique_ptr<SqliteConnection>> doomed;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    open_ -= idle_.size();
    doomed.swap(idle_);
  }
  available_.notify_all();
}

bool SqlitePool::isClosed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// ---- transaction ----

// BEGIN IMMEDIATE takes the database's write lock at once, waiting (without holding the slots
// mutex) while another transaction has it. With a deferred BEGIN, two transactions writing the same
// database could each wait inside a statement for the other's lock while the slots mutex keeps the
// other from finishing, until the busy timeout failed one of them.
SqlTransaction::SqlTransaction(SqlitePool& pool) : lease_(pool.acquire()) { lease_->exec("BEGIN IMMEDIATE"); }

SqlTransaction::~SqlTransaction() = default;  // the lease rolls back an open transaction

void SqlTransaction::commit() {
  try {
    lease_->exec("COMMIT");
  } catch (const SqlError&) {
    if (lease_->inTransaction()) {
      try {
        lease_->exec("ROLLBACK");
      } catch (const SqlError&) {
      }
    }
    throw;
  }
}

void SqlTransaction::rollback() { lease_->exec("ROLLBACK"); }

}  // namespace obx::platform
