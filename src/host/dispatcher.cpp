#include "host/dispatcher.h"

#include "host/open_intents.h"
#include "host/sql_tx.h"
#include "platform/application.h"

namespace obx::host {

using platform::Call;
using platform::Json;

platform::CommandTable ownCommands() {
  platform::CommandTable table;
  table.sync("drain_pending_open_intents", [](Call& call) -> Result<Json> {
    return drainPendingOpenIntents(call.app.state<OpenIntentQueue>());
  });
  table.sync("read_open_intent_file", [](Call& call) -> Result<Json> {
    auto path = call.args().text("path");
    if (!path) return fail(path.error());
    auto contents = readOpenIntentFile(path.value());
    if (!contents) return fail(contents.error());
    return Json(std::move(contents).value());
  });
  addSqlTxCommands(table);
  return table;
}

}  // namespace obx::host
