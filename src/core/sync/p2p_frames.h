// Texts longer than one message of a data channel. SCTP as webrtcbin runs it takes messages of at most
// 64 KiB, while a sealed batch runs to megabytes: such a text goes as consecutive text frames that
// begin with the unit separator U+001F, which no JSON text begins with, "\x1f+" for each frame but the
// last and "\x1f." for the last, pieces ending on whole UTF-8 characters where the text has them. A
// text of at most one frame that does not begin with the mark goes as it is, so short messages stay
// plain JSON for any other WebRTC peer; an empty text goes as "\x1f.".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace obx::core::sync {

inline constexpr char kChannelPieceMark = '\x1f';

// The frames of `text`, each at most `frameBytes` (at least 3).
std::vector<std::string> splitChannelText(const std::string& text, std::size_t frameBytes);

// Joins the frames of one channel, in order of arrival.
class ChannelTextJoiner {
 public:
  explicit ChannelTextJoiner(std::size_t maxBytes) : maxBytes_(maxBytes) {}
  // The whole text once its last frame arrived (a plain frame is whole at once); a text longer than
  // the limit is dropped whole.
  std::optional<std::string> take(const std::string& frame);

 private:
  std::size_t maxBytes_;
  std::string joining_;
  bool tooLong_ = false;
};

}  // namespace obx::core::sync
