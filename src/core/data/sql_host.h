// What the vault SQL client needs of the host: the SQL service's load/execute/select/close and
// the transaction slots, with native values (no JSON on this road). Rows come back in select-list
// order. Failures throw obx::core::Error carrying the host's text unchanged.
#pragma once

#include <functional>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/sql/sql_transactions.h"
#include "platform/sql/sql_value.h"

namespace obx::core::data {

using SqlExecuteResult = obx::platform::SqlExecuteResult;
using obx::platform::SqlArg;
using obx::platform::SqlArgs;
using obx::platform::SqlRow;
using obx::platform::SqlRows;
using obx::platform::SqlValue;

class VaultSqlHost {
 public:
  virtual ~VaultSqlHost() = default;
  virtual std::string load(const std::string& db) = 0;
  virtual SqlExecuteResult execute(const std::string& db, std::string_view sql, SqlArgs values) = 0;
  virtual SqlRows select(const std::string& db, std::string_view sql, SqlArgs values) = 0;
  virtual void closeAll() = 0;
  virtual uint64_t txBegin(const std::string& db) = 0;
  virtual SqlExecuteResult txExecute(uint64_t txId, std::string_view sql, SqlArgs values) = 0;
  virtual SqlRows txSelect(uint64_t txId, std::string_view sql, SqlArgs values) = 0;
  virtual void txCommit(uint64_t txId) = 0;
  virtual void txRollback(uint64_t txId) = 0;
  // Runs `fn` with a reader whose statements all see one state of `db` (a deferred read transaction on
  // one connection): several reads that belong together, without the writer's lock. Hosts without
  // snapshots read each statement on its own.
  using SnapshotReader = std::function<SqlRows(std::string_view sql, SqlArgs values)>;
  virtual void readSnapshot(const std::string& db, const std::function<void(const SnapshotReader&)>& fn) {
    fn([this, &db](std::string_view sql, SqlArgs values) { return select(db, sql, values); });
  }
};

// The in-process road: the same SQL service pools and transaction slots the bridge commands use
// (so the same connection settings, writer lock and BEGIN IMMEDIATE), with the values bound and
// read natively on those connections.
class PlatformSqlHost : public VaultSqlHost {
 public:
  PlatformSqlHost(obx::platform::SqlService& service, obx::platform::SqlTransactions& transactions)
      : service_(service), transactions_(transactions) {}
  std::string load(const std::string& db) override;
  SqlExecuteResult execute(const std::string& db, std::string_view sql, SqlArgs values) override;
  SqlRows select(const std::string& db, std::string_view sql, SqlArgs values) override;
  void closeAll() override;
  uint64_t txBegin(const std::string& db) override;
  SqlExecuteResult txExecute(uint64_t txId, std::string_view sql, SqlArgs values) override;
  SqlRows txSelect(uint64_t txId, std::string_view sql, SqlArgs values) override;
  void txCommit(uint64_t txId) override;
  void txRollback(uint64_t txId) override;
  void readSnapshot(const std::string& db, const std::function<void(const SnapshotReader&)>& fn) override;

 private:
  obx::platform::SqlService& service_;
  obx::platform::SqlTransactions& transactions_;
};

}  // namespace obx::core::data
