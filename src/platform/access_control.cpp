/*
 * Stores grants per command name and answers lookups by exact comparison. grant fills the table
 * that allows and commands read; scopes sit in a separate map and play no part in allows.
 */
#include "platform/access_control.h"

#include <algorithm>

namespace obx::platform {

void AccessControl::grant(const std::string& command, Grant grant) {
  auto& grants = grants_[command];
  // A repeated context and window pair is dropped, so each pair is stored once per command.
  const bool known = std::any_of(grants.begin(), grants.end(), [&](const Grant& existing) {
    return existing.context == grant.context && existing.window == grant.window;
  });
  if (!known) grants.push_back(std::move(grant));
}

bool AccessControl::allows(std::string_view command, std::string_view window, Origin origin) const {
  auto found = grants_.find(command);
  // A command without grants is refused.
  if (found == grants_.end()) return false;
  return std::any_of(found->second.begin(), found->second.end(),
                     [&](const Grant& grant) { return grant.context == origin && grant.window == window; });
}

std::vector<std::string> AccessControl::commands() const {
  std::vector<std::string> names;
  names.reserve(grants_.size());
  for (const auto& [name, grants] : grants_) names.push_back(name);
  return names;
}

// nullptr means no scope was set, which differs from a scope with empty lists. The pointer refers
// into the map, so it must not outlive this object.
const Scope* AccessControl::scope(std::string_view service) const {
  auto found = scopes_.find(service);
  return found == scopes_.end() ? nullptr : &found->second;
}

}  // namespace obx::platform
