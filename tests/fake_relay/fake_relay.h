// A share relay for tests, on loopback only, never shipped: the relay's routes with the state a test
// needs to see (shares with expiry, views and `maxViews`, vault-to-vault messages in a recipient's
// inbox, acknowledgements, statuses, deletion; blobs checked against their digest and size), the
// cloud sign-in (a challenge whose signature is checked against the given public key), the cloud sync
// and legacy relay routes (fake_cloud.h, fake_legacy.h) on the same loop, a clock the
// test sets, and faults on request: an injected status for the next requests of a route, a malformed
// message put straight into an inbox, a connection cut before the answer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace obx::testing {

class FakeCloud;
class FakeLegacy;

class FakeRelay {
 public:
  FakeRelay();
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  // "http://127.0.0.1:<port>"
  std::string baseUrl() const;
  void setNow(int64_t ms);
  int64_t now() const;

  // The next `count` requests whose path begins with `pathPrefix` get `status` with an error body.
  // `pathPrefix` may also be "<METHOD> <path>", which names one route exactly ("POST /v1/shares").
  void failNext(const std::string& pathPrefix, unsigned status, int count = 1);
  // The next request whose path begins with `pathPrefix` is read and its connection closed unanswered.
  void cutNext(const std::string& pathPrefix);
  // A message in `recipientKeyDid`'s inbox whose bytes are `bytes` as they are.
  std::string putRawMessage(const std::string& recipientKeyDid, const std::string& senderKeyDid,
                            const std::string& bytes);

  struct Share {
    std::string id;
    std::string kind;
    std::string ownerKeyDid;
    std::string bytes;
    int64_t expiresAt = 0;
    std::optional<int64_t> maxViews;
    int64_t viewCount = 0;
    std::optional<std::string> recipientKeyDid;
    std::optional<std::string> recipientAck;
    std::optional<int64_t> revokedAt;
    bool deleted = false;
  };
  std::optional<Share> share(const std::string& id) const;
  std::vector<Share> shares() const;
  std::size_t blobCount() const;
  // The cloud sync routes and their switches (fake_cloud.h).
  FakeCloud& cloud();
  // The legacy relay routes and what they hold (fake_legacy.h).
  FakeLegacy& legacy();
  // "<METHOD> <path>" of every request answered or cut, in order.
  std::vector<std::string> requests() const;

  // The feed relay: channels made by a session (one per feed), postings in the order they came,
  // listed by `sincePublishedAt` (strictly later) in pages of `feedPageSize` (or the `limit` asked
  // for) with an opaque cursor, fetched by posting id without a session.
  struct FeedPosting {
    std::string entryRelayId;
    std::string channelId;
    std::string entryId;
    std::string artifactKind;
    int64_t publishedAt = 0;
    std::string bytes;
  };
  std::vector<FeedPosting> feedPostings() const;
  std::optional<std::string> feedChannelOf(const std::string& feedId) const;
  // A posting put straight into a channel, as another publisher's build would leave it; its id.
  std::string putFeedPosting(const std::string& channelId, const std::string& entryId, const std::string& artifactKind,
                             int64_t publishedAt, const std::string& bytes);
  void setFeedPageSize(std::size_t size);
  // Fetching this posting answers `status` (an error) until the switch is cleared with 0.
  void failFeedPosting(const std::string& entryRelayId, unsigned status);

  // A hosted link share (kind "link") as a sender's upload leaves it; its id.
  std::string putLinkShare(const std::string& ownerKeyDid, const std::string& bytes);
  // A blob as an upload leaves it; its id. `replaceBlob` changes a stored blob's bytes.
  std::string putBlob(const std::string& bytes);
  void replaceBlob(const std::string& id, const std::string& bytes);

 private:
  struct State;
  void serve();
  std::unique_ptr<State> state_;
  std::thread thread_;
};

}  // namespace obx::testing
