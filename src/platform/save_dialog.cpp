/*
 * Keeps the current save dialog behind a mutex, with a refusing one in place until another is
 * installed.
 */
#include "platform/save_dialog.h"

namespace obx::platform {

namespace {

class NoSaveDialog : public SaveDialog {
 public:
  Result<std::optional<std::string>> choose(const SaveDialogRequest&) override { return fail(kNoSaveDialog); }
};

}  // namespace

SaveDialogSlot::SaveDialogSlot() : dialog_(std::make_shared<NoSaveDialog>()) {}

void SaveDialogSlot::install(std::shared_ptr<SaveDialog> dialog) {
  std::lock_guard lock(mutex_);
  // Null brings the refusing dialog back, so current() does not return null.
  dialog_ = dialog ? std::move(dialog) : std::make_shared<NoSaveDialog>();
}

std::shared_ptr<SaveDialog> SaveDialogSlot::current() const {
  std::lock_guard lock(mutex_);
  return dialog_;
}

}  // namespace obx::platform
