// The permission sets of the program: its own manifest "__app-acl__" (one entry per group of own
// commands, some granted to window "main"), the service commands granted to "main", and the global
// scopes of the file-system and opener services. resolveGrants() turns them into the table the
// command bridge checks: every grant is "local context, window main"; nothing else is granted.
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
