// The host side of the micro-app message bridge, protocol version 1. A running app's frame sends
// requests through the page; the bridge holds the one current binding (vault, app, the slugs granted
// by the app's installed record, handshake, subscriptions), checks each request and serves it from
// the vault's services behind `SdkVaultPort` (and the feed and contact-profile ports of
// sdk_feeds.h), answering exactly once per accepted request. Pushes (vault events, feed entries)
// leave through the binding's sink, never before the answer to the app's first PING.
//
// Nothing here trusts the page: the granted slugs come from the caller (the engine reads them from
// the installed record), the request is checked again here, and a malformed or foreign message gets
// no answer at all. Everything runs on one thread (the engine's strand).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/util/error.h"

namespace obx::core::microapps {

using Json = nlohmann::json;

inline constexpr int kSdkProtocolVersion = 1;

// A failure answered as ERR with its code ("BAD_REQUEST", "PERMISSION_DENIED", "LOCKED",
// "NOT_FOUND", "NOT_WRITER", "INTERNAL") and message.
class SdkBridgeError : public Error {
 public:
  SdkBridgeError(std::string code, const std::string& message) : Error(std::move(code), message) {}
};
class SdkFieldAllowlistError : public SdkBridgeError {
 public:
  using SdkBridgeError::SdkBridgeError;
};

// The categories the bridge serves and the payload fields an app may read and write in each.
const std::map<std::string, std::vector<std::string>, std::less<>>& sdkItemFieldAllowlist();
// Fields a write may not set to null, by category.
const std::map<std::string, std::vector<std::string>, std::less<>>& sdkNonNullableFields();

// True when `data` is a well-formed request: protocol version 1, a non-empty `id`, a known `type`
// and that type's members with the right types.
bool isSdkBridgeRequest(const Json& data);
Json sdkErrorReply(std::string_view code, std::string_view message, std::string_view id = "");
Json sdkOkReply(std::string_view id, Json payload);
// The slug a request type needs (item types with the request's category), or nothing.
std::optional<std::string> requiredPermissionForSdkRequest(std::string_view type, std::string_view category);
// The change type pushed for a vault event type ("aggregate.changed" for any other).
std::string sdkChangeType(std::string_view eventType);

// Reads a cursor as a base-10 integer prefix (leading blanks and a sign allowed); anything
// unreadable or negative gives 0.
std::int64_t sdkCursorOffset(const Json& request);
// A request's page size: absent, not finite or below 1 after truncation gives `fallback`; the
// result is capped at `cap` (0: no cap beyond what fits in 64 bits).
std::int64_t sdkPageSize(const Json& request, std::int64_t fallback, std::int64_t cap);

// The newest `capacity` keys seen, oldest forgotten first.
class RecentKeySet {
 public:
  explicit RecentKeySet(std::size_t capacity) : capacity_(capacity) {}
  // False when the key is already held; otherwise remembers it.
  bool insert(const std::string& key);
  std::size_t size() const { return order_.size(); }

 private:
  std::size_t capacity_;
  std::deque<std::string> order_;
  std::unordered_set<std::string> keys_;
};
inline constexpr std::size_t kSdkPushedKeyCapacity = 1000;

struct SdkItemRow {
  std::string id;
  std::string title;
  std::string category;
};
struct SdkItem {
  SdkItemRow row;
  Json payload = Json::object();  // the decrypted payload fields
};

// The vault services the bridge serves from; the engine adapts its own, tests use fakes. A service
// failure throws (SdkBridgeError where the port maps it, e.g. NOT_WRITER; any other error is
// answered INTERNAL with its message).
class SdkVaultPort {
 public:
  virtual ~SdkVaultPort() = default;
  // The unlocked vault, nothing while locked.
  virtual std::optional<std::string> unlockedVaultId() = 0;
  virtual std::string displayName() = 0;
  virtual bool isWriter() = 0;
  // Throws SdkBridgeError NOT_WRITER "This tab is read-only." when this engine may not write.
  virtual void assertVaultWritable() = 0;
  // Live items of the category, most recently updated first.
  virtual std::vector<SdkItemRow> listItems(std::string_view category, std::int64_t offset, std::int64_t limit) = 0;
  virtual std::optional<SdkItem> readItem(std::string_view id) = 0;
  virtual SdkItemRow createItem(std::string_view category, std::string_view title, const Json& fields) = 0;
  // Replaces the payload; the title stays.
  virtual void updateItemPayload(std::string_view id, const Json& payload) = 0;
  // The category of an item row (trashed and archived rows too), for events that do not carry it.
  virtual std::optional<std::string> itemCategory(std::string_view id) = 0;
  virtual void shareText(std::string_view text) = 0;
  // Every published vault event, as its JSON envelope; the answer ends the listener.
  virtual std::function<void()> subscribeVaultEvents(std::function<void(const Json& envelope)> listener) = 0;
};

class SdkFeedsPort;
class SdkProfilePort;

struct SdkBridgePorts {
  SdkVaultPort* vault = nullptr;
  // Null while the vault has no feeds service: feed requests then answer INTERNAL.
  SdkFeedsPort* feeds = nullptr;
  SdkProfilePort* profile = nullptr;
  std::function<std::int64_t()> nowMs;
  std::function<std::string()> newId;
};

// Where a binding's pushes go: (binding id, push).
using SdkPushSink = std::function<void(const std::string& bindingId, const Json& push)>;

class SdkHostBridge {
 public:
  explicit SdkHostBridge(SdkBridgePorts ports);
  ~SdkHostBridge();
  SdkHostBridge(const SdkHostBridge&) = delete;
  SdkHostBridge& operator=(const SdkHostBridge&) = delete;

  void setFeedsPort(SdkFeedsPort* feeds) { ports_.feeds = feeds; }
  void setProfilePort(SdkProfilePort* profile) { ports_.profile = profile; }

  // Replaces any binding (its subscriptions end) with a new one; answers its id.
  std::string bind(std::string vaultId, std::string appId, std::vector<std::string> grantedPermissions,
                   SdkPushSink sink);
  // Ends the binding only while it is the current one.
  void unbind(std::string_view bindingId);
  // Ends both subscriptions and clears the binding.
  void teardown();
  bool isBound(std::string_view bindingId) const;

  // The one answer to `message` for that binding, or nothing (no current binding of that id, or a
  // message that is not a well-formed request).
  std::optional<Json> handle(std::string_view bindingId, const Json& message);

 private:
  struct Binding;
  Json dispatch(Binding& binding, const Json& request);
  Json handleItems(Binding& binding, const std::string& type, const Json& request);
  Json subscribeEvents(Binding& binding, const Json& request);
  Json subscribeFeedEntries(Binding& binding, const Json& request);
  void endEventSubscription(Binding& binding);
  void endFeedEntrySubscription(Binding& binding);
  void onVaultEvent(std::uint64_t serial, const Json& envelope);
  void onFeedEvent(std::uint64_t serial, const Json& envelope);
  bool eventPermitted(const Binding& binding, const Json& envelope);

  SdkBridgePorts ports_;
  std::unique_ptr<Binding> binding_;
  std::uint64_t nextSerial_ = 1;
};

}  // namespace obx::core::microapps
