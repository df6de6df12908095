// Crash-safe file replacement: the new content goes to a temporary file in the same folder, is
// flushed to disk, renamed over the target, and the folder entry is flushed too. A reader (or a
// restart after a crash at any point) sees either the old content or the new, never a mix.
#pragma once

#include <filesystem>
#include <string_view>

namespace obx::platform {

// Throws std::system_error naming the failing step.
void writeFileAtomic(const std::filesystem::path& target, std::string_view content);

}  // namespace obx::platform
