/*
 * Joins two channel ends in memory, so that sync code can run without a network. Sending,
 * receiving and closing meet in tasks handed to `post`, which means that handlers run from that
 * scheduler and not inside the caller's `send` or `close`.
 */
#include "core/sync/p2p_channel.h"

#include "core/util/error.h"

namespace obx::core::sync {

namespace {

class InMemoryChannel : public DataChannel, public std::enable_shared_from_this<InMemoryChannel> {
 public:
  explicit InMemoryChannel(CloudScheduler post) : post_(std::move(post)) {}

  std::string label() const override { return kReplicaSyncChannelLabel; }
  bool isOpen() const override { return open_; }

  void send(const std::string& text) override {
    if (!open_) throw Error("p2p_channel_closed", kDataChannelNotOpen);
    // Held weakly, so a queued frame does not keep the receiving end alive; if that end is gone or
    // closed when the task runs, the frame is dropped.
    std::weak_ptr<InMemoryChannel> peer = peer_;
    post_(0, [peer, text] {
      auto other = peer.lock();
      if (other && other->open_ && other->onText) other->onText(text);
    });
  }

  void sendBinary(const Bytes& bytes) override {
    if (!open_) throw Error("p2p_channel_closed", kDataChannelNotOpen);
    std::weak_ptr<InMemoryChannel> peer = peer_;
    post_(0, [peer, bytes] {
      auto other = peer.lock();
      if (other && other->open_ && other->onBinary) other->onBinary(bytes);
    });
  }

  void close() override {
    if (!open_) return;
    // Refuses further sends at once, while the other end stays open until the posted task runs and
    // can still take frames queued earlier.
    open_ = false;
    std::weak_ptr<InMemoryChannel> self = weak_from_this();
    std::weak_ptr<InMemoryChannel> peer = peer_;
    post_(0, [self, peer] {
      for (const auto& weak : {self, peer}) {
        auto channel = weak.lock();
        if (!channel) continue;
        channel->open_ = false;
        // Both ends may call `close` before either task runs; the flag keeps `onClose` to one call
        // per end.
        if (!channel->closeTold_) {
          channel->closeTold_ = true;
          if (channel->onClose) channel->onClose();
        }
      }
    });
  }

  // Weak on both sides, since two owning pointers would keep the pair alive for good.
  std::weak_ptr<InMemoryChannel> peer_;

 private:
  CloudScheduler post_;
  bool open_ = true;
  bool closeTold_ = false;
};

}  // namespace

std::pair<std::shared_ptr<DataChannel>, std::shared_ptr<DataChannel>> makeInMemoryChannelPair(CloudScheduler post) {
  auto a = std::make_shared<InMemoryChannel>(post);
  auto b = std::make_shared<InMemoryChannel>(post);
  a->peer_ = b;
  b->peer_ = a;
  return {a, b};
}

}  // namespace obx::core::sync
