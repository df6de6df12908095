// The program's default window icon: 32 x 32 pixels of 8-bit RGBA, drawn from a few shapes so the
// build carries it without an image file. It is the main window's icon and the tray's image.
#pragma once

#include "platform/application.h"

namespace obx::host {

platform::Icon defaultWindowIcon();

}  // namespace obx::host
