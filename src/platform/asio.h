// The one way into Boost.Asio for this program. Boost 1.74's Asio uses std::exchange without
// including <utility> under g++ 12, so every user includes Asio through this header.
#pragma once

#include <utility>

#include <boost/asio.hpp>

namespace obx::platform {
namespace asio = boost::asio;
}  // namespace obx::platform
