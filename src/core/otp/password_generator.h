// Passwords for the editor's "Generate" action. Each character comes from one random byte by
// rejection sampling: the alphabet has 74 characters and 3 * 74 = 222, so bytes 0 to 221 map evenly
// (b modulo 74) and bytes 222 to 255 are drawn again; a plain modulo would favour the first 34.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace obx::core::otp {

inline constexpr std::string_view kPasswordAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%^&*-_=+";
inline constexpr int kDefaultPasswordLength = 20;
inline constexpr int kMinPasswordLength = 12;
inline constexpr int kMaxPasswordLength = 64;
inline constexpr const char* kInvalidPasswordLengthCode = "invalid_password_length";
inline constexpr const char* kInvalidPasswordLength = "Password length must be between 12 and 64.";

// Fills the span with random bytes (the engine's CSPRNG in the program, a script in tests).
using RandomFill = std::function<void(std::span<std::uint8_t>)>;

// Throws core::Error (code kInvalidPasswordLengthCode) for a length outside 12 to 64.
std::string generateFieldPassword(int length = kDefaultPasswordLength);
std::string generateFieldPassword(int length, const RandomFill& random);

}  // namespace obx::core::otp
