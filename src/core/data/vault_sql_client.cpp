/*
 * Keeps one vault database active and serialises work on it through a queue: a mutex plus the id
 * of the thread holding it. Opens, closes, single statements and transactions take it through
 * enter; a transaction holds it until it ends, while read snapshots bypass it. A session sends a
 * statement to its open transaction, else to its snapshot, else to the host under the queue. In
 * the client, state_ is the mutex over the active vault, generation and staged ids; in a session
 * it is the shared transaction and snapshot state.
 */
#include "core/data/vault_sql_client.h"

#include <fmt/format.h>

#include "core/data/schema.h"
#include "core/data/sql_text.h"
#include "core/util/error.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

namespace obx::core::data {

namespace {

constexpr const char* kQueueBusy =
    "A vault SQL operation was started from inside another one on the same client; it would wait on itself.";
constexpr const char* kNested = "Nested vault transactions are not supported.";
constexpr const char* kNoVaultDatabase = "No local vault found.";

// Gives the schema check access to a database that is not yet recorded as active. It calls the
// host directly because openVaultDb already holds the queue, and entering again on that thread
// would throw.
class HandleRunner : public SchemaRunner {
 public:
  HandleRunner(VaultSqlHost& host, std::string path, std::function<void(uint64_t)> onChanges)
      : host_(host), path_(std::move(path)), onChanges_(std::move(onChanges)) {}
  void exec(std::string_view text) override {
    // Each statement overwrites the count: results of 3, 0 and 1 leave 1, not the sum.
    for (const auto& statement : splitSqlStatements(text)) onChanges_(host_.execute(path_, statement, {}).rowsAffected);
  }
  nlohmann::json query(std::string_view sql, const nlohmann::json& params) override {
    const obx::platform::JsonSqlArgs args(params);
    return obx::platform::sqlRowsToJson(host_.select(path_, sql, args));
  }

