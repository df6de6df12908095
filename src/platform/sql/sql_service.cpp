/*
 * Runs SQL for callers against databases they first load by connection string. load resolves the
 * string to a path, opens a pool and stores it; execute, selectObjects and selectRows then find
 * that pool, lease a connection and run the statement on it. The lock guards only the map, so
 * queries run without holding it. invoke wraps these calls for the bridge, checking arguments and
 * turning the SqlError and argument exceptions into failed results.
 */
#include "platform/sql/sql_service.h"

#include <fmt/format.h>

namespace obx::platform {

SqlService::SqlService(std::filesystem::path baseDir, PoolOptions options)
    : baseDir_(std::move(baseDir)), options_(options) {}

SqlService::~SqlService() {
  std::unique_lock lock(mutex_);
  for (auto& [name, pool] : pools_) pool->close();
}

std::string SqlService::resolvePath(const std::string& db) const {
  constexpr std::string_view kScheme = "sqlite:";
  if (db.compare(0, kScheme.size(), kScheme) != 0) {
    throw SqlError(codes::kInvalidDatabasePath,
                   fmt::format("unsupported database connection string: {}", db));
  }
  std::string rest = db.substr(kScheme.size());
  if (rest.rfind("//", 0) == 0) rest.erase(0, 2);
  // Each SQLite connection to ":memory:" gets a private database, so two leases could see
  // different tables.
  if (rest == ":memory:")
    throw SqlError(codes::kInvalidDatabasePath, "in-memory databases cannot be shared by a pool");
  if (rest.empty())
    throw SqlError(codes::kInvalidDatabasePath,
                   fmt::format("unsupported database connection string: {}", db));
  // A std::string can hold a NUL, but a C API stops at it and would open a shorter path than the
  // one given.
  if (rest.find('\0') != std::string::npos)
    throw SqlError(codes::kInvalidDatabasePath, "database path contains a NUL character");
  std::filesystem::path path(rest);
  if (path.is_relative()) {
    if (baseDir_.empty())
      throw SqlError(codes::kInvalidDatabasePath, fmt::format("database path must be absolute: {}", db));
    path = baseDir_ / path;
  }
  return path.string();
}

std::string SqlService::load(const std::string& db) {
  {
    std::shared_lock lock(mutex_);
    if (pools_.count(db)) return db;
  }
  std::string path = resolvePath(db);
  if (auto parent = std::filesystem::path(path).parent_path(); !parent.empty()) {
    // With an error code, a folder that cannot be created does not throw filesystem_error, which
    // invoke does not catch.
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
  }
  // Opened with no lock held, so a slow open does not hold up calls on other databases.
  auto pool = SqlitePool::open(path, options_);
  std::unique_lock lock(mutex_);
  pools_.emplace(db, std::move(pool));  // a concurrent load of the same string keeps the first
  return db;
}

std::shared_ptr<SqlitePool> SqlService::find(const std::string& db) {
  std::shared_lock lock(mutex_);
  auto it = pools_.find(db);
  if (it == pools_.end())
    throw SqlError(codes::kDatabaseNotLoaded, fmt::format("database {} not loaded", db));
  // The caller gets shared ownership, so the pool object outlives its removal from the map by a
  // concurrent close.
  return it->second;
}

SqlExecuteResult SqlService::execute(const std::string& db, std::string_view query, const nlohmann::json& values) {
  auto pool = find(db);
  // Declared after pool so that it is destroyed first, while the pool is still held.
  auto lease = pool->acquire();
  return lease->run(query, values);
}

nlohmann::ordered_json SqlService::selectObjects(const std::string& db, std::string_view query,
                                                 const nlohmann::json& values) {
  auto pool = find(db);
  auto lease = pool->acquire();
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  lease->run(query, values, [&](sqlite3_stmt* stmt) {
    nlohmann::ordered_json row = nlohmann::ordered_json::object();
    const int n = sqlite3_column_count(stmt);
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(stmt, i);
      // Assigning by name merges equal column names: "SELECT 1 AS a, 2 AS a" yields {"a":2}.
      // SQLite may answer a null name when out of memory, hence the fallback.
      row[name ? name : ""] = decodeColumnJson<nlohmann::ordered_json>(stmt, i);
    }
    rows.push_back(std::move(row));
  });
  return rows;
}

