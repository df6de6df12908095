/*
 * Fetches the catalogue and single bundles as coroutines over one HTTP client. Both requests start
 * from uncachedGet and then get their own size cap and timeout. Ordinary failures come back as
 * values, an empty optional or a refusal code, so the caller branches on the result.
 */
#include "app/micro_app_catalogue.h"

namespace obx::app {

namespace {

namespace microapps = core::microapps;

constexpr auto kCatalogueTimeout = std::chrono::seconds(20);
constexpr auto kBundleTimeout = std::chrono::seconds(60);

platform::HttpRequest uncachedGet(const MicroAppCatalogueSettings& settings, std::string url) {
  platform::HttpRequest request;
  request.url = std::move(url);
  request.headers = {{"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}};
  request.testRoutes = settings.testRoutes;
  return request;
}

}  // namespace

// The settings are taken by value so that they live in the coroutine and are still there for the
// host check after the wait.
platform::asio::awaitable<MicroAppCatalog> fetchMicroAppCatalog(MicroAppCatalogueSettings settings, std::string url) {
  if (url.empty()) co_return std::nullopt;
  platform::HttpRequest request = uncachedGet(settings, std::move(url));
  request.headers.emplace_back("Accept", "application/json");
  request.maxBytes = microapps::kMaxCatalogBytes;
  request.timeout = kCatalogueTimeout;
  Result<platform::HttpResponse> answer = co_await platform::httpRequest(std::move(request));
  if (!answer) co_return std::nullopt;
  // The status is passed on unchecked, so judging it is left to readMicroAppCatalog.
  co_return microapps::readMicroAppCatalog(answer.value().status, answer.value().body, settings.hosts);
}

platform::asio::awaitable<DownloadedBundle> downloadCatalogBundle(MicroAppCatalogueSettings settings,
                                                                  microapps::MicroAppCatalogEntry entry) {
  const microapps::BundleHosts hosts = settings.hosts;
  if (!microapps::isAllowedMicroAppBundleUrl(entry.bundleUrl, hosts))
    co_return std::string(microapps::kBundleFetchFailed);
  const microapps::BundleLimits limits;
  platform::HttpRequest request = uncachedGet(settings, entry.bundleUrl);
  request.maxBytes = limits.maxArchiveBytes;
  request.timeout = kBundleTimeout;
  // The callback owns a copy of the hosts, since the request is moved away and consults it while
  // the download runs.
  request.admitRedirect = [hosts](std::string_view next) { return microapps::isAllowedMicroAppBundleUrl(next, hosts); };
  Result<platform::HttpResponse> answer = co_await platform::httpRequest(std::move(request));
  if (!answer || !answer.value().ok()) co_return std::string(microapps::kBundleFetchFailed);
  const platform::HttpResponse& response = answer.value();
  const Bytes bytes(response.body.begin(), response.body.end());
  if (auto refused = microapps::checkDownloadedBundle(entry, response.finalUrl, bytes, hosts))
    co_return std::move(*refused);
  // The same limits that capped the download also govern unpacking; an unreadable manifest becomes
  // a refusal code here.
  try {
    co_return microapps::unzipMicroAppBundle(bytes, limits);
  } catch (const microapps::SdkManifestParseError&) {
    co_return std::string(microapps::kManifestParse);
  }
}

}  // namespace obx::app
