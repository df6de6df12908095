// Serves the embedded UI build to a web view backend (the desktop custom scheme and the browser-mode
// server). Lookup: one trailing and one leading slash are dropped, "" means "index.html"; then the path,
// then "<path>/index.html", then "/index.html" (every client-side route loads the main page; logged).
// Every HTML page gets the Content-Security-Policy header: the given (configured) policy with the page's
// inline-script hashes, the hashes of every script file and fresh nonces for the placeholders
// __HOST_SCRIPT_NONCE__ / __HOST_STYLE_NONCE__ added to "script-src" / "style-src".
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "host/embedded/embedded_table.h"
#include "platform/web_content.h"

namespace obx::host {

// Serves `path` from the table of this build; `policy` is the configured content-security policy
// before hashes and nonces are added. Fallbacks are logged to standard error.
platform::WebResponse serveEmbedded(std::string_view path, std::string_view policy);

// serveEmbedded under `policy`, as the web view backends take it.
platform::WebContentProvider embeddedContent(std::string policy);

// The same for any table and policy; `log` receives the fallback record.
platform::WebResponse serveEmbedded(const EmbeddedTable& table, std::string_view path, std::string_view policy,
                                    const std::function<void(const std::string&)>& log);

// "text/html; charset=utf-8" and the like, by file extension; "application/octet-stream" otherwise.
std::string_view contentTypeFor(std::string_view path);

}  // namespace obx::host
