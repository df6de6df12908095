// The opener's URL scope: a URL may be opened when, with its scheme's ASCII letters folded to lower
// case, it matches one of the allowed patterns and none of the denied ones ('*' matches any run of
// characters). A URL without a valid scheme, or holding white space or control characters, never
// matches. The refusal reads "Not allowed to open url <url>".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/util/result.h"

namespace obx::host {

Result<void> checkUrlScope(const std::vector<std::string>& allow, const std::vector<std::string>& deny,
                           std::string_view url);

}  // namespace obx::host
