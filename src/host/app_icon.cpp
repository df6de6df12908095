#include "host/app_icon.h"

#include <algorithm>
#include <cmath>

namespace obx::host {

namespace {

constexpr std::uint32_t kSize = 32;

// Coverage (0..1) of the pixel centred at (x, y) by a rounded square of the given inset and radius.
double roundedSquare(double x, double y, double inset, double radius) {
  const double low = inset + radius;
  const double high = kSize - inset - radius;
  const double dx = std::max({low - x, 0.0, x - high});
  const double dy = std::max({low - y, 0.0, y - high});
  const double distance = std::sqrt(dx * dx + dy * dy) - radius;
  return std::clamp(0.5 - distance, 0.0, 1.0);
}

double disc(double x, double y, double cx, double cy, double r) {
  const double distance = std::hypot(x - cx, y - cy) - r;
  return std::clamp(0.5 - distance, 0.0, 1.0);
}

double box(double x, double y, double left, double top, double right, double bottom) {
  const double inside = std::min({x - left, right - x, y - top, bottom - y});
  return std::clamp(0.5 + inside, 0.0, 1.0);
}

}  // namespace

platform::Icon defaultWindowIcon() {
  platform::Icon icon{kSize, kSize, std::string(kSize * kSize * 4, '\0')};
  for (std::uint32_t row = 0; row < kSize; ++row) {
    for (std::uint32_t column = 0; column < kSize; ++column) {
      const double x = column + 0.5;
      const double y = row + 0.5;
      const double tile = roundedSquare(x, y, 1.0, 6.0);
      // A keyhole: a round head over a tapering slot, cut out of the tile in white.
      const double keyhole = std::max(disc(x, y, 16.0, 13.0, 4.5), box(x, y, 14.0, 14.0, 18.0, 25.0));
      const double white = keyhole * tile;
      // Deep teal tile, white keyhole.
      const double r = 0x0f * (1 - white) + 0xff * white;
      const double g = 0x5c * (1 - white) + 0xff * white;
      const double b = 0x6e * (1 - white) + 0xff * white;
      char* pixel = &icon.rgba[(row * kSize + column) * 4];
      pixel[0] = static_cast<char>(static_cast<unsigned char>(std::lround(r)));
      pixel[1] = static_cast<char>(static_cast<unsigned char>(std::lround(g)));
      pixel[2] = static_cast<char>(static_cast<unsigned char>(std::lround(b)));
      pixel[3] = static_cast<char>(static_cast<unsigned char>(std::lround(255 * tile)));
    }
  }
  return icon;
}

}  // namespace obx::host
