/*
 * Plays the cloud's HTTP and WebSocket service in memory: vault registration, an outbox of signed
 * batches, attachment frames and change notices. A request passes the session check and then the
 * registration check before it reaches its sync handler; storage addresses and the registration
 * query skip both. A pushed batch is verified, numbered and announced to the vault's other
 * devices, which fetch it with a pull. An attachment goes in three steps: ask for an upload
 * address, put the bytes there, then commit the meta once every chunk has arrived. All state sits
 * behind one mutex that the public methods take.
 */
#include "fake_cloud.h"

#include <mutex>
#include <set>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "core/codec/backup_signature.h"
#include "core/crypto/crypto.h"
#include "core/util/encoding.h"

namespace obx::testing {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;
using Json = nlohmann::json;

namespace {

// Checked twice, against the size announced when an upload address is asked for and against the
// body that is then put there. A frame of exactly this size passes.
constexpr std::size_t kFrameLimit = 1'048'631;

FakeCloudReply json(unsigned status, const Json& body) { return {status, body.dump(), "application/json", {}}; }
FakeCloudReply error(unsigned status, const std::string& text) { return json(status, Json{{"error", text}}); }

// Decodes a query value: "%41+b" becomes "A b". A '%' with fewer than two characters after it is
// copied as it stands.
std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else if (text[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Returns the first pair with this name, decoded. "x=" gives an empty string, while a missing name
// or a bare "x" gives nullopt. At the last pair `end` is the query's size, so `at` moves one past
// it and the loop ends.
std::optional<std::string> param(const std::string& query, const std::string& name) {
  std::size_t at = 0;
  while (at <= query.size()) {
    const std::size_t end = std::min(query.find('&', at), query.size());
    const std::string pair = query.substr(at, end - at);
    const std::size_t eq = pair.find('=');
    if (eq != std::string::npos && pair.substr(0, eq) == name) return unescape(pair.substr(eq + 1));
    at = end + 1;
  }
  return std::nullopt;
}

// Accepts a number only if the whole text is used: "12" gives 12, "12x" stops after two of three
// characters and gives nullopt. A value too large for the type throws inside and also ends as
// nullopt.
std::optional<int64_t> integer(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  try {
    std::size_t used = 0;
    const long long v = std::stoll(*text, &used);
    if (used != text->size()) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string randomToken() { return util::hexEncode(core::crypto::randomBytes(12)); }

}  // namespace

// Its methods don't lock: FakeCloud's public methods hold the mutex while calling them. The mutex
// isn't recursive, so neither these methods nor the three callbacks may call back into FakeCloud's
// public methods.
struct FakeCloud::State {
  std::function<std::string()> baseUrl;
  std::function<int64_t()> clock;
  SessionCheck session;
  mutable std::mutex mutex;

  std::map<std::string, Json> registered;  // keyDid -> the register body
  // One list for all vaults, in rising seq order; pull relies on that order to find the oldest
  // batch still wanted.
  std::vector<OutboxEntry> outbox;
  std::map<std::string, std::set<std::string>> items;  // keyDid -> live item ids
  std::vector<std::string> pullQueries;
  struct Frame {
    std::string keyDid;
    std::string attachmentId;
    int64_t chunkIndex = 0;
    // Empty from the moment the address is handed out until the bytes are put there; commit counts
    // only frames that have them.
    std::optional<std::string> bytes;
  };
  std::map<std::string, Frame> storage;  // token -> frame
  struct Meta {
    Json meta;
    // Chunk index -> token in `storage`, filled at commit; the bytes themselves stay in `storage`.
    std::map<int64_t, std::string> frameTokens;
    // Set once the attachment is deleted. The entry stays in the map so that list can still report
    // the deletion.
    std::optional<int64_t> deletedAt;
    int64_t changedAt = 0;
  };
  std::map<std::string, std::map<std::string, Meta>> attachments;  // keyDid -> id -> meta
  struct Socket {
    std::string keyDid;
    std::string deviceId;
    std::unique_ptr<websocket::stream<tcp::socket>> stream;
  };
  std::vector<Socket> sockets;
  std::optional<std::string> seqOverride;
  bool corruptNext = false;
  bool muted = false;

  // A missing header reads as empty and is refused without asking the callback. The did the
  // callback returns, not the header, is what the handlers use as the vault's key.
  std::optional<std::string> sessionOf(const Request& request) {
    const std::string did(request["X-Vault-Key-Did"]);
    const std::string token(request["X-Session-Token"]);
    if (did.empty() || token.empty()) return std::nullopt;
    return session(did, token);
  }

  // Tells the vault's other devices that something changed; the notice carries the revision but no
  // data, so they must pull. The device that pushed is skipped.
  void notify(const std::string& keyDid, const std::string& originDeviceId, int64_t revision) {
    const std::string text =
        Json{{"v", 1}, {"type", "sync_changed"}, {"revision", revision}, {"serverTime", clock()}}.dump();
    for (auto it = sockets.begin(); it != sockets.end();) {
      if (it->keyDid != keyDid || it->deviceId == originDeviceId) {
        ++it;
        continue;
      }
      beast::error_code ec;
      it->stream->text(true);
      it->stream->write(boost::asio::buffer(text), ec);
      // A failed write is how a closed connection is noticed. erase returns the next element, so
      // the iterator must not be advanced as well.
      if (ec) it = sockets.erase(it);
      else ++it;
    }
  }

  // Stores a batch only after its signature opens under the key given at registration. A refused
  // batch gets no seq and causes no notice.
  FakeCloudReply push(const Request& request, const std::string& keyDid) {
    const auto reg = registered.find(keyDid);
    if (reg == registered.end()) return error(403, "Vault is not registered.");
    if (request[http::field::content_type] != "application/vnd.obx.backup") return error(415, "Unsupported batch type");
    const std::string origin(request["X-Origin-Device-Id"]);
    if (origin.empty()) return error(400, "X-Origin-Device-Id required");
    const std::string& bytes = request.body();
    OutboxEntry entry;
    try {
      const Json jwk = Json::parse(reg->second.value("keyDidSignPublicKeyJwkJson", "{}"));
      const auto opened = core::codec::openSignedBackupContainer(
          ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), keyDid, jwk);
      entry.fullSnapshot = opened.decoded.batch.snapshotKind == core::codec::SnapshotKind::Full;
      entry.itemCount = static_cast<int64_t>(opened.decoded.batch.items.size());
      auto& live = items[keyDid];
      // Tombstones are applied after the items, so an id found in both ends up not live. With
      // items a and b, b marked deleted, and a tombstone for a, neither remains.
      for (const auto& item : opened.decoded.batch.items) {
        if (item.deletedAt) live.erase(item.id);
        else live.insert(item.id);
      }
      for (const auto& t : opened.decoded.batch.itemTombstones) live.erase(t.id);
    } catch (const std::exception&) {
      return error(400, "Batch signature verification failed.");
    }
    // Numbers run across all vaults, so one vault may see gaps: if A, B and A push in turn, A's
    // batches are 1 and 3.
    entry.seq = outbox.empty() ? 1 : outbox.back().seq + 1;
    entry.keyDid = keyDid;
    entry.originDeviceId = origin;
    entry.bytes = bytes;
    outbox.push_back(entry);
    const int64_t now = clock();
    if (!muted) notify(keyDid, origin, entry.seq);
    return json(200, {{"serverTime", now}, {"accepted", 1}, {"watermark", now}});
  }

  // Returns one batch per call, the oldest after afterSeq that another device sent, or 204 when
  // none is left. With batches 1, 2 and 3, where 2 is from the excluded device, afterSeq=1 gives
  // 3. The client continues from the X-Outbox-Seq header.
  FakeCloudReply pull(const std::string& query, const std::string& keyDid) {
    // Recorded before the query is checked, so refused pulls appear here too.
    pullQueries.push_back(query);
    const auto after = integer(param(query, "afterSeq"));
    if (!after) return error(400, "afterSeq required");
    // Without the parameter nothing is excluded, since push refuses an empty origin.
    const std::string exclude = param(query, "excludeOriginDeviceId").value_or("");
    for (const auto& entry : outbox) {
      if (entry.seq <= *after || entry.keyDid != keyDid || entry.originDeviceId == exclude) continue;
      FakeCloudReply reply{200, entry.bytes, "application/vnd.obx.backup", {}};
      // Only the reply's copy is changed and the flag is cleared, so pulling the same batch again
      // gives the stored bytes.
      if (corruptNext) {
        corruptNext = false;
        // The signature section sits at the end of the container.
        reply.body[reply.body.size() - 10] = static_cast<char>(reply.body[reply.body.size() - 10] ^ 0x55);
      }
      reply.headers.emplace_back("X-Outbox-Seq", seqOverride ? *seqOverride : std::to_string(entry.seq));
      return reply;
    }
    return FakeCloudReply{204, "", "application/json", {}};
  }

  // Reserves a slot for one chunk and returns its address. Each call makes a new token, even for a
  // chunk that already has one.
  FakeCloudReply uploadUrl(const Json& body, const std::string& keyDid) {
    if (!body.is_object() || !body["meta"].is_object() || !body["meta"]["id"].is_string() ||
        !body["chunkIndex"].is_number_integer() || !body["frameSizeBytes"].is_number_integer()) {
      return error(400, "Invalid upload request");
    }
    if (body["frameSizeBytes"].get<int64_t>() > static_cast<int64_t>(kFrameLimit)) return error(413, "Frame too large");
    const std::string token = randomToken();
    storage[token] = {keyDid, body["meta"]["id"], body["chunkIndex"].get<int64_t>(), std::nullopt};
    return json(200, {{"uploadUrl", baseUrl() + "/storage/" + token}});
  }

  // Gathers the uploaded frames of this attachment and accepts the meta only if chunks 0 to
  // chunkCount - 1 all have bytes. With a count of 3 and only 0 and 2 uploaded, it answers 409 and
  // stores nothing.
  FakeCloudReply commit(const Json& body, const std::string& keyDid) {
    if (!body.is_object() || !body["meta"].is_object() || !body["meta"]["id"].is_string() ||
        !body["meta"]["chunkCount"].is_number_integer() || !body["originDeviceId"].is_string()) {
      return error(400, "Invalid attachment meta");
    }
    const std::string id = body["meta"]["id"];
    const int64_t count = body["meta"]["chunkCount"];
    Meta meta;
    meta.meta = body["meta"];
    for (const auto& [token, frame] : storage) {
      if (frame.keyDid == keyDid && frame.attachmentId == id && frame.bytes) meta.frameTokens[frame.chunkIndex] = token;
    }
    for (int64_t i = 0; i < count; ++i) {
      if (!meta.frameTokens.count(i)) return error(409, "Attachment frames are missing.");
    }
    meta.changedAt = meta.meta.value("updatedAt", int64_t{0});
    // Replaces the whole entry, so a commit after a deletion also clears the deletion mark.
    attachments[keyDid][id] = std::move(meta);
    return json(200, Json::object());
  }

  // Lists what changed strictly after `since`, where a deletion's time takes the place of
  // updatedAt. An attachment updated at 100 and deleted at 250 is listed for since=200, with
  // deletedAt, but not for since=250.
  FakeCloudReply list(const std::string& query, const std::string& keyDid) {
    const int64_t since = integer(param(query, "since")).value_or(0);
    Json out = Json::array();
    for (const auto& [id, meta] : attachments[keyDid]) {
      const int64_t changed = meta.deletedAt ? *meta.deletedAt : meta.changedAt;
      if (changed <= since) continue;
      Json entry = meta.meta;
      if (meta.deletedAt) entry["deletedAt"] = *meta.deletedAt;
      out.push_back(entry);
    }
    return json(200, {{"attachments", out}, {"serverTime", clock()}});
  }

  // Gives the address of the chunk's bytes, not the bytes. A deleted attachment answers 404
  // although its frames are still stored.
  FakeCloudReply download(const std::string& query, const std::string& keyDid) {
    const auto id = param(query, "id");
    const auto index = integer(param(query, "chunkIndex"));
    if (!id || !index) return error(400, "id and chunkIndex required");
    const auto& metas = attachments[keyDid];
    const auto it = metas.find(*id);
    if (it == metas.end() || it->second.deletedAt) return error(404, "Attachment not found");
    const auto token = it->second.frameTokens.find(*index);
    if (token == it->second.frameTokens.end()) return error(404, "Frame not found");
    return json(200, {{"downloadUrl", baseUrl() + "/storage/" + token->second}});
  }

  FakeCloudReply tombstone(const Json& body, const std::string& keyDid) {
    if (!body.is_object() || !body["id"].is_string() || !body["deletedAt"].is_number_integer()) {
      return error(400, "Invalid tombstone");
    }
    auto& meta = attachments[keyDid][body["id"].get<std::string>()];
    // An id that was never committed gets a stub meta, so that list has an object to report the
    // deletion with.
    if (meta.meta.is_null()) meta.meta = Json{{"id", body["id"]}, {"assetItemId", ""}, {"sizeBytes", 0}, {"chunkCount", 0}, {"updatedAt", 0}};
    meta.deletedAt = body["deletedAt"].get<int64_t>();
    return json(200, Json::object());
  }

  // nullopt means the path isn't one of the cloud's, and the caller may answer it otherwise.
  // Unknown paths under /api/sync/ get a 404 here instead.
  std::optional<FakeCloudReply> handle(const Request& request) {
    const std::string target(request.target());
    const std::size_t q = target.find('?');
    const std::string path = target.substr(0, q);
    const std::string query = q == std::string::npos ? "" : target.substr(q + 1);
    const std::string method(request.method_string());
    // Parsing doesn't throw: a body that isn't JSON, such as a binary batch or frame, becomes a
    // discarded value, which fails the handlers' is_object() test.
    const Json body = Json::parse(request.body(), nullptr, false);

    // Comes before the session check: the token in the address is all a storage request needs.
    if (path.rfind("/storage/", 0) == 0) {
      const auto it = storage.find(path.substr(9));
      if (it == storage.end()) return error(404, "No such storage address");
      if (method == "PUT") {
        if (request.body().size() > kFrameLimit) return error(413, "Frame too large");
        if (request[http::field::content_type] != "application/octet-stream") return error(415, "Frames are octet streams");
        it->second.bytes = request.body();
        return FakeCloudReply{200, "", "text/plain", {}};
      }
      if (method == "GET") {
        if (!it->second.bytes) return error(404, "Frame not uploaded");
        return FakeCloudReply{200, *it->second.bytes, "application/octet-stream", {}};
      }
      return error(405, "Method not allowed");
    }
    if (path == "/api/cloud/check" && method == "GET") {
      const auto did = param(query, "keyDid");
      return json(200, {{"registered", did && registered.count(*did) > 0}});
    }
    if (path.rfind("/api/register", 0) != 0 && path.rfind("/api/sync/", 0) != 0) return std::nullopt;
    const auto did = sessionOf(request);
    if (!did) return error(401, "Unauthorized");
    if (path == "/api/register" && method == "POST") {
      // A session can register only its own vault, so the body's keyDid must equal the session's
      // did.
      if (!body.is_object() || body.value("keyDid", "") != *did || !body["keyDidSignPublicKeyJwkJson"].is_string()) {
        return error(400, "Invalid registration");
      }
      registered[*did] = body;
      return json(200, {{"registered", true}});
    }
    // Must stay below the registration branch, or no vault could ever register.
    if (!registered.count(*did)) return error(403, "Vault is not registered.");
    if (path == "/api/sync/status" && method == "GET") {
      int64_t batches = 0;
      for (const auto& entry : outbox) batches += entry.keyDid == *did ? 1 : 0;
      return json(200, {{"itemCount", items[*did].size()}, {"batchCount", batches}});
    }
    if (path == "/api/sync/batch" && method == "PUT") return push(request, *did);
    if (path == "/api/sync/batch" && method == "GET") return pull(query, *did);
    if (path == "/api/sync/attachments/upload-url" && method == "POST") return uploadUrl(body, *did);
    if (path == "/api/sync/attachments" && method == "PUT") return commit(body, *did);
    if (path == "/api/sync/attachments" && method == "GET") return list(query, *did);
    if (path == "/api/sync/attachments/download" && method == "GET") return download(query, *did);
    if (path == "/api/sync/attachments/tombstone" && method == "POST") return tombstone(body, *did);
    return error(404, "Not found");
  }
};

FakeCloud::FakeCloud(std::function<std::string()> baseUrl, std::function<int64_t()> clock, SessionCheck session)
    : state_(std::make_unique<State>()) {
  // Called anew for each address handed out, so the base URL needn't be known yet at construction.
  state_->baseUrl = std::move(baseUrl);
  state_->clock = std::move(clock);
  state_->session = std::move(session);
}

// Defined here because unique_ptr needs the complete State to delete it.
FakeCloud::~FakeCloud() = default;

// The lock covers the whole request, including the notices a push writes to the sockets.
std::optional<FakeCloudReply> FakeCloud::handle(const Request& request) {
  std::lock_guard lock(state_->mutex);
  return state_->handle(request);
}

// Returns false with the socket untouched when this isn't an upgrade for the cloud. True means the
// connection has been dealt with, even if refused or if the handshake failed, and the caller must
// not use the socket further.
bool FakeCloud::takeSocket(tcp::socket& socket, const Request& request) {
  const std::string target(request.target());
  if (target.rfind("/api/vault/ws", 0) != 0 || !websocket::is_upgrade(request)) return false;
  const std::size_t q = target.find('?');
  const std::string query = q == std::string::npos ? "" : target.substr(q + 1);
  const std::string keyDid = param(query, "keyDid").value_or("");
  const std::string token = param(query, "sessionToken").value_or("");
  const std::string deviceId = param(query, "deviceId").value_or("");
  std::optional<std::string> did;
  {
    // Held for the session callback only; the handshake below runs unlocked, so a slow client
    // doesn't hold up other requests.
    std::lock_guard lock(state_->mutex);
    did = keyDid.empty() || token.empty() ? std::nullopt : state_->session(keyDid, token);
  }
  beast::error_code ec;
  if (!did || deviceId.empty()) {
    http::response<http::string_body> refused{http::status::unauthorized, 11};
    refused.set(http::field::connection, "close");
    refused.body() = R"({"error":"Unauthorized"})";
    refused.prepare_payload();
    http::write(socket, refused, ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    return true;
  }
  auto stream = std::make_unique<websocket::stream<tcp::socket>>(std::move(socket));
  stream->accept(request, ec);
  if (ec) return true;
  std::lock_guard lock(state_->mutex);
  // Added only after the handshake, so notify never writes to a stream that isn't open yet. The
  // device id is compared with a push's X-Origin-Device-Id.
  state_->sockets.push_back({*did, deviceId, std::move(stream)});
  return true;
}

std::vector<FakeCloud::OutboxEntry> FakeCloud::outbox() const {
  std::lock_guard lock(state_->mutex);
  return state_->outbox;
}

std::vector<std::string> FakeCloud::pullQueries() const {
  std::lock_guard lock(state_->mutex);
  return state_->pullQueries;
}

// A socket leaves the list only when writing a notice to it fails, so one closed by its client
// still counts until then.
std::size_t FakeCloud::openSockets() const {
  std::lock_guard lock(state_->mutex);
  return state_->sockets.size();
}

// Counts frames whose bytes have arrived, committed or not; addresses handed out but unused don't
// count.
std::size_t FakeCloud::storedFrames() const {
  std::lock_guard lock(state_->mutex);
  std::size_t count = 0;
  for (const auto& [token, frame] : state_->storage) count += frame.bytes ? 1 : 0;
  return count;
}

// The text goes into the X-Outbox-Seq header as it is, so it needn't be a number; nullopt brings
// the real seq back. The stored batches keep their own numbers.
void FakeCloud::overrideOutboxSeq(std::optional<std::string> value) {
  std::lock_guard lock(state_->mutex);
  state_->seqOverride = std::move(value);
}

// While muted, pushes are still stored and can be pulled; their notices are dropped, not sent
// later.
void FakeCloud::muteNotices(bool muted) {
  std::lock_guard lock(state_->mutex);
  state_->muted = muted;
}

// Stays set until a pull actually returns a batch; a 204 doesn't use it up.
void FakeCloud::corruptNextPulledBatch() {
  std::lock_guard lock(state_->mutex);
  state_->corruptNext = true;
}

// Has the effect of a tombstone request but needs no session or registration, and sends no notice.
void FakeCloud::listDeletion(const std::string& keyDid, const std::string& attachmentId, int64_t deletedAt) {
  std::lock_guard lock(state_->mutex);
  auto& meta = state_->attachments[keyDid][attachmentId];
  if (meta.meta.is_null()) {
    meta.meta = Json{{"id", attachmentId}, {"assetItemId", ""}, {"sizeBytes", 0}, {"chunkCount", 0}, {"updatedAt", 0}};
  }
  meta.deletedAt = deletedAt;
}

}  // namespace obx::testing
