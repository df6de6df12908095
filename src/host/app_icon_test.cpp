/*
 * Checks the size of the drawn icon and three sample pixels, then that the application context
 * carries the same bytes.
 */
#include "host/app_icon.h"

#include <gtest/gtest.h>

#include <array>

#include "host/config.h"

namespace obx::host {
namespace {

TEST(AppIcon, ThirtyTwoSquareRgbaWithATileAndAKeyhole) {
  platform::Icon icon = defaultWindowIcon();
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  const auto pixel = [&icon](int x, int y) {
    // Read as unsigned, so that a full channel compares as 255 even where plain char is signed.
    const auto* p = reinterpret_cast<const unsigned char*>(&icon.rgba[(y * 32 + x) * 4]);
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  // The pixel's centre (0.5, 0.5) lies about 3.2 outside the corner arc, so its coverage clamps to
  // 0.
  EXPECT_EQ(pixel(0, 0)[3], 0) << "corners are transparent";
  EXPECT_EQ(pixel(4, 16), (std::array<int, 4>{0x0f, 0x5c, 0x6e, 255})) << "the tile";
  EXPECT_EQ(pixel(16, 13), (std::array<int, 4>{255, 255, 255, 255})) << "the keyhole";
  ASSERT_TRUE(buildContext(nullptr).defaultWindowIcon.has_value());
  EXPECT_EQ(buildContext(nullptr).defaultWindowIcon->rgba, icon.rgba);
}

}  // namespace
}  // namespace obx::host
