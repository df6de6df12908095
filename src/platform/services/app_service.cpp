#include "platform/application.h"
#include "platform/services/core_services.h"

namespace obx::platform {

namespace {
// The version of this framework, reported by framework_version.
constexpr const char* kFrameworkVersion = "1.0.0";
}  // namespace

std::unique_ptr<HostService> makeAppService() {
  auto service = std::make_unique<HostService>("app");
  CommandTable& commands = service->commands();
  commands.sync("name", [](Call& call) -> Result<Json> { return Json(call.app.context().package.name); });
  commands.sync("version", [](Call& call) -> Result<Json> { return Json(call.app.context().package.versionText); });
  commands.sync("identifier", [](Call& call) -> Result<Json> { return Json(call.app.context().identifier); });
  commands.sync("framework_version", [](Call&) -> Result<Json> { return Json(kFrameworkVersion); });
  // The program runs from its build folder or an installed file, never from a bundle format.
  commands.sync("bundle_type", [](Call&) -> Result<Json> { return Json(nullptr); });
  commands.sync("supports_multiple_windows", [](Call&) -> Result<Json> { return Json(false); });
  return service;
}

}  // namespace obx::platform
