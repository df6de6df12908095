/*
 * Holds two fixed tables, the program's own commands and the service commands, and flattens them
 * into one access table for window "main". Entries passed in by the caller go through the same
 * filter as the built-in ones, so a group takes effect only with its flag on. Service commands
 * have no flag: being listed there is being granted.
 */
#include "host/capabilities.h"

namespace obx::host {

const std::vector<PermissionEntry>& appPermissionEntries() {
  // Every own command the dispatcher handles has its entry; only those the page calls are granted.
  static const std::vector<PermissionEntry> entries = {
      {"allow-drain-pending-open-intents", {"drain_pending_open_intents"}, true},
      {"allow-get-host-storage-usage", {"get_host_storage_usage"}, true},
      // The engine drives LAN hosting in process; no page calls these.
      {"allow-lan-sync",
       {"lan_sync_bridge_response", "lan_sync_get_lan_addresses", "lan_sync_server_status", "lan_sync_start_server",
        "lan_sync_stop_server"},
       false},
      {"allow-native-silent-secret",
       {"silent_device_secret_get", "silent_device_secret_set", "silent_device_secret_delete",
        "silent_device_secret_delete_all"},
       false},
      {"allow-read-open-intent-file", {"read_open_intent_file"}, true},
      {"allow-save-bytes-file", {"save_bytes_file"}, true},
      {"allow-save-vault-backup", {"save_vault_backup"}, false},
      {"allow-set-screen-capture-protection", {"set_screen_capture_protection"}, true},
      {"allow-vault-sql-tx",
       {"vault_sql_tx_begin", "vault_sql_tx_execute", "vault_sql_tx_select", "vault_sql_tx_commit",
        "vault_sql_tx_rollback"},
       false},
  };
  return entries;
}

const std::vector<ServiceGrant>& serviceGrants() {
  // The host-service commands the page calls; a service command it starts calling is granted here.
  static const std::vector<ServiceGrant> grants = {
      {"clipboard", {"clear_if_holds"}},
      {"dialog", {"open"}},
      {"event", {"emit"}},
      {"fs", {"read_file"}},
      {"keepawake", {"start", "stop"}},
      {"notification",
       {"cancel", "is_permission_granted", "notify", "register_action_types", "request_permission"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"process", {"restart"}},
      {"updater", {"check", "download_and_install"}},
      {"window", {"set_badge_count"}},
  };
  return grants;
}

platform::AccessControl resolveGrants(const std::vector<PermissionEntry>& extraEntries) {
  platform::AccessControl access;
  const platform::Grant mainWindow{platform::Origin::Local, "main"};
  const auto grantEntries = [&](const std::vector<PermissionEntry>& entries) {
    for (const PermissionEntry& entry : entries) {
      // Leaves out the whole group. An entry that omits the flag is skipped too, since
      // grantedToMain defaults to false.
      if (!entry.grantedToMain) continue;
      for (const std::string& command : entry.commands) access.grant(command, mainWindow);
    }
  };
  grantEntries(appPermissionEntries());
  grantEntries(extraEntries);
  for (const ServiceGrant& service : serviceGrants()) {
    for (const std::string& command : service.commands) {
      // The key joins service and command, as in "plugin:fs|read_file", so equal command names of
      // two services stay apart, and apart from the program's own commands.
      access.grant("plugin:" + service.service + "|" + command, mainWindow);
    }
  }
  // Scopes are set per service and are separate from the grants: a scope opens no command by
  // itself, so "plugin:fs|write_file" stays refused although "fs" has one.
  access.setScope("fs", platform::Scope{{"$APPDATA/obx", "$APPDATA/obx/**"}, {}});
  access.setScope("opener", platform::Scope{{"mailto:*", "tel:*", "http://*", "https://*"}, {}});
  return access;
}

}  // namespace obx::host
