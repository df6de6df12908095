// The sample micro-app "obx-app-hello" built into the program (generated source): the files of
// web/static/fixtures/micro-apps/hello by name ("manifest.json", "index.html", "app.js").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace obx::core::microapps {

std::optional<std::string> embeddedHelloFile(std::string_view name);

}  // namespace obx::core::microapps
