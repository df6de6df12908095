// A small field registry for tests and fuzz targets: a title, plain text fields, one always
// required field, a composite with three sub-keys, seventy extra types, and indexes at and beyond
// the varint limit.
#pragma once

#include <string>

#include "core/codec/field_registry.h"

namespace obx::core::codec::testing {

inline const StaticFieldRegistry& testFieldRegistry() {
  static const StaticFieldRegistry registry = [] {
    std::vector<StaticFieldRegistry::Entry> entries = {
        {0, {"title", "text", "item.title", true, {}}},
        {1, {"accountNumber", "text", "", false, {}}},
        {2, {"bankName", "text", "", false, {}}},
        {3, {"validity", "object", "", false, {{"from"}, {"until"}, {"note"}}}},
        {4, {"notes", "text", "", false, {}}},
        {5, {"pin", "text", "", true, {}}},
        {200, {"website", "text", "", false, {}}},
        {kMaxFieldIndex, {"lastField", "text", "", false, {}}},
        {kMaxFieldIndex + 1, {"beyondLimit", "text", "", false, {}}},
    };
    for (int i = 0; i < 70; ++i)
      entries.push_back({static_cast<std::uint32_t>(1000 + i), {"extra" + std::to_string(i), "text", "", false, {}}});
    return StaticFieldRegistry(std::move(entries));
  }();
  return registry;
}

}  // namespace obx::core::codec::testing
