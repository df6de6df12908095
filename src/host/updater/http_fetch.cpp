/*
 * Runs one GET through the shared HTTP client and turns its outcome into either the body or a
 * message for the updater's user. A client failure keeps its code and gets its text from
 * updaterText, while an answer other than 200 becomes a failure here.
 */
#include "host/updater/http_fetch.h"

#include "platform/net/http_client.h"

namespace obx::host::updater {

namespace {

// The updater's own texts for the client's failures.
std::string updaterText(const ErrorText& failure, std::string_view address) {
  const std::string& code = failure.code;
  // One code covers two refusals, so the start of the client's text tells them apart; rfind(x, 0)
  // == 0 is a prefix test.
  if (code == platform::kHttpAddressRefused) {
    if (failure.text.rfind("the address must use https", 0) == 0) {
      return "the update address must use https: " + std::string(address);
    }
    return "the update address is not valid: " + std::string(address);
  }
  if (code == platform::kHttpRedirectLoop) return "the update server redirected too often";
  if (code == platform::kHttpUnreachable) {
    const std::string prefix = "the server cannot be reached: ";
    if (failure.text.rfind(prefix, 0) == 0) return "the update server cannot be reached: " + failure.text.substr(prefix.size());
  }
  // Unreachable failures without the expected prefix also end here, with the client's wording
  // unchanged.
  return failure.text;
}

}  // namespace

asio::awaitable<Result<std::string>> fetch(std::string address, std::uint64_t maxBytes, FetchProgress progress) {
  platform::HttpRequest request;
  // Copied, not moved, because the failure path below still needs the address.
  request.url = address;
  request.maxBytes = maxBytes;
  request.userAgent = "obx-vault-updater";
  request.progress.started = std::move(progress.started);
  request.progress.chunk = std::move(progress.chunk);
  Result<platform::HttpResponse> answer = co_await platform::httpRequest(std::move(request));
  if (!answer) co_return fail(answer.errorCode(), updaterText(answer.failure(), address));
  const platform::HttpResponse& got = answer.value();
  if (got.status != 200) co_return fail("the update server answered " + std::to_string(got.status));
  co_return got.body;
}

}  // namespace obx::host::updater
