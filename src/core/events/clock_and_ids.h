// Time and random identifiers of the event subsystem. The clock can be replaced in tests so that
// retention and pruning run against a fixed time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace obx::core::events {

// Milliseconds since the Unix epoch (the test clock when one is set).
std::int64_t nowMs();

// Replaces the clock until called again with an empty function.
void setClockForTesting(std::function<std::int64_t()> clock);

// A random version-4 UUID in its 36-character lower-case text form.
std::string newUuidV4();

}  // namespace obx::core::events
