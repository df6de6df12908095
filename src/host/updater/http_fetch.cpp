#include "host/updater/http_fetch.h"

#include "platform/http_client.h"

namespace obx::host::updater {

namespace {

constexpr int kMaxRedirects = 5;

// The client's address texts name the update server here.
std::string updateText(const std::string& text) {
  if (text.rfind("the address must use https: ", 0) == 0) return "the update address must use https: " + text.substr(28);
  if (text.rfind("not a valid address: ", 0) == 0) return "the update address is not valid: " + text.substr(21);
  if (text.rfind("the server cannot be reached: ", 0) == 0) return "the update server cannot be reached: " + text.substr(30);
  return text;
}

}  // namespace

asio::awaitable<Result<std::string>> fetch(std::string address, std::uint64_t maxBytes, FetchProgress progress) {
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    platform::HttpRequest request;
    request.url = address;
    request.maxResponseBytes = maxBytes;
    request.userAgent = "obx-vault-updater";
    request.started = progress.started;
    request.chunk = progress.chunk;
    Result<platform::HttpResponse> answer = co_await platform::httpRequest(std::move(request));
    if (!answer) co_return fail(updateText(answer.error()));
    const platform::HttpResponse& got = answer.value();
    if (got.status == 200) co_return got.body;
    if (got.status >= 300 && got.status < 400 && !got.location.empty()) {
      address = got.location;
      continue;
    }
    co_return fail("the update server answered " + std::to_string(got.status));
  }
  co_return fail("the update server redirected too often");
}

}  // namespace obx::host::updater
