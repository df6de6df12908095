/*
 * Fills a buffer from the kernel's random source, continuing after short reads until it is full,
 * and throws when a call fails or returns nothing.
 */
#include "core/keys/secure_random.h"

#include <sys/random.h>

#include "core/util/error.h"

namespace obx::core::keys {

// TEMPORARY until the crypto provider lands.
void fillSecureRandom(std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t got = getrandom(out + done, size - done, 0);
    if (got <= 0) throw Error("Secure random generator failed.");
    done += static_cast<std::size_t>(got);
  }
}

}  // namespace obx::core::keys
