// The permission sets of the program: its own manifest "__app-acl__" (one entry per group of own
// commands, granted to window "main" only when the page calls them), the host-service commands the
// page calls, and the global scopes of the file-system and opener services. resolveGrants() turns
// them into the table the command bridge checks: every grant is "local context, window main";
// nothing else is granted.
//
// The page is granted exactly what it calls (web/src/lib/bridge-calls.json lists it; a test keeps
// both equal). The SQL, key-value, SQL-transaction and device-secret services serve the engine, which
// reaches them in process through managed state, never through the bridge: a script in the page cannot
// query a vault database or read the device secret of the passwordless vault. Of the file-system
// service the page is granted read_file alone, which reads only the files the user picked in the open
// dialog (storage_services.h), never the engine's files under "obx".
#pragma once

#include <string>
#include <vector>

#include "platform/access_control.h"

namespace obx::host {

inline constexpr const char* kAppManifest = "__app-acl__";

struct PermissionEntry {
  std::string identifier;
  std::vector<std::string> commands;
  bool grantedToMain = false;
};

struct ServiceGrant {
  std::string service;
  std::vector<std::string> commands;
};

const std::vector<PermissionEntry>& appPermissionEntries();
const std::vector<ServiceGrant>& serviceGrants();

// `extraEntries` are own entries of later command groups (the engine's "<feature>.<function>").
platform::AccessControl resolveGrants(const std::vector<PermissionEntry>& extraEntries = {});

}  // namespace obx::host
