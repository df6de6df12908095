/*
 * Runs an HTTP server on a loopback port and keeps sign-ins, shares, blobs and feeds in memory.
 * One thread serves one connection at a time: it logs the request, gives the notice socket and
 * then injected faults the first say, and otherwise asks State::handle, which tries the auth and
 * share routes, then the legacy, feed and cloud ones. One mutex guards State between that thread
 * and the test's calls, and it is released before the answer is written. Time stands still until
 * setNow moves it, and expiry is judged against it when a request comes in.
 */
#include "fake_relay.h"

#include "fake_cloud.h"
#include "fake_legacy.h"

#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "core/crypto/crypto.h"
#include "core/crypto/keys.h"
#include "core/util/encoding.h"

namespace obx::testing {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Json = nlohmann::json;
namespace crypto = core::crypto;

namespace {

constexpr int64_t kDayMs = 86'400'000;
constexpr int64_t kMaxBytes = 1'000'000;

std::string randomId() { return util::hexEncode(crypto::randomBytes(12)); }

struct Reply {
  unsigned status = 200;
  std::string body;
  std::string type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
};

Reply json(unsigned status, const Json& body) { return {status, body.dump(), "application/json"}; }
Reply error(unsigned status, const std::string& text) { return json(status, Json{{"error", text}}); }

// Takes the first pair whose name matches and returns its value as sent, without percent-decoding.
// An absent name and an empty value both give an empty string. For limit=2&cursor=p4 and the name
// cursor, the first pair ends at 7, the next starts at 8 and yields p4.
std::string queryParam(const std::string& query, const std::string& name) {
  std::size_t at = 0;
  while (at <= query.size()) {
    const std::size_t end = std::min(query.find('&', at), query.size());
    const std::string pair = query.substr(at, end - at);
    const std::size_t eq = pair.find('=');
    if (eq != std::string::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
    at = end + 1;
  }
  return {};
}

}  // namespace

struct FakeRelay::State {
  mutable std::mutex mutex;
  net::io_context io;
  // Built from io, so it must stay declared after it.
  tcp::acceptor acceptor{io};
  unsigned short port = 0;
  bool stopping = false;
  // Milliseconds, and fixed: tests get the same expiry times on every run unless they call setNow.
  int64_t now = 1'700'000'000'000;
  std::map<std::string, Share> shares;
  std::map<std::string, std::pair<std::string, int64_t>> blobs;  // id -> bytes, expiry
  std::map<std::string, std::string> nonces;                     // keyDid -> nonce
  std::map<std::string, std::string> tokens;                     // token -> keyDid
  // prefix matches in two ways: as the start of the request target, query included, or as a whole
  // "METHOD /path" without the query. count is how many more requests it will hit; a spent entry
  // stays in the list at 0.
  struct Fault {
    std::string prefix;
    unsigned status = 0;  // 0: cut the connection
    int count = 0;
  };
  std::vector<Fault> faults;
  std::vector<std::string> log;
  std::map<std::string, std::pair<std::string, std::string>> feedChannels;  // channel id -> feed id, owner
  std::vector<FeedPosting> feedPostings;
  std::size_t feedPageSize = 50;
  std::map<std::string, unsigned> failingPostings;
  std::unique_ptr<FakeCloud> cloud;  // the cloud sync routes, under this state's lock
  std::unique_ptr<FakeLegacy> legacy;  // the legacy relay routes, under this state's lock

  // The token must be known and must have been issued to the very DID the request names. A token
  // has no expiry here, and signing in again leaves earlier ones valid.
  std::optional<std::string> sessionDid(const http::request<http::string_body>& request) {
    const std::string did(request["X-Vault-Key-Did"]);
    const std::string token(request["X-Session-Token"]);
    const auto it = tokens.find(token);
    if (did.empty() || it == tokens.end() || it->second != did) return std::nullopt;
    return did;
  }

