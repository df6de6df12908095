// The modem's exception for callers of its public functions: a code from the list below and a text.
// Module failures travel as `wasm_error` with the module's own text (the code keeps the name the page
// already knows from the web build of the modem).
#pragma once

#include <string>

#include "core/util/error.h"

namespace obx::core::nearby::modem {

namespace pxp_audio_code {
inline constexpr const char* kInvalidProfile = "invalid_profile";
inline constexpr const char* kInvalidPayload = "invalid_payload";
inline constexpr const char* kPayloadTooLarge = "payload_too_large";
inline constexpr const char* kModuleError = "wasm_error";
}  // namespace pxp_audio_code

class PxpAudioError : public obx::core::Error {
 public:
  PxpAudioError(std::string code, const std::string& message) : Error(std::move(code), message) {}
  static const char* name() { return "PxpAudioError"; }
};

}  // namespace obx::core::nearby::modem
