// Login addresses compared for duplicate warnings: the host name (lower case, a leading "www." label
// dropped) and the path (a lone "/" dropped, one trailing "/" removed from a longer path). Scheme, port,
// user, query and fragment do not count. Text without "://" is read as an https address; text that is
// no address is compared as itself in lower case. Host and path follow the WHATWG URL reading that
// browsers use, for the addresses people save: ASCII hosts, dot segments, back slashes, percent-encoding
// of the path (non-ASCII hosts are compared as written, lower-cased, not converted to punycode).
// Depends on nothing but util, so the fuzzer builds it alone.
#pragma once

#include <string>
#include <string_view>

namespace obx::core::assets {

std::string normalizeLoginUrl(std::string_view text);

}  // namespace obx::core::assets