nlohmann::json SqlService::selectRows(const std::string& db, std::string_view query, const nlohmann::json& values) {
  auto pool = find(db);
  auto lease = pool->acquire();
  nlohmann::json rows = nlohmann::json::array();
  lease->run(query, values, [&](sqlite3_stmt* stmt) {
    const int n = sqlite3_column_count(stmt);
    nlohmann::json row = nlohmann::json::array();
    // Works on the underlying vector so that space for the whole row can be reserved once.
    auto& cells = row.get_ref<nlohmann::json::array_t&>();
    cells.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) cells.push_back(decodeColumnJson(stmt, i));
    rows.push_back(std::move(row));
  });
  return rows;
}

bool SqlService::close(const std::optional<std::string>& db) {
  // The exclusive lock waits for withLoadedPool callbacks, which hold the read lock, to return
  // before any pool is closed.
  std::unique_lock lock(mutex_);
  if (db) {
    auto it = pools_.find(*db);
    if (it == pools_.end())
      throw SqlError(codes::kDatabaseNotLoaded, fmt::format("database {} not loaded", *db));
    it->second->close();
    pools_.erase(it);
  } else {
    for (auto& [name, pool] : pools_) pool->close();
    pools_.clear();
  }
  return true;
}

namespace {
// For example: invalid args `db` for command `load`: command load missing required key db.
std::string argError(std::string_view key, std::string_view command, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}
}  // namespace

Result<nlohmann::json> SqlService::invoke(std::string_view command, const nlohmann::json& args) {
  auto requireString = [&](const char* key) -> std::string {
    if (!args.is_object() || !args.contains(key)) {
      throw std::invalid_argument(argError(key, command, fmt::format("command {} missing required key {}", command, key)));
    }
    const auto& v = args.at(key);
    if (!v.is_string()) {
      throw std::invalid_argument(argError(key, command, fmt::format("invalid type: {}, expected a string", v.type_name())));
    }
    return v.get<std::string>();
  };
  auto optionalValues = [&]() -> nlohmann::json {
    // Absent and null values both mean no arguments, which leaves the statement's parameters NULL.
    if (!args.is_object() || !args.contains("values") || args.at("values").is_null()) return nlohmann::json::array();
    const auto& v = args.at("values");
    if (!v.is_array()) {
      throw std::invalid_argument(argError("values", command, fmt::format("invalid type: {}, expected a sequence", v.type_name())));
    }
    return v;
  };
  try {
    if (command == "load") return nlohmann::json(load(requireString("db")));
    if (command == "execute") {
      auto r = execute(requireString("db"), requireString("query"), optionalValues());
      return nlohmann::json::array({r.rowsAffected, r.lastInsertId});
    }
    if (command == "select") {
      // The bridge's JSON keeps object members sorted by name; readers that need the column
      // order use selectRows.
      auto rows = selectObjects(requireString("db"), requireString("query"), optionalValues());
      // Goes through text to turn ordered_json into the plain json type. dump throws on invalid
      // UTF-8, but decodeColumnJson has already replaced such cells with null.
      return nlohmann::json::parse(rows.dump());
    }
    if (command == "close") {
      std::optional<std::string> db;
      // A missing or null db closes every database; one of another type than string is refused, so
      // a malformed request does not close them all.
      if (args.is_object() && args.contains("db") && !args.at("db").is_null()) db = requireString("db");
      return nlohmann::json(close(db));
    }
    return fail(fmt::format("Command plugin:sql|{} not found", command));
  } catch (const std::invalid_argument& e) {
    return fail(e.what());
  } catch (const SqlError& e) {
    // Only SQL errors carry a code; argument errors and unknown commands answer text alone.
    return fail(e.code(), e.what());
  }
}

}  // namespace obx::platform
