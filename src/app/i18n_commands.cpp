// The interface language of the engine's own texts: the catalogue texts of its errors follow the
// language the page shows. The page reports its language at start and after every switch.
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "core/i18n/translator.h"

namespace obx::app {

void registerI18nCommands(platform::CommandTable& table, std::shared_ptr<Engine>) {
  // True when the engine now speaks `locale`; false (nothing changed) for an unsupported code, a
  // catalogue that cannot be loaded or a switch already under way.
  table.core("i18n.setUiLocale", [](platform::Call& call) -> Result<platform::Json> {
    auto locale = call.args().text("locale");
    if (!locale) return fail(locale.error());
    return platform::Json(core::i18n::translator().setUiLocale(locale.value()));
  });
}

}  // namespace obx::app
