#include "platform/sql/sql_service.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "platform/fs/atomic_file.h"

namespace obx::platform {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kScheme = "sqlite:";

// The path a connection string names, lexically normal (relative ones below `root`); nullopt for a
// string that is not "sqlite:" followed by a file path.
std::optional<fs::path> connectionPath(const std::string& db, const fs::path& root) {
  if (db.compare(0, kScheme.size(), kScheme) != 0) return std::nullopt;
  std::string rest = db.substr(kScheme.size());
  if (rest.rfind("//", 0) == 0) rest.erase(0, 2);
  if (rest.empty() || rest == ":memory:" || rest.find('\0') != std::string::npos) return std::nullopt;
  fs::path path(rest);
  if (path.is_relative()) path = root / path;
  return path.lexically_normal();
}

// `path` relative to `root` when it lies strictly below it.
std::optional<fs::path> below(const fs::path& path, const fs::path& root) {
  if (root.empty()) return std::nullopt;
  fs::path relative = path.lexically_relative(root);
  if (relative.empty() || relative == "." || *relative.begin() == "..") return std::nullopt;
  return relative;
}

// Creates the missing folders from `root` down to `folder`, owner-only; refuses a symbolic link on
// the way, so no link inside the vaults folder leads a database out of it.
void makePrivateFolders(const fs::path& root, const fs::path& relativeFolder) {
  std::error_code ec;
  createPrivateDirectories(root, ec);
  fs::path folder = root;
  for (const fs::path& part : relativeFolder) {
    folder /= part;
    struct stat st;
    if (::lstat(folder.c_str(), &st) != 0) {
      ::mkdir(folder.c_str(), 0700);
    } else if (!S_ISDIR(st.st_mode)) {
      throw sql_errors::outsideVaultsFolder();
    }
  }
}
}  // namespace

SqlService::SqlService(fs::path vaultsFolder, PoolOptions options) : options_(options) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(vaultsFolder, ec);
  root_ = (ec ? vaultsFolder : canonical).lexically_normal();
  if (!root_.has_filename()) root_ = root_.parent_path();
}

SqlService::~SqlService() {
  std::unique_lock lock(mutex_);
  for (auto& [name, pool] : pools_) pool->close();
}

std::string SqlService::resolvePath(const std::string& db) const {
  auto path = connectionPath(db, root_);
  if (!path) throw sql_errors::unsupportedConnectionString();
  auto relative = below(*path, root_);
  if (!relative) throw sql_errors::outsideVaultsFolder();
  makePrivateFolders(root_, relative->parent_path());
  struct stat st;
  if (::lstat(path->c_str(), &st) == 0 && !S_ISREG(st.st_mode)) throw sql_errors::outsideVaultsFolder();
  return path->string();
}

std::string SqlService::shown(const std::string& db) const {
  auto path = connectionPath(db, root_);
  auto relative = path ? below(*path, root_) : std::nullopt;
  return relative ? relative->string() : std::string("(outside the vaults folder)");
}

std::string SqlService::load(const std::string& db) {
  {
    std::shared_lock lock(mutex_);
    if (pools_.count(db)) return db;
  }
  auto pool = SqlitePool::open(resolvePath(db), options_);
  std::unique_lock lock(mutex_);
  pools_.emplace(db, std::move(pool));  // a concurrent load of the same string keeps the first
  return db;
}

std::shared_ptr<SqlitePool> SqlService::find(const std::string& db) {
  std::shared_lock lock(mutex_);
  auto it = pools_.find(db);
  if (it == pools_.end()) throw sql_errors::notLoaded(shown(db));
  return it->second;
}

SqlExecuteResult SqlService::execute(const std::string& db, std::string_view query, const nlohmann::json& values) {
  auto pool = find(db);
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
    auto& cells = row.get_ref<nlohmann::json::array_t&>();
    cells.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) cells.push_back(decodeColumnJson(stmt, i));
    rows.push_back(std::move(row));
  });
  return rows;
}

bool SqlService::close(const std::optional<std::string>& db) {
  std::unique_lock lock(mutex_);
  if (db) {
    auto it = pools_.find(*db);
    if (it == pools_.end()) throw sql_errors::notLoaded(shown(*db));
    it->second->close();
    pools_.erase(it);
  } else {
    for (auto& [name, pool] : pools_) pool->close();
    pools_.clear();
  }
  return true;
}

namespace {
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
      return nlohmann::json::parse(rows.dump());
    }
    if (command == "close") {
      std::optional<std::string> db;
      if (args.is_object() && args.contains("db") && !args.at("db").is_null()) db = requireString("db");
      return nlohmann::json(close(db));
    }
    return fail(fmt::format("Command plugin:sql|{} not found", command));
  } catch (const std::invalid_argument& e) {
    return fail(e.what());
  } catch (const SqlError& e) {
    return fail(e.code(), e.what());
  }
}

}  // namespace obx::platform
