// The template protocol version that template packs and template files both carry.
#pragma once

namespace obx::core::templates {

inline constexpr int kTemplateProtocol = 3;

}  // namespace obx::core::templates
