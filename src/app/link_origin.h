// The origin links are built on: the page passes its own (`origin`), else the build's share origin.
#pragma once

#include <string>

#include "app/command_args.h"
#include "core/codec/universal_link.h"
#include "core/util/error.h"
#include "host/config.h"

namespace obx::app {

inline std::string linkOriginArg(platform::Call& call) {
  const auto origin = take(call.args().optionalText("origin"));
  if (origin) {
    const auto url = core::codec::parseLinkUrl(*origin);
    const bool plainOrigin = url && (url->scheme == "https" || url->scheme == "http" || url->scheme == "obx") &&
                             url->host && !url->host->empty() && !url->query && !url->fragment &&
                             (url->path.empty() || url->path == "/");
    if (!plainOrigin) throw core::Error("invalid_arguments", "origin must be an origin such as https://vault.example.");
  }
  const std::string canonical = host::buildSettings().canonicalVaultOrigin;
  return core::codec::vaultOriginOrDefault(origin, std::nullopt, canonical);
}

}  // namespace obx::app
