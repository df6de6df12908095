// A small HTTP/1.1 GET client for the updater: HTTPS with the system's certificate store and host
// name checks, plain HTTP only to the loopback address (127.0.0.1, localhost); follows up to five
// redirects under the same rules. Bodies are held in memory, at most `maxBytes`.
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
