#include "host/capabilities.h"

namespace obx::host {

const std::vector<PermissionEntry>& appPermissionEntries() {
  static const std::vector<PermissionEntry> entries = {
      {"allow-drain-pending-open-intents", {"drain_pending_open_intents"}, true},
      {"allow-get-host-storage-usage", {"get_host_storage_usage"}, true},
      {"allow-lan-sync",
       {"lan_sync_start_server", "lan_sync_stop_server", "lan_sync_server_status", "lan_sync_bridge_response",
        "lan_sync_get_lan_addresses"},
       true},
      {"allow-native-biometric",
       {"native_biometric_is_available", "native_biometric_enable", "native_biometric_unlock",
        "native_biometric_disable"},
       true},
      {"allow-native-silent-secret",
       {"silent_device_secret_get", "silent_device_secret_set", "silent_device_secret_delete",
        "silent_device_secret_delete_all"},
       true},
      {"allow-read-open-intent-file", {"read_open_intent_file"}, true},
      {"allow-save-bytes-file", {"save_bytes_file"}, true},
      {"allow-save-vault-backup", {"save_vault_backup"}, true},
      {"allow-set-screen-capture-protection", {"set_screen_capture_protection"}, true},
      {"allow-share-export-file", {"share_export_file"}, false},
      {"allow-vault-sql-tx",
       {"vault_sql_tx_begin", "vault_sql_tx_execute", "vault_sql_tx_select", "vault_sql_tx_commit",
        "vault_sql_tx_rollback"},
       true},
  };
  return entries;
}

const std::vector<ServiceGrant>& serviceGrants() {
  static const std::vector<ServiceGrant> grants = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "version", "framework_version"}},
      {"deep-link", {"get_current"}},
      {"dialog", {"message", "open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"fs", {"exists", "mkdir", "open", "read_dir", "read_file", "remove", "stat", "write", "write_file"}},
      {"global-shortcut", {"is_registered", "register", "unregister"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"keepawake", {"start", "stop"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
        "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
        "register_listener", "remove_active", "request_permission", "show"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"process", {"exit", "restart"}},
      {"resources", {"close"}},
      {"sql", {"close", "execute", "load", "select"}},
      {"store",
       {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset", "save",
        "set", "values"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview",
       {"clear_all_browsing_data", "get_all_webviews", "internal_toggle_devtools", "webview_position",
        "webview_size"}},
      {"window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
        "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
        "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "set_content_protected", "theme",
        "title"}},
  };
  return grants;
}

platform::AccessControl resolveGrants(const std::vector<PermissionEntry>& extraEntries) {
  platform::AccessControl access;
  const platform::Grant mainWindow{platform::Origin::Local, "main"};
  const auto grantEntries = [&](const std::vector<PermissionEntry>& entries) {
    for (const PermissionEntry& entry : entries) {
      if (!entry.grantedToMain) continue;
      for (const std::string& command : entry.commands) access.grant(command, mainWindow);
    }
  };
  grantEntries(appPermissionEntries());
  grantEntries(extraEntries);
  for (const ServiceGrant& service : serviceGrants()) {
    for (const std::string& command : service.commands) {
      access.grant("plugin:" + service.service + "|" + command, mainWindow);
    }
  }
  access.setScope("fs", platform::Scope{{"$APPDATA/obx", "$APPDATA/obx/**"}, {}});
  access.setScope("opener", platform::Scope{{"mailto:*", "tel:*", "http://*", "https://*"}, {}});
  return access;
}

}  // namespace obx::host