  Reply handleFeeds(const http::request<http::string_body>& request, const std::string& method,
                    const std::string& path, const std::string& query, const Json& body) {
    if (method == "POST" && path == "/v1/feeds/channels") {
      const auto did = sessionDid(request);
      if (!did) return error(401, "Unauthorized");
      if (!body.is_object() || !body["feedId"].is_string()) return error(400, "feedId required");
      // One channel per feed: asking again for the same feedId returns the existing id with 200,
      // whoever asks, and only a new channel answers 201.
      for (const auto& [id, channel] : feedChannels)
        if (channel.first == body["feedId"]) return json(200, {{"feedRelayChannelId", id}});
      // Channel ids are UUIDs: acknowledgements carry them as 16 bytes.
      std::string id = util::hexEncode(crypto::randomBytes(16));
      // Digits 12 and 16 are dropped for the fixed 4 and 8 that mark a version 4 UUID and its
      // variant. 00112233445566778899aabbccddeeff becomes 00112233-4455-4677-8899-aabbccddeeff.
      id = id.substr(0, 8) + "-" + id.substr(8, 4) + "-4" + id.substr(13, 3) + "-8" + id.substr(17, 3) + "-" + id.substr(20, 12);
      feedChannels[id] = {body["feedId"].get<std::string>(), *did};
      return json(201, {{"feedRelayChannelId", id}});
    }
    const std::string channelsPrefix = "/v1/feeds/channels/";
    // The length test requires at least one character of channel id between the prefix and the 8
    // characters of /entries.
    if (path.rfind(channelsPrefix, 0) == 0 && path.size() > channelsPrefix.size() + 8 &&
        path.compare(path.size() - 8, 8, "/entries") == 0) {
      const std::string channelId = path.substr(channelsPrefix.size(), path.size() - channelsPrefix.size() - 8);
      const auto channel = feedChannels.find(channelId);
      if (channel == feedChannels.end()) return error(404, "Channel not found.");
      if (method == "POST") {
        const auto did = sessionDid(request);
        if (!did || *did != channel->second.second) return error(401, "Unauthorized");
        if (!body.is_object() || !body["entryId"].is_string() || !body["artifactKind"].is_string() ||
            !body["publishedAt"].is_number_integer() || !body["ciphertextBase64"].is_string())
          return error(400, "Invalid posting");
        FeedPosting posting;
        // The relay's own id is what the entry route looks up. Posting the same entryId twice
        // therefore gives two separate postings.
        posting.entryRelayId = randomId();
        posting.channelId = channelId;
        posting.entryId = body["entryId"];
        posting.artifactKind = body["artifactKind"];
        posting.publishedAt = body["publishedAt"];
        try {
          const Bytes bytes = util::base64Decode(body["ciphertextBase64"].get<std::string>());
          posting.bytes.assign(bytes.begin(), bytes.end());
        } catch (const std::exception&) {
          return error(400, "Invalid posting encoding");
        }
        feedPostings.push_back(std::move(posting));
        return json(201, Json::object());
      }
      if (method == "GET") {
        const std::string since = queryParam(query, "sincePublishedAt");
        const std::string limitText = queryParam(query, "limit");
        const std::string cursor = queryParam(query, "cursor");
        const int64_t sinceAt = since.empty() ? 0 : std::stoll(since);
        const std::size_t limit = limitText.empty() ? feedPageSize : std::stoul(limitText);
        // Only postings strictly later than sincePublishedAt count, so a client can pass the
        // newest time it has seen without getting that posting again. They keep arrival order and
        // are not sorted by publishedAt. The pointers hold because nothing is added to
        // feedPostings while the lock is held.
        std::vector<const FeedPosting*> listed;
        for (const auto& p : feedPostings)
          if (p.channelId == channelId && p.publishedAt > sinceAt) listed.push_back(&p);
        // The cursor is p and an offset into the filtered list, so the client has to repeat the
        // same sincePublishedAt with it. With five postings and a limit of 2, the pages start at
        // 0, 2 and 4 with cursors p2 and p4 in between; the last has none, since 4 + 2 is not
        // below 5. Later postings are appended, so earlier offsets stay right.
        const std::size_t start = cursor.empty() ? 0 : std::stoul(cursor.substr(1));
        Json items = Json::array();
        for (std::size_t i = start; i < listed.size() && i < start + limit; ++i)
          items.push_back({{"entryRelayId", listed[i]->entryRelayId},
                           {"entryId", listed[i]->entryId},
                           {"artifactKind", listed[i]->artifactKind},
                           {"publishedAt", listed[i]->publishedAt}});
        Json page{{"items", items}};
        if (start + limit < listed.size()) page["nextCursor"] = "p" + std::to_string(start + limit);
        return json(200, page);
      }
    }
    const std::string entriesPrefix = "/v1/feeds/entries/";
    if (method == "GET" && path.rfind(entriesPrefix, 0) == 0) {
      const std::string id = path.substr(entriesPrefix.size());
      // Looked up before the postings, so a set failure also answers for an id that was never
      // posted.
      if (const auto failing = failingPostings.find(id); failing != failingPostings.end())
        return error(failing->second, "Posting unavailable.");
      for (const auto& p : feedPostings)
        if (p.entryRelayId == id) return {200, p.bytes, "application/octet-stream"};
      return error(404, "Posting not found.");
    }
    return error(404, "Not found");
  }