 private:
  VaultSqlHost& host_;
  std::string path_;
  std::function<void(uint64_t)> onChanges_;
};

}  // namespace

VaultSqlClient::VaultSqlClient(VaultSqlHost& host, const AppDataLayout& layout, VaultSqlClientOptions options)
    : host_(host), layout_(layout), options_(options), chain_(std::make_shared<Chain>()) {}

// Copies the chain and generation under state_ but waits outside it, so a reset can go ahead while
// callers queue. Without a bound it waits indefinitely; with one it returns nullopt when the time
// runs out.
std::optional<VaultSqlClient::Held> VaultSqlClient::enter(const char* nestedMessage,
                                                          std::optional<std::chrono::milliseconds> bound) {
  std::shared_ptr<Chain> chain;
  uint64_t generation;
  {
    std::lock_guard lock(state_);
    chain = chain_;
    generation = generation_;
  }
  if (chain->owner == std::this_thread::get_id()) throw Error(nestedMessage ? nestedMessage : kQueueBusy);
  if (bound) {
    if (!chain->mutex.try_lock_for(*bound)) return std::nullopt;
  } else {
    chain->mutex.lock();
  }
  chain->owner = std::this_thread::get_id();
  std::optional<Held> held(std::in_place, chain);
  std::lock_guard lock(state_);
  // A caller that waited across a reset holds the mutex of a replaced chain and would not be
  // serialised with users of the new one. If it read generation 4 and the reset made it 5, it
  // throws here.
  if (generation != generation_) throw Error("SQLite operation queue was reset.");
  return held;
}

// New callers get a fresh chain at once; an operation still running on the old one is not
// interrupted.
void VaultSqlClient::resetSqliteQueue() {
  std::lock_guard lock(state_);
  ++generation_;
  chain_ = std::make_shared<Chain>();
}

void VaultSqlClient::forgetActive() {
  std::lock_guard lock(state_);
  activeVaultId_.reset();
  activePath_.reset();
  rowsAffected_ = 0;
}

void VaultSqlClient::setRowsAffected(uint64_t n) {
  std::lock_guard lock(state_);
  rowsAffected_ = n;
}

std::optional<std::string> VaultSqlClient::getActiveVaultId() const {
  std::lock_guard lock(state_);
  return activeVaultId_;
}

// The queue is held from the reuse check until the new path is recorded, so two threads opening
// different vaults cannot mix their closes and loads. The vault becomes active only after its
// schema check passes.
VaultDbSession VaultSqlClient::openVaultDb(const std::string& vaultId) {
  auto held = enter(nullptr);
  std::optional<std::string> path;
  {
    std::lock_guard lock(state_);
    if (activeVaultId_ == vaultId && activePath_) return VaultDbSession(*this, *activePath_);
    path = activePath_;
  }
  // This comes before the close below, so asking for a missing vault leaves the open one
  // untouched.
  if (!options_.createMissingDatabases) {
    bool staged;
    {
      std::lock_guard lock(state_);
      staged = staged_.count(vaultId) != 0;
    }
    // A vault being created is opened under its temporary name, which the open itself creates.
    if (!staged && !layout_.fs().exists(layout_.vaultSqlitePath(vaultId))) throw Error("vault_not_found", kNoVaultDatabase);
  }
  if (path) {
    // The record is cleared only after the close succeeds; if it throws, the old vault still
    // counts as open.
    host_.closeAll();
    forgetActive();
  }
  layout_.ensureVaultSqliteDir();
  std::string loaded = host_.load(connectionStringFor(vaultId));
  HandleRunner runner(host_, loaded, [this](uint64_t n) { setRowsAffected(n); });
  try {
    vaultSchemaCheck(runner);
  } catch (...) {
    // The database stays loaded in the service but the client forgets it; the next open of this
    // vault loads and checks it again.
    try {
      // An error from this close is dropped so that the caller receives the schema error.
      host_.closeAll();
    } catch (...) {
    }
    forgetActive();
    throw;
  }
  std::lock_guard lock(state_);
  activeVaultId_ = vaultId;
  activePath_ = loaded;
  return VaultDbSession(*this, loaded);
}

void VaultSqlClient::closeActiveVaultDb() {
  auto held = enter(nullptr);
  bool active;
  {
    std::lock_guard lock(state_);
    active = activePath_.has_value();
  }
  if (!active) return;
  host_.closeAll();
  forgetActive();
}

// Neither waits for the queue nor closes anything in the host, so it also works from inside a
// queued operation.
void VaultSqlClient::abandonActiveVaultDb() {
  resetSqliteQueue();
  forgetActive();
}

void VaultSqlClient::deleteVaultDatabase(const std::string& vaultId) {
  const std::string base = layout_.vaultSqlitePath(vaultId);  // refuses an unsafe id first
  bool done = false;
  try {
    // The wait is bounded. A timeout, a call from inside the queue or a failed close leaves done
    // false; the queue is then replaced and the file removal goes ahead anyway.
    auto held = enter(nullptr, options_.deleteCloseBound);
    if (held) {
      bool closeIt;
      {
        std::lock_guard lock(state_);
        closeIt = activeVaultId_ == vaultId && activePath_;
      }
      if (closeIt) host_.closeAll();
      forgetActive();
      done = true;
    }
  } catch (...) {
  }
  if (!done) {
    resetSqliteQueue();
    forgetActive();
  }
  auto& fs = layout_.fs();
  for (const char* suffix : {"", "-wal", "-shm", "-journal", "-writer-lock"}) {
    // Each file has its own try, so one that cannot be removed does not keep the others. The
    // caller is not told.
    try {
      std::string file = base + suffix;
      if (fs.exists(file)) fs.remove(file, false);
    } catch (...) {
    }
  }
}

std::string VaultSqlClient::connectionStringFor(const std::string& vaultId) const {
  {
    std::lock_guard lock(state_);
    if (staged_.count(vaultId) != 0) return layout_.stagedVaultSqliteConnectionString(vaultId);
  }
  return layout_.vaultSqliteConnectionString(vaultId);
}

void VaultSqlClient::closeIfActive(const std::string& vaultId) {
  auto held = enter(nullptr);
  bool closeIt;
  {
    std::lock_guard lock(state_);
    closeIt = activeVaultId_ == vaultId && activePath_;
  }
  if (!closeIt) return;
  host_.closeAll();
  forgetActive();
}

void VaultSqlClient::stageVaultDb(const std::string& vaultId) {
  const std::string staged = layout_.stagedVaultSqlitePath(vaultId);  // refuses an unsafe id first
  closeIfActive(vaultId);
  // Files left by an unfinished creation would otherwise be opened as the new vault. The id is
  // marked only afterwards, and from then on opens use the temporary name.
  removeStagedVaultDbFiles(vaultId);
  std::lock_guard lock(state_);
  staged_.insert(vaultId);
}

namespace {

// Makes a rename in `dir` durable: the directory entry itself must reach the disk.
void syncDirectory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: without a descriptor the commit still completes, only without this sync.
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

// The staged mark is erased last, so a throw on the way leaves the id staged.
void VaultSqlClient::commitStagedVaultDb(const std::string& vaultId) {
  {
    std::lock_guard lock(state_);
    if (staged_.count(vaultId) == 0) throw Error("Vault database is not being created.");
  }
  // Closing the last connection checkpoints the write-ahead log into the file.
  closeIfActive(vaultId);
  auto& fs = layout_.fs();
  const std::filesystem::path from = fs.resolve(layout_.stagedVaultSqlitePath(vaultId));
  const std::filesystem::path to = fs.resolve(layout_.vaultSqlitePath(vaultId));
  std::error_code ignored;
  // A log that outlived the close still belongs to the file: it moves with it, under the name
  // SQLite looks for beside the new one. The shared-memory index is rebuilt on open.
  std::filesystem::path wal = from;
  wal += "-wal";
  if (std::filesystem::exists(wal, ignored)) {
    std::filesystem::path walTo = to;
    walTo += "-wal";
    std::filesystem::rename(wal, walTo);
  }
  std::filesystem::path shm = from;
  shm += "-shm";
  std::filesystem::remove(shm, ignored);
  // The database moves after its log. The other way round, a stop between the two renames would
  // leave the final name without changes held only in the log.
  std::filesystem::rename(from, to);
  syncDirectory(to.parent_path());
  std::lock_guard lock(state_);
  staged_.erase(vaultId);
}

// A failed close does not stop the cleanup: the files are still tried and the id stops being
// staged.
void VaultSqlClient::discardStagedVaultDb(const std::string& vaultId) noexcept {
  try {
    closeIfActive(vaultId);
  } catch (...) {
  }
  removeStagedVaultDbFiles(vaultId);
  std::lock_guard lock(state_);
  staged_.erase(vaultId);
}

void VaultSqlClient::removeStagedVaultDbFiles(const std::string& vaultId) noexcept {
  try {
    const std::string base = layout_.stagedVaultSqlitePath(vaultId);
    auto& fs = layout_.fs();
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      try {
        const std::string file = base + suffix;
        if (fs.exists(file)) fs.remove(file, false);
      } catch (...) {
      }
    }
  } catch (...) {
  }
}

bool VaultSqlClient::vaultDbExists(const std::string& vaultId) const {
  bool staged;
  {
    std::lock_guard lock(state_);
    staged = staged_.count(vaultId) != 0;
  }
  return layout_.fs().exists(staged ? layout_.stagedVaultSqlitePath(vaultId) : layout_.vaultSqlitePath(vaultId));
}

// Reads the directory and not staged_, so it also finds databases whose creation was cut off in an
// earlier run.
std::vector<std::string> VaultSqlClient::listStagedVaultDbIds() const {
  std::vector<std::string> out;
  auto& fs = layout_.fs();
  const std::string vaults = std::string(kObxAppDataSubdir) + "/vaults";
  if (!fs.exists(vaults)) return out;
  const std::string_view suffix = kStagedVaultDbSuffix;
  for (const auto& entry : fs.readDir(vaults)) {
    const std::string_view name = entry.name;
    // A name made of the suffix alone is skipped too, as its id would be empty.
    if (!entry.isFile || name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix) continue;
    std::string id(name.substr(0, name.size() - suffix.size()));
    try {
      assertSafeVaultId(id);
    } catch (const Error&) {
      continue;
    }
    out.push_back(std::move(id));
  }
  return out;
}

// ---- session ----

SqlRows VaultDbSession::query(std::string_view sql, SqlArgs params) const {
  // A transaction already holds the queue, so entering here would throw. It is tested before the
  // snapshot because one can be begun inside a snapshot, and its reads must see its own writes.
  if (state_->txId) return client_->host_.txSelect(*state_->txId, sql, params);
  if (state_->snapshot) return (*state_->snapshot)(sql, params);
  auto held = client_->enter(nullptr);
  return client_->host_.select(state_->path, sql, params);
}

void VaultDbSession::execute(std::string_view sql, SqlArgs params) const {
  // A transaction begun inside the snapshot may still write.
  if (state_->snapshot && !state_->txId) throw Error("read_snapshot", "A read snapshot does not write.");
  if (state_->txId) {
    client_->setRowsAffected(client_->host_.txExecute(*state_->txId, sql, params).rowsAffected);
    return;
  }
  auto held = client_->enter(nullptr);
  client_->setRowsAffected(client_->host_.execute(state_->path, sql, params).rowsAffected);
}

nlohmann::json VaultDbSession::queryRows(std::string_view sql, const nlohmann::json& params) const {
  const obx::platform::JsonSqlArgs args(params);
  return obx::platform::sqlRowsToJson(query(sql, args));
}

void VaultDbSession::runStatement(std::string_view sql, const nlohmann::json& params) const {
  const obx::platform::JsonSqlArgs args(params);
  execute(sql, args);
}

// The returned object takes over the queue, so queued operations on other threads wait until it
// ends. The first check catches a transaction on this session; enter reports one held by another
// session on this thread with the same message.
VaultTransaction VaultDbSession::beginTransaction() const {
  if (state_->txId) throw Error(kNested);
  auto held = client_->enter(kNested);
  const uint64_t txId = client_->host_.txBegin(state_->path);
  return VaultTransaction(*client_, state_, std::move(*held), txId);
}

// If fn throws, commit is skipped and the destructor of tx rolls back.
void VaultDbSession::withTransaction(const std::function<void()>& fn) const {
  auto tx = beginTransaction();
  fn();
  tx.commit();
}

void VaultDbSession::withReadSnapshot(const std::function<void()>& fn) const {
  if (state_->txId || state_->snapshot) {
    fn();
    return;
  }
  client_->host_.readSnapshot(state_->path, [&](const VaultSqlHost::SnapshotReader& reader) {
    // The reader lives only for this callback. The pointer is cleared on failure too, or later
    // queries would go through a dead reader.
    state_->snapshot = &reader;
    std::exception_ptr failure;
    try {
      fn();
    } catch (...) {
      failure = std::current_exception();
    }
    state_->snapshot = nullptr;
    if (failure) std::rethrow_exception(failure);
  });
}

// Outside a transaction fn runs at once and its exceptions reach the caller. Inside one, the first
// function per key wins: keys a, b, a leave two entries.
void VaultDbSession::afterCommit(std::string_view key, std::function<void()> fn) const {
  if (!state_->txId) {
    fn();
    return;
  }
  for (const auto& pending : state_->afterCommit)
    if (pending.first == key) return;
  state_->afterCommit.emplace_back(std::string(key), std::move(fn));
}

// ---- transaction ----

VaultTransaction::VaultTransaction(VaultSqlClient& client, std::shared_ptr<VaultDbSession::State> state,
                                   VaultSqlClient::Held held, uint64_t txId)
    : client_(client), state_(std::move(state)), held_(std::move(held)), txId_(txId) {
  state_->txId = txId;
}

VaultTransaction::~VaultTransaction() {
  // held_ also marks the transaction as active: after commit or rollback it is empty and nothing
  // is left to do here.
  if (!held_) return;
  try {
    client_.host_.txRollback(txId_);
  } catch (...) {
  }
  finish();
}

// The session forgets the transaction before the queue is released, so the next operation cannot
// pick up a finished id.
void VaultTransaction::finish() noexcept {
  state_->txId.reset();
  state_->afterCommit.clear();
  held_.reset();
}

void VaultTransaction::commit() {
  if (!held_) throw Error(fmt::format("vault sql transaction {} is not active", txId_));
  try {
    client_.host_.txCommit(txId_);
  } catch (...) {
    // A commit that failed before reaching the slot leaves it open: roll it back here.
    try {
      client_.host_.txRollback(txId_);
    } catch (...) {
    }
    finish();
    throw;
  }
  // Taken out first because finish clears the list. The functions run with the queue free, so they
  // can start vault operations; their errors are dropped because the commit already stands.
  auto committed = std::move(state_->afterCommit);
  finish();
  for (auto& [key, fn] : committed) {
    try {
      fn();
    } catch (...) {
    }
  }
}

void VaultTransaction::rollback() {
  if (!held_) return;
  // Ends the transaction even when the host's rollback throws; unlike in the destructor, that
  // error reaches the caller.
  struct Finish {
    VaultTransaction& tx;
    ~Finish() { tx.finish(); }
  } finish{*this};
  client_.host_.txRollback(txId_);
}

// The count belongs to the client, so a write through another of its sessions replaces it, and
// closing the vault resets it to 0.
uint64_t VaultDbSession::rowsAffected() const {
  std::lock_guard lock(client_->state_);
  return client_->rowsAffected_;
}

}  // namespace obx::core::data
