// The updater's GET over the program's HTTP client (platform/net/http_client.h): HTTPS, plain HTTP
// only to the loopback address, up to five redirects; bodies in memory, at most `maxBytes`; only a
// 200 answer is a body, failures in the updater's own texts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/util/result.h"
#include "platform/asio.h"

namespace obx::host::updater {

namespace asio = platform::asio;

struct FetchProgress {
  // Called once the headers are in (with the length when the server gives one), then per chunk.
  std::function<void(std::optional<std::uint64_t> contentLength)> started;
  std::function<void(std::size_t chunkLength)> chunk;
};

asio::awaitable<Result<std::string>> fetch(std::string url, std::uint64_t maxBytes, FetchProgress progress = {});

}  // namespace obx::host::updater
