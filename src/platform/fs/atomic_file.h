// Crash-safe file replacement: the new content goes to a temporary file in the same folder, is
// flushed to disk, renamed over the target, and the folder entry is flushed too. A reader (or a
// restart after a crash at any point) sees either the old content or the new, never a mix.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace obx::platform {

// Throws std::system_error naming the failing step. The file is owner-only (0600).
void writeFileAtomic(const std::filesystem::path& target, std::string_view content);

// Creates `folder` and its missing parents owner-only (0700); folders that exist keep their mode.
// Sets `error` (like std::filesystem::create_directories) when one cannot be made.
void createPrivateDirectories(const std::filesystem::path& folder, std::error_code& error);

}  // namespace obx::platform
