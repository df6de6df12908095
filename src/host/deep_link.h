// Link-scheme registration for the current user: a desktop entry "<identifier>.desktop" in
// $XDG_DATA_HOME/applications (else ~/.local/share/applications) whose MimeType is
// "x-scheme-handler/<scheme>" and whose Exec starts this program with the link, made the default
// handler with `xdg-mime default` (run directly, never through a shell). Repeated at every start.
#pragma once

#include <string>

#include "core/util/result.h"

namespace obx::host {

// The Exec line's program, quoted for a desktop entry.
std::string desktopExecQuote(const std::string& program);

// Errors: "cannot write <file>: <reason>", "xdg-mime failed to set the obx link handler: <reason>".
Result<void> registerLinkScheme(const std::string& scheme, const std::string& identifier,
                                const std::string& productName, const std::string& program);

}  // namespace obx::host
