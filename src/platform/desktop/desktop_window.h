// A window of the desktop backend, shared by the backend and its native frame (GtkShell).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "platform/desktop/desktop_backend.h"

namespace obx::platform {

struct DesktopBackend::Window {
  DesktopBackend* backend = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;  // vertical: the menu bar (once installed), then the web view
  WebKitWebView* view = nullptr;
  bool selfCheckStarted = false;
};

}  // namespace obx::platform
