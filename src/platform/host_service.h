// A host service: a named owner of commands that pages call as "plugin:<service>|<command>".
// Services are initialised in the order they were added to the builder; a failed initialisation
// fails the build of the application.
#pragma once

#include <string>

#include "core/util/result.h"
#include "platform/command.h"

namespace obx::platform {

class HostService {
 public:
  explicit HostService(std::string name) : name_(std::move(name)) {}
  virtual ~HostService() = default;
  HostService(const HostService&) = delete;
  HostService& operator=(const HostService&) = delete;

  const std::string& name() const { return name_; }
  CommandTable& commands() { return commands_; }
  const CommandTable& commands() const { return commands_; }

  virtual Result<void> initialise(Application&) { return {}; }

 private:
  std::string name_;
  CommandTable commands_;
};

}  // namespace obx::platform
