// Link-scheme registration for the current user: a desktop entry "<identifier>.desktop" in
// $XDG_DATA_HOME/applications (else ~/.local/share/applications) whose MimeType is
// "x-scheme-handler/<scheme>" and whose Exec starts this program with the link, made the default
// handler with `xdg-mime default` (run directly, never through a shell). Repeated at every start.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/util/result.h"
#include "host/open_intents.h"
#include "platform/host_service.h"

namespace obx::platform {
class Application;
}

namespace obx::host {

// The page's "deep-link" service: get_current -> the "obx:" links of the latest launch (this one's
// arguments, or a later launch's hand-over) or null. A hand-over with links also sends
// kDeepLinkOpenedEvent with the list to window "main".
inline constexpr const char* kDeepLinkOpenedEvent = "deep-link://new-url";

class DeepLinkState {
 public:
  // An empty list keeps the current links (a launch without links opened nothing new).
  void setCurrent(std::vector<std::string> links);
  std::optional<std::vector<std::string>> current() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::vector<std::string>> current_;
};

// The links among the intents that use the program's own scheme ("obx:"), in order.
std::vector<std::string> schemeLinks(const std::vector<OpenIntent>& intents);
std::unique_ptr<platform::HostService> makeDeepLinkService();
// Records the links of a later launch and tells the page (main loop).
void announceDeepLinks(platform::Application& app, const std::vector<OpenIntent>& intents);

// The Exec line's program, quoted for a desktop entry.
std::string desktopExecQuote(const std::string& program);

// Errors: "cannot write <file>: <reason>", "xdg-mime failed to set the obx link handler: <reason>".
Result<void> registerLinkScheme(const std::string& scheme, const std::string& identifier,
                                const std::string& productName, const std::string& program);

}  // namespace obx::host
