// The native save-file dialog as the host's commands see it. A dialog proposes a file name and, when
// a filter is given, offers only that filter's extensions (without leading dots); it answers the
// chosen path, nullopt when the user cancels, or an error text when no dialog can be shown.
//
// SaveDialogSlot is managed state holding the dialog in use. Its default answers every request with
// kNoSaveDialog (browser mode has no native dialog); a desktop backend installs its own dialog, and
// tests install one they answer themselves.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/util/result.h"

namespace obx::platform {

inline constexpr const char* kNoSaveDialog = "No save dialog is available: the program runs without a desktop window.";

struct SaveFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct SaveDialogRequest {
  std::string defaultName;
  std::optional<SaveFilter> filter;  // none: every file type
};

class SaveDialog {
 public:
  virtual ~SaveDialog() = default;
  // Blocks until the dialog closes.
  virtual Result<std::optional<std::string>> choose(const SaveDialogRequest& request) = 0;
};

class SaveDialogSlot {
 public:
  SaveDialogSlot();
  void install(std::shared_ptr<SaveDialog> dialog);
  std::shared_ptr<SaveDialog> current() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<SaveDialog> dialog_;
};

}  // namespace obx::platform
