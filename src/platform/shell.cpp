/*
 * Builds menu trees as plain values: each factory starts from a default entry, sets its kind and
 * moves its arguments into the fields that kind uses. Fields of other kinds keep their defaults,
 * so a reader must look at kind first.
 */
#include "platform/shell.h"

namespace obx::platform {

MenuEntry MenuEntry::item(std::string id, std::string text, std::string accelerator) {
  MenuEntry entry;
  entry.kind = Kind::Item;
  entry.id = std::move(id);
  entry.text = std::move(text);
  entry.accelerator = std::move(accelerator);
  return entry;
}

MenuEntry MenuEntry::separator() {
  MenuEntry entry;
  entry.kind = Kind::Separator;
  return entry;
}

MenuEntry MenuEntry::platform(PlatformMenuItem which, std::string text) {
  MenuEntry entry;
  entry.kind = Kind::Platform;
  entry.platformItem = which;
  entry.text = std::move(text);
  return entry;
}

MenuEntry MenuEntry::submenu(std::string text, std::vector<MenuEntry> entries) {
  MenuEntry entry;
  entry.kind = Kind::Submenu;
  entry.text = std::move(text);
  entry.entries = std::move(entries);
  return entry;
}

}  // namespace obx::platform
