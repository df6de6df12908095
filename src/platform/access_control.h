// The resolved permission table: for each granted command name, the grants that allow it (a request
// context and a window label). Built once before the application runs and read-only afterwards.
// A request passes when one grant matches its origin context and its window label exactly; there are
// no wildcards. Scopes are carried per service for the services that apply them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/command.h"

namespace obx::platform {

struct Grant {
  Origin context = Origin::Local;
  std::string window;  // exact window label
};

struct Scope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

class AccessControl {
 public:
  void grant(const std::string& command, Grant grant);
  void setScope(const std::string& service, Scope scope) { scopes_[service] = std::move(scope); }

  bool allows(std::string_view command, std::string_view window, Origin origin) const;

  // Granted command names, sorted.
  std::vector<std::string> commands() const;
  const Scope* scope(std::string_view service) const;

 private:
  std::map<std::string, std::vector<Grant>, std::less<>> grants_;
  std::map<std::string, Scope, std::less<>> scopes_;
};

}  // namespace obx::platform