  Reply handle(const http::request<http::string_body>& request) {
    const std::string target(request.target());
    const std::size_t q = target.find('?');
    const std::string path = target.substr(0, q);
    const std::string query = q == std::string::npos ? "" : target.substr(q + 1);
    const std::string method(request.method_string());
    // Blob uploads are not JSON, so parsing must not throw; such a body becomes a discarded value
    // that fails is_object. Being non-const, body gains a null when a missing key is read, and the
    // type checks in this method then refuse it.
    Json body = Json::parse(request.body(), nullptr, false);

    if (method == "POST" && path == "/api/auth/challenge") {
      if (!body.is_object() || !body["keyDid"].is_string()) return error(400, "keyDid required");
      const std::string nonce = randomId();
      // A new challenge replaces the DID's earlier one, so only the latest nonce can be signed.
      nonces[body["keyDid"].get<std::string>()] = nonce;
      return json(200, {{"nonce", nonce}});
    }
    if (method == "POST" && path == "/api/auth/verify") {
      if (!body.is_object() || !body["keyDid"].is_string() || !body["signature"].is_string() ||
          !body["keyDidSignPublicKeyJwkJson"].is_string()) {
        return error(400, "Invalid verification request");
      }
      const std::string did = body["keyDid"];
      const auto nonce = nonces.find(did);
      if (nonce == nonces.end()) return error(401, "No challenge");
      try {
        const auto key = crypto::PublicKey::fromJwk(Json::parse(body["keyDidSignPublicKeyJwkJson"].get<std::string>()));
        const Bytes signature = util::base64Decode(body["signature"].get<std::string>());
        // The signature covers the nonce's 24 hex characters as text, not the 12 bytes they stand
        // for.
        const std::string& text = nonce->second;
        if (!crypto::ecdsaP256Verify(key, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                                     signature)) {
          return error(401, "Signature verification failed");
        }
      } catch (const std::exception&) {
        return error(401, "Signature verification failed");
      }
      // Erased only after a good signature: a nonce signs in once, but a failed attempt can be
      // repeated with the same one. The reference text points into this entry and must not be used
      // past here.
      nonces.erase(nonce);
      const std::string token = randomId();
      tokens[token] = did;
      return json(200, {{"sessionToken", token}});
    }

    if (path == "/v1/shares/blobs" && method == "POST") {
      const auto did = sessionDid(request);
      if (!did) return error(401, "Unauthorized");
      const std::string& bytes = request.body();
      const std::string digest = util::hexEncode(
          crypto::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
      if (queryParam(query, "contentSha256") != digest) return error(400, "Blob digest mismatch");
      if (queryParam(query, "byteSize") != std::to_string(bytes.size())) return error(400, "Blob size mismatch");
      const std::string id = randomId();
      // Thirty days are 2,592,000,000 ms, so at the starting clock a blob expires at
      // 1,702,592,000,000. It stays in the map after that and merely stops being served.
      blobs[id] = {bytes, now + 30 * kDayMs};
      return json(200, {{"blobRelayId", id}, {"expiresAt", now + 30 * kDayMs}});
    }
    // Has to come before the general /v1/shares/ branch, which would read blobs as a share id. The
    // prefix is 17 characters long, hence the substr below.
    if (path.rfind("/v1/shares/blobs/", 0) == 0) {
      const std::string id = path.substr(17);
      const auto it = blobs.find(id);
      if (method == "GET") {
        if (it == blobs.end() || it->second.second <= now) return error(404, "Blob not found");
        return {200, it->second.first, "application/octet-stream"};
      }
      if (method == "DELETE") {
        if (!sessionDid(request)) return error(401, "Unauthorized");
        // Deleting an unknown or already deleted blob succeeds as well, so a client can repeat the
        // call.
        if (it != blobs.end()) blobs.erase(it);
        return json(200, Json::object());
      }
    }
    if (path == "/v1/shares/limits" && method == "GET") {
      if (!sessionDid(request)) return error(401, "Unauthorized");
      return json(200, {{"ttlMaxDays", 30}, {"maxBytes", kMaxBytes}});
    }
    if (path == "/v1/shares" && method == "POST") {
      const auto did = sessionDid(request);
      if (!did) return error(401, "Unauthorized");
      if (!body.is_object() || !body["ciphertextBase64"].is_string() || !body["expiresAt"].is_number_integer()) {
        return error(400, "Invalid share");
      }
      Share share;
      share.id = randomId();
      share.kind = body.value("kind", "");
      share.ownerKeyDid = *did;
      const std::string text = body["ciphertextBase64"];
      // The limit counts the base64 text and is checked before any decoding; 1,000,000 characters
      // carry at most 750,000 bytes.
      if (text.size() > static_cast<std::size_t>(kMaxBytes)) return error(413, "Share too large");
      try {
        const Bytes bytes = util::base64Decode(text);
        share.bytes.assign(bytes.begin(), bytes.end());
      } catch (const std::exception&) {
        return error(400, "Invalid share encoding");
      }
      share.expiresAt = body["expiresAt"];
      if (share.kind == "link") {
        // A maxViews that is missing or not an integer is passed over without an error.
        if (body.contains("maxViews") && body["maxViews"].is_number_integer()) share.maxViews = body["maxViews"];
      } else if (share.kind == "v2v") {
        if (!body["recipientKeyDid"].is_string()) return error(400, "recipientKeyDid required");
        share.recipientKeyDid = body["recipientKeyDid"];
      } else {
        return error(400, "Unknown share kind");
      }
      shares[share.id] = share;
      return json(200, {{"shareId", share.id}, {"expiresAt", share.expiresAt}});
    }
    if (path == "/v1/shares/inbox" && method == "GET") {
      const auto did = sessionDid(request);
      if (!did) return error(401, "Unauthorized");
      Json list = Json::array();
      for (const auto& [id, share] : shares) {
        // A message leaves the inbox once it is acknowledged, revoked or expired. One whose
        // expiresAt equals now is already expired, the same boundary as in the GET below.
        if (share.recipientKeyDid == did && !share.recipientAck && !share.deleted && !share.revokedAt &&
            share.expiresAt > now) {
          list.push_back({{"id", id}, {"senderKeyDid", share.ownerKeyDid}, {"expiresAt", share.expiresAt}});
        }
      }
      return json(200, {{"shares", list}});
    }
    if (path.rfind("/v1/shares/", 0) == 0) {
      std::string rest = path.substr(11);
      std::string action;
      if (const std::size_t slash = rest.find('/'); slash != std::string::npos) {
        action = rest.substr(slash + 1);
        rest = rest.substr(0, slash);
      }
      const auto it = shares.find(rest);
      if (it == shares.end() || it->second.deleted) return error(404, "Share not found");
      Share& share = it->second;
      const auto did = sessionDid(request);
      // A v2v message is for its recipient alone and its reads are not counted, while a link needs
      // no session and counts each read. The limit is tested before counting: with maxViews 2 the
      // count goes to 1, then 2, and the third read gets 410. A read counts even if sending the
      // answer fails later.
      if (action.empty() && method == "GET") {
        if (share.revokedAt || share.expiresAt <= now) return error(410, "Share expired");
        if (share.kind == "v2v") {
          if (!did || did != share.recipientKeyDid) return error(401, "Unauthorized");
        } else {
          if (share.maxViews && share.viewCount >= *share.maxViews) return error(410, "Share view limit reached");
          ++share.viewCount;
        }
        return {200, share.bytes, "application/octet-stream"};
      }
      if (action.empty() && method == "DELETE") {
        if (!did || *did != share.ownerKeyDid) return error(401, "Unauthorized");
        // The share is kept, so later reads get 410 rather than 404 and the owner can still ask
        // for its status.
        share.revokedAt = now;
        return json(200, Json::object());
      }
      if (action == "ack" && method == "POST") {
        if (!did || did != share.recipientKeyDid) return error(401, "Unauthorized");
        if (!body.is_object() || !body["disposition"].is_string()) return error(400, "disposition required");
        share.recipientAck = body["disposition"].get<std::string>();
        return json(200, Json::object());
      }
      if (action == "status" && method == "GET") {
        if (!did || *did != share.ownerKeyDid) return error(401, "Unauthorized");
        auto orNull = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
        return json(200, {{"revokedAt", orNull(share.revokedAt)},
                          {"expiresAt", share.expiresAt},
                          {"recipientAck", orNull(share.recipientAck)},
                          {"viewCount", share.viewCount},
                          {"maxViews", orNull(share.maxViews)}});
      }
    }
    // The legacy routes return nothing for a path outside their root, which lets the request go
    // on. The fields are copied one by one because FakeCloudReply and Reply are separate types.
    if (auto reply = legacy->handle(request)) return {reply->status, reply->body, reply->type, reply->headers};
    if (path.rfind("/v1/feeds/", 0) == 0) {
      // Number parsing in the feed query throws on text such as limit=abc. Uncaught, that would
      // leave the serving thread and end the test process.
      try {
        return handleFeeds(request, method, path, query, body);
      } catch (const std::exception&) {
        return error(400, "Invalid feed request");
      }
    }
    if (auto reply = cloud->handle(request)) return {reply->status, reply->body, reply->type, reply->headers};
    return error(404, "Not found");
  }
};

FakeRelay::FakeRelay() : state_(std::make_unique<State>()) {
  // Port 0 lets the system pick a free one, so several relays can run side by side; the real
  // number is read back after listen.
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  State* state = state_.get();
  // During a request this runs while serve holds the state mutex, which is not recursive. It and
  // the clock callbacks therefore read State directly; locking here, or calling now(), would lock
  // the mutex twice. The raw pointer stays good because State owns the objects that hold the
  // callbacks.
  auto signedIn = [state](const std::string& keyDid, const std::string& token) -> std::optional<std::string> {
    const auto it = state->tokens.find(token);
    if (it == state->tokens.end() || it->second != keyDid) return std::nullopt;
    return keyDid;
  };
  state_->cloud = std::make_unique<FakeCloud>([this] { return baseUrl(); }, [state] { return state->now; }, signedIn);
  state_->legacy = std::make_unique<FakeLegacy>([state] { return state->now; }, signedIn);
  // Started last, since serve uses the acceptor, cloud and legacy without checking that they
  // exist.
  thread_ = std::thread([this] { serve(); });
}

FakeRelay::~FakeRelay() {
  {
    // The flag must be set before the wake-up connection is made. The other way round, serve could
    // accept that connection, find stopping still false and block in accept again, and the join
    // would never return.
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  // Wakes the blocked accept.
  try {
    net::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), state_->port));
  } catch (const std::exception&) {
  }
  if (thread_.joinable()) thread_.join();
}

void FakeRelay::serve() {
  for (;;) {
    tcp::socket socket(state_->io);
    boost::system::error_code ec;
    state_->acceptor.accept(socket, ec);
    {
      std::lock_guard lock(state_->mutex);
      if (state_->stopping) return;
    }
    if (ec) continue;
    // Our own clients send at once; a silent one is dropped after a second rather than holding the relay.
    struct timeval tv {1, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    // 8 MiB. Beast's default limit for a request is 1 MiB, 1,048,576 bytes, which the largest
    // attachment frame of 1,048,631 bytes would exceed. A bigger body makes the read fail, and the
    // connection closes without an answer.
    parser.body_limit(8u << 20);
    http::read(socket, buffer, parser, ec);
    if (ec) continue;
    const auto& request = parser.get();
    Reply reply;
    bool cut = false;
    {
      std::lock_guard lock(state_->mutex);
      const std::string target(request.target());
      // Logged before anything can answer, so requests() also shows those that are failed, cut or
      // turned into a notice socket. The query is left out.
      state_->log.push_back(std::string(request.method_string()) + " " + target.substr(0, target.find('?')));
      // Tried ahead of the faults, so an injected failure does not touch a notice socket.
      if (state_->cloud->takeSocket(socket, request)) continue;
      bool faulted = false;
      // The first live match is used up and ends the search, so one request spends one fault, in
      // the order they were added. After failNext("/v1/shares", 503, 2), two requests get 503 and
      // the third is handled. A faulted request never reaches handle and changes no share, blob or
      // feed.
      for (auto& fault : state_->faults) {
        const bool exact = fault.prefix == std::string(request.method_string()) + " " + target.substr(0, target.find('?'));
        if (fault.count > 0 && (exact || target.rfind(fault.prefix, 0) == 0)) {
          --fault.count;
          faulted = true;
          if (fault.status == 0) cut = true;
          else reply = error(fault.status, "Injected failure");
          break;
        }
      }
      if (!faulted) reply = state_->handle(request);
    }
    // The socket closes as it leaves scope, so the client sees the connection end without a single
    // byte of an answer.
    if (cut) continue;
    http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
    response.set(http::field::content_type, reply.type);
    for (const auto& [name, value] : reply.headers) response.set(name, value);
    response.set(http::field::connection, "close");
    response.body() = std::move(reply.body);
    // Sets Content-Length from the body, so it has to follow the line that fills it.
    response.prepare_payload();
    http::write(socket, response, ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }
}

// Reads port without the lock: it is set once, before the thread starts, and the cloud routes may
// ask for the address while serve holds the mutex.
std::string FakeRelay::baseUrl() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

void FakeRelay::setNow(int64_t ms) {
  std::lock_guard lock(state_->mutex);
  // Nothing runs on a timer. Expiries and plan releases take effect because later requests compare
  // against this value, and moving it back revives what had only expired.
  state_->now = ms;
}

int64_t FakeRelay::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->now;
}

void FakeRelay::failNext(const std::string& pathPrefix, unsigned status, int count) {
  std::lock_guard lock(state_->mutex);
  state_->faults.push_back({pathPrefix, status, count});
}

void FakeRelay::cutNext(const std::string& pathPrefix) {
  std::lock_guard lock(state_->mutex);
  // Status 0 marks a cut, so failNext with status 0 does the same.
  state_->faults.push_back({pathPrefix, 0, 1});
}

std::string FakeRelay::putRawMessage(const std::string& recipientKeyDid, const std::string& senderKeyDid,
                                     const std::string& bytes) {
  std::lock_guard lock(state_->mutex);
  Share share;
  share.id = randomId();
  share.kind = "v2v";
  share.ownerKeyDid = senderKeyDid;
  share.recipientKeyDid = recipientKeyDid;
  share.bytes = bytes;
  // Seven days from the relay's clock. The bytes are stored as given, without the base64, size and
  // session checks of the upload route, so a test can plant a malformed message.
  share.expiresAt = state_->now + 7 * kDayMs;
  state_->shares[share.id] = share;
  return share.id;
}

std::optional<FakeRelay::Share> FakeRelay::share(const std::string& id) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->shares.find(id);
  if (it == state_->shares.end()) return std::nullopt;
  return it->second;
}

std::vector<FakeRelay::Share> FakeRelay::shares() const {
  std::lock_guard lock(state_->mutex);
  std::vector<Share> out;
  for (const auto& [id, share] : state_->shares) out.push_back(share);
  return out;
}

std::size_t FakeRelay::blobCount() const {
  std::lock_guard lock(state_->mutex);
  // Expired blobs count too, until they are deleted.
  return state_->blobs.size();
}

FakeCloud& FakeRelay::cloud() { return *state_->cloud; }

// Returned without the state mutex because FakeLegacy locks its own. serve takes the state mutex
// first and that one second, so nothing under the legacy lock may wait for the state mutex.
FakeLegacy& FakeRelay::legacy() { return *state_->legacy; }

std::vector<std::string> FakeRelay::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

std::vector<FakeRelay::FeedPosting> FakeRelay::feedPostings() const {
  std::lock_guard lock(state_->mutex);
  return state_->feedPostings;
}

std::optional<std::string> FakeRelay::feedChannelOf(const std::string& feedId) const {
  std::lock_guard lock(state_->mutex);
  for (const auto& [id, channel] : state_->feedChannels)
    if (channel.first == feedId) return id;
  return std::nullopt;
}

std::string FakeRelay::putFeedPosting(const std::string& channelId, const std::string& entryId,
                                      const std::string& artifactKind, int64_t publishedAt, const std::string& bytes) {
  std::lock_guard lock(state_->mutex);
  // The channel is not checked. A posting for an unknown one can be fetched by its id but not
  // listed, since the listing answers 404.
  FeedPosting posting{randomId(), channelId, entryId, artifactKind, publishedAt, bytes};
  state_->feedPostings.push_back(posting);
  return posting.entryRelayId;
}

void FakeRelay::setFeedPageSize(std::size_t size) {
  std::lock_guard lock(state_->mutex);
  // Applies only to requests that send no limit. It must be above zero: with 0, a listing that has
  // postings would hand out the cursor p0 again and again.
  state_->feedPageSize = size;
}

void FakeRelay::failFeedPosting(const std::string& entryRelayId, unsigned status) {
  std::lock_guard lock(state_->mutex);
  // Status 0 lifts the failure. Unlike failNext there is no count, so the posting keeps failing
  // until then.
  if (status == 0) {
    state_->failingPostings.erase(entryRelayId);
  } else {
    state_->failingPostings[entryRelayId] = status;
  }
}

std::string FakeRelay::putLinkShare(const std::string& ownerKeyDid, const std::string& bytes) {
  std::lock_guard lock(state_->mutex);
  Share share;
  share.id = randomId();
  share.kind = "link";
  share.ownerKeyDid = ownerKeyDid;
  share.bytes = bytes;
  share.expiresAt = state_->now + 7 * kDayMs;
  state_->shares[share.id] = share;
  return share.id;
}

std::string FakeRelay::putBlob(const std::string& bytes) {
  std::lock_guard lock(state_->mutex);
  const std::string id = randomId();
  state_->blobs[id] = {bytes, state_->now + 30 * kDayMs};
  return id;
}

void FakeRelay::replaceBlob(const std::string& id, const std::string& bytes) {
  std::lock_guard lock(state_->mutex);
  // Keeps the expiry and checks no digest, so the bytes served can differ from those uploaded. An
  // unknown id creates an entry with expiry 0, which a GET treats as expired while the clock is at
  // or above zero.
  state_->blobs[id].first = bytes;
}

}  // namespace obx::testing
