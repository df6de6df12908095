// The signed micro-app catalogue over the program's HTTP client: listing it (always fetched anew,
// every failure "offline"), downloading a catalogue app's bundle (the allow-list before the request,
// at every redirect and at the final address; cut off at the bundle limit; whole-file integrity) and
// unzipping it for staging. The engine keeps one set of settings: the build's catalogue address and
// bundle hosts, and, in tests only, stand-in servers for those hosts on this machine.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/microapps/bundle_url.h"
#include "core/microapps/catalogue.h"
#include "core/microapps/micro_app_bundle.h"
#include "platform/asio.h"
#include "platform/net/http_client.h"

namespace obx::app {

struct MicroAppCatalogueSettings {
  std::string catalogUrl = core::microapps::configuredCatalogUrl();
  core::microapps::BundleHosts hosts = core::microapps::configuredBundleHosts();
  std::optional<platform::HttpTestRoutes> testRoutes;
};

using MicroAppCatalog = std::optional<std::vector<core::microapps::MicroAppCatalogEntry>>;

// Nothing means "offline" (an empty address among its causes).
platform::asio::awaitable<MicroAppCatalog> fetchMicroAppCatalog(MicroAppCatalogueSettings settings, std::string url);

// The bundle's files, or the code of its refusal: bundle_fetch_failed, bundle_integrity_mismatch or
// manifest_parse.
using DownloadedBundle = std::variant<core::microapps::MicroAppFiles, std::string>;
platform::asio::awaitable<DownloadedBundle> downloadCatalogBundle(MicroAppCatalogueSettings settings,
                                                                  core::microapps::MicroAppCatalogEntry entry);

}  // namespace obx::app
