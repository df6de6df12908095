// The cloud sync routes of the fake relay (loopback only, never shipped): registration, the sync status,
// an ordered outbox of signed batches (each verified against the registered key before it is kept),
// attachment metas with frames behind loopback storage addresses (at most 1,048,631 bytes a frame),
// listed deletions and tombstones, and the change-notice socket, which sends "sync_changed" to the
// vault's other devices after each push. Switches let a test break what the client relies on.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>

namespace obx::testing {

struct FakeCloudReply {
  unsigned status = 200;
  std::string body;
  std::string type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
};

class FakeCloud {
 public:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  // The Key DID a request's session headers (or query) sign in as, if any.
  using SessionCheck = std::function<std::optional<std::string>(const std::string& keyDid, const std::string& token)>;

  FakeCloud(std::function<std::string()> baseUrl, std::function<int64_t()> clock, SessionCheck session);
  ~FakeCloud();

  // The answer of a cloud route, or nothing when the request is not one.
  std::optional<FakeCloudReply> handle(const Request& request);
  // Takes over a connection whose request asks for the notice socket (true when it was one).
  bool takeSocket(boost::asio::ip::tcp::socket& socket, const Request& request);

  // --- what a test looks at -----------------------------------------------------------------------
  struct OutboxEntry {
    int64_t seq = 0;
    std::string keyDid;
    std::string originDeviceId;
    std::string bytes;
    bool fullSnapshot = false;
    int64_t itemCount = 0;
  };
  std::vector<OutboxEntry> outbox() const;
  std::vector<std::string> pullQueries() const;  // the query text of every batch pull, in order
  std::size_t openSockets() const;
  std::size_t storedFrames() const;

  // --- switches -----------------------------------------------------------------------------------
  // Every pulled batch answers with this X-Outbox-Seq instead of its own.
  void overrideOutboxSeq(std::optional<std::string> value);
  // The next pulled batch has one byte of its signature flipped.
  void corruptNextPulledBatch();
  // While muted, pushes send no change notices.
  void muteNotices(bool muted);
  // An attachment deletion listed as if a device had posted a tombstone.
  void listDeletion(const std::string& keyDid, const std::string& attachmentId, int64_t deletedAt);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace obx::testing
