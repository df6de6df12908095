// The updater service ("plugin:updater|<command>"):
//   check {target?}            fetch the release manifest, compare its version with the build's;
//                              null when not newer, else {rid, currentVersion, version, date, body, rawJson}
//   download {rid, onEvent?}   fetch the package and verify its minisign signature against the
//                              configured public key; nothing unverified is kept
//   install {rid}              replace the program file with the verified package (atomic rename)
//   download_and_install {rid, onEvent?}
// Progress goes to window "main" as events named by `onEvent`, payloads {"event": "Started",
// "data": {"contentLength"}}, {"event": "Progress", "data": {"chunkLength"}}, {"event": "Finished"}.
// The manifest is {"version", "notes"?, "pub_date"?, "platforms": {"linux-x86_64": {"url", "signature"}}}
// or carries "url" and "signature" at its top level.
#pragma once

#include <memory>
#include <string>

#include "platform/host_service.h"

namespace obx::host::updater {

// The endpoint and public key come from the configuration's "updater" settings and the current version
// from its package information, when the application is built. `installPath` is the file an install
// replaces; empty means the running program.
std::unique_ptr<platform::HostService> makeUpdaterService(std::string installPath = {});

}  // namespace obx::host::updater
