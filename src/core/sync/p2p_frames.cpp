/*
 * Cuts a long text into marked frames and joins them again on the other side. The joiner keeps its
 * state between calls, so it needs the frames of one channel in order.
 */
#include "core/sync/p2p_frames.h"

#include <algorithm>
#include <utility>

namespace obx::core::sync {

std::vector<std::string> splitChannelText(const std::string& text, std::size_t frameBytes) {
  // Two bytes go to the mark and its sign, so 3 leaves one byte of text and the loop advances.
  // With 5, "abcdefg" becomes pieces "abc", "def" and "g".
  frameBytes = std::max<std::size_t>(frameBytes, 3);
  if (text.size() <= frameBytes && !text.empty() && text[0] != kChannelPieceMark) return {text};
  std::vector<std::string> pieces;
  std::size_t at = 0;
  while (at < text.size() || pieces.empty()) {
    const std::size_t hardEnd = std::min(text.size(), at + frameBytes - 2);
    // Moves back while the cut would fall on a UTF-8 continuation byte.
    std::size_t end = hardEnd;
    while (end < text.size() && end > at && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    if (end == at) end = hardEnd;  // no character boundary at all: not UTF-8, cut where the frame ends
    pieces.push_back(std::string{kChannelPieceMark, end < text.size() ? '+' : '.'} + text.substr(at, end - at));
    at = end;
  }
  return pieces;
}

std::optional<std::string> ChannelTextJoiner::take(const std::string& frame) {
  if (frame.empty() || frame[0] != kChannelPieceMark) return frame;
  const bool last = frame.size() >= 2 && frame[1] == '.';
  const std::size_t body = std::min<std::size_t>(2, frame.size());
  if (!tooLong_ && joining_.size() + (frame.size() - body) <= maxBytes_) {
    joining_.append(frame, body, std::string::npos);
  } else {
    // Stays set until the last frame, so the rest of an oversized text is not taken for a new one.
    tooLong_ = true;
    joining_.clear();
  }
  if (!last) return std::nullopt;
  const bool dropped = std::exchange(tooLong_, false);
  std::string whole = std::exchange(joining_, std::string());
  if (dropped) return std::nullopt;
  return whole;
}

}  // namespace obx::core::sync
