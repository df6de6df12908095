// Share links: the inline link, which carries the whole sealed share in its frame (so it must fit the
// 64 KiB frame), and the pieces of the hosted link that need no storage (its reference link and the
// share file the relay keeps). The hosted link's storage and relay steps are in service/hosted_share.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/codec/message_wire.h"
#include "core/sharing/share_box.h"

namespace obx::core::sharing {

inline constexpr const char* kInlineShareTooLargeCode = "inline_share_too_large";
inline constexpr const char* kInlineShareTooLargeText = "Content is too large for a link. Use the File tab instead.";
inline constexpr const char* kSharePassphraseRequiredCode = "share_passphrase_required";
inline constexpr const char* kSharePassphraseRequiredText = "Share passphrase is required.";
inline constexpr const char* kInlineShareSummary = "Encrypted quick share";

struct InlineShareLink {
  std::string deepLinkUrl;
  nlohmann::json shareFile;  // the share envelope record
  std::optional<std::string> fragmentKeyBase64Url;
};

// Seals the package (payload kind 3) for `delivery` (passphrase or fragment; a blank passphrase:
// "Share passphrase is required.") and frames it in an inline link; a frame over 64 KiB (or a payload
// over 65,535 bytes) fails with kInlineShareTooLargeCode, on which callers fall back to a hosted link
// or a file. Fragment delivery appends "#k=<key>".
InlineShareLink createInlineShareLink(const SharePackage& package, KeyDelivery delivery,
                                      const std::optional<std::string>& passphrase, std::string_view origin,
                                      const TemplateLookup& lookup, int64_t nowMs);

// The inline link of a sealed box with `preview` (the size rule above).
std::string inlineShareLinkFromBox(const Bytes& cbfBoxBytes, const codec::MessagePreview& preview,
                                   std::string_view origin);
// The size of that frame in bytes.
std::size_t inlineShareFrameSize(const Bytes& cbfBoxBytes, const codec::MessagePreview& preview);

// The reference link of a hosted share (`hosted_share_open_v1`), the origin's trailing slash removed.
std::string hostedShareOpenLink(std::string_view relayShareId, std::string_view category, std::string_view titleHint,
                                std::string_view origin);

}  // namespace obx::core::sharing
