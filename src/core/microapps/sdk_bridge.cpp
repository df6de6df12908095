/*
 * Validates JSON requests from an embedded app, answers them against the vault, and pushes vault
 * and feed events back to that app. A message given to handle is first matched to the current
 * binding and checked for shape; dispatch then checks that the vault is unlocked and the
 * permission is granted before a handler runs, and exceptions become ERR replies. One binding
 * exists at a time, holding the grants, the push sink and at most one subscription of each kind.
 * The app has to be bound before it can be answered, and events reach it only once a PING has been
 * handled. Each push is filtered against the grants again and deduplicated by a bounded set of
 * recent keys.
 */
#include "core/microapps/sdk_bridge.h"

#include <cctype>
#include <cmath>
#include <limits>

#include "core/microapps/micro_app_manifest.h"
#include "core/microapps/sdk_feeds.h"

namespace obx::core::microapps {

namespace {

bool sdkNonEmptyText(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}
// Absence passes, but an explicit null does not, because null is not a string; the other optional
// checks treat null the same way.
bool sdkOptionalText(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() || it->is_string();
}
bool sdkOptionalBool(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() || it->is_boolean();
}
bool sdkBool(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean();
}
// Only type and finiteness are checked here. A pageSize of -3 or 2.7 passes and is dealt with
// later by sdkPageSize.
bool sdkOptionalFiniteNumber(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return true;
  return it->is_number() && std::isfinite(it->get<double>());
}
bool sdkObject(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_object();
}
// nonEmpty decides only whether an array without elements passes; an empty string inside the array
// fails either way.
bool sdkTextArray(const Json& value, bool nonEmpty) {
  if (!value.is_array() || (nonEmpty && value.empty())) return false;
  for (const auto& element : value)
    if (!element.is_string() || element.get_ref<const std::string&>().empty()) return false;
  return true;
}
bool sdkOptionalTextArray(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() || sdkTextArray(*it, false);
}
// Accepts letters, digits, '-' and '_' only, so text padded with '=' is refused. The length is not
// checked. The loop variable is unsigned because isalnum is undefined for negative char values.
bool sdkBase64UrlText(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty()) return false;
  for (const unsigned char c : text)
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  return true;
}
// "all_verified" needs nothing more, while "tagged" needs at least one non-empty tag:
// {"mode":"tagged","audienceTags":[]} is refused.
bool sdkAudience(const Json& value) {
  if (!value.is_object()) return false;
  const auto mode = value.find("mode");
  if (mode == value.end() || !mode->is_string()) return false;
  if (*mode == "all_verified") return true;
  if (*mode != "tagged") return false;
  const auto tags = value.find("audienceTags");
  return tags != value.end() && sdkTextArray(*tags, true);
}

// Shape check for each request type. Handlers read these members with get<> and no further test,
// so a member a handler relies on has to be required here. Unknown members are ignored. An unknown
// type returns false, which makes handle give no reply at all instead of an error.
bool sdkMembersValid(const std::string& type, const Json& r) {
  if (type == "PING" || type == "GET_STATUS" || type == "UNSUBSCRIBE_EVENTS" || type == "UNSUBSCRIBE_FEED_ENTRIES")
    return true;
  if (type == "ITEMS_LIST")
    return sdkNonEmptyText(r, "category") && sdkOptionalText(r, "cursor") && sdkOptionalFiniteNumber(r, "pageSize");
  if (type == "ITEMS_READ") return sdkNonEmptyText(r, "itemId") && sdkNonEmptyText(r, "category");
  if (type == "ITEMS_CREATE") return sdkNonEmptyText(r, "category") && sdkObject(r, "payload");
  if (type == "ITEMS_UPDATE")
    return sdkNonEmptyText(r, "itemId") && sdkNonEmptyText(r, "category") && sdkObject(r, "payload");
  if (type == "PLATFORM_SHARE_TEXT") return sdkNonEmptyText(r, "text");
  if (type == "SUBSCRIBE_EVENTS") {
    const auto filter = r.find("filter");
    if (filter == r.end()) return true;
    if (!filter->is_object()) return false;
    const auto category = filter->find("category");
    // Comparing the JSON value directly also refuses a category that is not a string, since it
    // equals neither word.
    if (category != filter->end() && *category != "domain" && *category != "sync") return false;
    return sdkOptionalTextArray(*filter, "aggregateTypes");
  }
  if (type == "FEEDS_LIST") {
    const auto role = r.find("role");
    return role == r.end() || *role == "publisher" || *role == "subscriber";
  }
  if (type == "FEED_ENTRIES_LIST")
    return sdkNonEmptyText(r, "feedId") && sdkOptionalText(r, "cursor") && sdkOptionalFiniteNumber(r, "pageSize") &&
           sdkOptionalBool(r, "unreadOnly") && sdkOptionalBool(r, "pinnedOnly");
  if (type == "FEED_ENTRY_READ") return sdkNonEmptyText(r, "feedId") && sdkNonEmptyText(r, "entryId");
  if (type == "FEED_ENTRY_MARK_READ")
    return sdkNonEmptyText(r, "feedId") && sdkNonEmptyText(r, "entryId") && sdkBool(r, "read");
  if (type == "FEED_ENTRY_PIN")
    return sdkNonEmptyText(r, "feedId") && sdkNonEmptyText(r, "entryId") && sdkBool(r, "pinned");
  if (type == "FEED_ENTRY_PUBLISH") {
    if (!sdkNonEmptyText(r, "feedId")) return false;
    const auto payload = r.find("applicationPayload");
    if (payload == r.end() || !sdkBase64UrlText(*payload)) return false;
    const auto hints = r.find("hints");
    if (hints == r.end()) return true;
    return hints->is_object() && sdkOptionalText(*hints, "contentType");
  }
  if (type == "SUBSCRIBE_FEED_ENTRIES") return sdkOptionalTextArray(r, "feedIds");
  if (type == "FEED_CREATE") {
    const auto audience = r.find("audience");
    return sdkNonEmptyText(r, "title") && sdkOptionalText(r, "description") && audience != r.end() &&
           sdkAudience(*audience);
  }
  if (type == "FEED_ARCHIVE") return sdkNonEmptyText(r, "feedId");
  if (type == "CONTACT_PROFILE_GET") return sdkNonEmptyText(r, "contactId");
  return false;
}

// Types that dispatch hands to handleSdkFeedRequest. The subscribe and unsubscribe types for feed
// entries are left out because dispatch serves them itself, using state in the binding.
bool sdkIsFeedType(std::string_view type) {
  return type == "FEEDS_LIST" || type == "FEED_ENTRIES_LIST" || type == "FEED_ENTRY_READ" ||
         type == "FEED_ENTRY_MARK_READ" || type == "FEED_ENTRY_PIN" || type == "FEED_ENTRY_PUBLISH" ||
         type == "FEED_CREATE" || type == "FEED_ARCHIVE";
}

// The slug must be longer than the prefix, so something has to follow it: "items:read:note"
// matches "items:read:", but a bare "items:read:" does not.
bool sdkGrantedWithPrefix(const std::vector<std::string>& granted, std::string_view prefix) {
  for (const auto& slug : granted)
    if (slug.size() > prefix.size() && std::string_view(slug).substr(0, prefix.size()) == prefix) return true;
  return false;
}

// Decides at subscription time whether the app could see at least some events of this type. A
// grant for one item category is enough here; eventPermitted later compares each event's own
// category. An unknown type is not covered.
bool sdkAggregateCovered(const std::vector<std::string>& granted, const std::string& aggregateType) {
  if (aggregateType == "asset-item")
    return sdkGrantedWithPrefix(granted, "items:list:") || sdkGrantedWithPrefix(granted, "items:read:");
  if (aggregateType == "asset-attachment") return sdkGrantedWithPrefix(granted, "items:read:");
  if (aggregateType == "vault") return hasMicroAppPermission(granted, "vault:status");
  if (aggregateType == "feed-entry") return hasMicroAppPermission(granted, "feed:read");
  return false;
}

// The returned pointer refers into the given JSON value, so it is valid only while that value
// lives unchanged. Null covers a non-object, a missing member and a member that is not a string
// alike.
const std::string* sdkTextMember(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Narrows the half-open range [begin, end) from both sides. Text made only of blanks leaves begin
// equal to end and gives an empty string, which ITEMS_CREATE then reports as a missing title.
std::string sdkTrim(std::string_view text) {
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && blank(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && blank(static_cast<unsigned char>(text[end - 1]))) --end;
  return std::string(text.substr(begin, end - begin));
}

bool sdkListed(const std::vector<std::string>& list, std::string_view key) {
  for (const auto& entry : list)
    if (entry == key) return true;
  return false;
}

// The allow-list and non-null checks of a create's fields or an update's patch.
void sdkCheckFields(const std::string& category, const Json& fields) {
  // The result of find is used without a test, so the category must be in the allow-list;
  // handleItems refuses other categories before it calls this.
  const auto& allowed = sdkItemFieldAllowlist().find(category)->second;
  for (const auto& [key, value] : fields.items()) {
    if (!sdkListed(allowed, key))
      throw SdkFieldAllowlistError("PERMISSION_DENIED", "Field \"" + key + "\" is not allowed.");
  }
  // Only an explicit null is refused. A note created without "body" passes, and so does an update
  // that leaves "body" out.
  const auto nonNullable = sdkNonNullableFields().find(category);
  if (nonNullable == sdkNonNullableFields().end()) return;
  for (const auto& key : nonNullable->second) {
    const auto it = fields.find(key);
    if (it != fields.end() && it->is_null())
      throw SdkFieldAllowlistError("BAD_REQUEST", "Field \"" + key + "\" cannot be null.");
  }
}

}  // namespace

// This table has three uses: its keys are the categories handleItems accepts, its lists limit
// which fields ITEMS_READ returns, and they limit which fields a create or update may write.
// "title" is in no list: a create takes it out before the check, and an update that carries it is
// refused.
const std::map<std::string, std::vector<std::string>, std::less<>>& sdkItemFieldAllowlist() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> list{
      {"note", {"body", "notes"}},
      {"credential", {"username", "password", "url", "notes", "totp"}},
      {"crypto", {"walletName", "mnemonic", "privateKey", "derivationPath", "notes"}},
      {"bank", {"bankName", "accountNumber", "routingNumber", "notes"}},
  };
  return list;
}

// Categories without an entry have no such fields. A key listed here must also be in the
// allow-list to matter, since sdkCheckFields tests that first.
const std::map<std::string, std::vector<std::string>, std::less<>>& sdkNonNullableFields() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> list{{"note", {"body"}}};
  return list;
}

// The version is compared as a double, so an integer and an equal floating-point number both pass.
// The version, id and type are tested before the members that depend on the type, so once this
// returns true, handle and dispatch can read id and type as strings.
bool isSdkBridgeRequest(const Json& data) {
  if (!data.is_object()) return false;
  const auto version = data.find("protocolVersion");
  if (version == data.end() || !version->is_number() || version->get<double>() != kSdkProtocolVersion) return false;
  if (!sdkNonEmptyText(data, "id")) return false;
  const auto type = data.find("type");
  if (type == data.end() || !type->is_string()) return false;
  return sdkMembersValid(type->get<std::string>(), data);
}

Json sdkErrorReply(std::string_view code, std::string_view message, std::string_view id) {
  return Json{{"protocolVersion", kSdkProtocolVersion},
              {"id", std::string(id)},
              {"type", "ERR"},
              {"code", std::string(code)},
              {"message", std::string(message)}};
}

// A null payload is still written as a "payload" member; the subscribe and unsubscribe requests
// answer that way.
Json sdkOkReply(std::string_view id, Json payload) {
  return Json{{"protocolVersion", kSdkProtocolVersion}, {"id", std::string(id)}, {"type", "OK"}, {"payload", std::move(payload)}};
}

// ITEMS_LIST with category "note" needs "items:list:note". An empty result means dispatch runs the
// request with no permission check, as for PING, SUBSCRIBE_EVENTS and the unsubscribe types;
// SUBSCRIBE_EVENTS is instead checked in subscribeEvents and for each event in eventPermitted. A
// new type that needs a grant must be listed here, or it runs without one.
std::optional<std::string> requiredPermissionForSdkRequest(std::string_view type, std::string_view category) {
  const std::string c(category);
  if (type == "GET_STATUS") return "vault:status";
  if (type == "ITEMS_LIST") return "items:list:" + c;
  if (type == "ITEMS_READ") return "items:read:" + c;
  if (type == "ITEMS_CREATE") return "items:create:" + c;
  if (type == "ITEMS_UPDATE") return "items:update:" + c;
  if (type == "PLATFORM_SHARE_TEXT") return "platform:share-text";
  if (type == "FEEDS_LIST" || type == "FEED_ENTRIES_LIST" || type == "FEED_ENTRY_READ" ||
      type == "FEED_ENTRY_MARK_READ" || type == "FEED_ENTRY_PIN" || type == "SUBSCRIBE_FEED_ENTRIES")
    return "feed:read";
  if (type == "FEED_ENTRY_PUBLISH") return "feed:publish";
  if (type == "FEED_CREATE" || type == "FEED_ARCHIVE") return "feed:manage";
  if (type == "CONTACT_PROFILE_GET") return "contactProfile:read";
  return std::nullopt;
}

// Maps an event's type to the name the app sees. A type that is absent from the table, or an empty
// one, becomes "aggregate.changed", so the app still learns that something changed.
std::string sdkChangeType(std::string_view eventType) {
  static const std::map<std::string, std::string, std::less<>> table{
      {"AssetItemCreated", "assetItem.created"},
      {"AssetItemUpdated", "assetItem.updated"},
      {"AssetItemDeleted", "assetItem.deleted"},
      {"AssetItemArchived", "assetItem.archived"},
      {"AssetItemUnarchived", "assetItem.unarchived"},
      {"AssetItemDraftPublished", "assetItem.draftPublished"},
      {"AssetItemDraftDiscarded", "assetItem.draftDiscarded"},
      {"AssetItemDraftSaved", "assetItem.draftSaved"},
      {"AssetItemsReplaced", "assetItem.replaced"},
      {"AssetPinned", "assetItem.pinned"},
      {"AssetUnpinned", "assetItem.unpinned"},
      {"AssetRecentAccess", "assetItem.recentAccess"},
      {"AssetAttachmentCreated", "assetAttachment.created"},
      {"AssetAttachmentUpdated", "assetAttachment.updated"},
      {"AssetAttachmentDeleted", "assetAttachment.deleted"},
      {"AssetAttachmentsForItemDeleted", "assetAttachment.bulkDeleted"},
      {"AssetAttachmentBlobStored", "assetAttachment.blobStored"},
      {"VaultMetaUpdated", "vault.metaUpdated"},
      {"VaultDisplayNameChanged", "vault.displayNameChanged"},
      {"VaultSyncEnabled", "vault.syncEnabled"},
      {"VaultSyncDisabled", "vault.syncDisabled"},
      {"FeedEntryProjected", "feedEntry.projected"},
      {"FeedEntryRevoked", "feedEntry.revoked"},
  };
  const auto it = table.find(eventType);
  return it == table.end() ? "aggregate.changed" : it->second;
}

// Reads the leading integer of the cursor and ignores what follows: " 12abc" gives 12, "abc" gives
// 0, and a negative number gives 0. Bad cursors therefore restart the list instead of failing.
std::int64_t sdkCursorOffset(const Json& request) {
  const std::string* cursor = sdkTextMember(request, "cursor");
  if (!cursor) return 0;
  std::size_t i = 0;
  while (i < cursor->size() && std::isspace(static_cast<unsigned char>((*cursor)[i]))) ++i;
  bool negative = false;
  // Either sign is stepped over, but only '-' sets the flag.
  if (i < cursor->size() && ((*cursor)[i] == '-' || (*cursor)[i] == '+')) negative = (*cursor)[i++] == '-';
  std::int64_t value = 0;
  // Small enough that value * 10 plus a digit still fits: the largest value allowed through gives
  // a product 90 below the maximum rounded down to tens, and a digit adds at most 9.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 10 - 9;
  for (; i < cursor->size() && std::isdigit(static_cast<unsigned char>((*cursor)[i])); ++i) {
    if (value > kMax) return negative ? 0 : std::numeric_limits<std::int64_t>::max() / 2;
    value = value * 10 + ((*cursor)[i] - '0');
  }
  return negative ? 0 : value;
}

// The fraction is cut off first, so 2.7 gives 2 and 0.9 becomes 0, which is below 1 and yields the
// fallback. With a cap of 100, 250 gives 100. The fallback itself is not capped.
std::int64_t sdkPageSize(const Json& request, std::int64_t fallback, std::int64_t cap) {
  const auto it = request.find("pageSize");
  if (it == request.end() || !it->is_number()) return fallback;
  const double raw = std::trunc(it->get<double>());
  if (!std::isfinite(raw) || raw < 1) return fallback;
  // A cap of zero or less means no cap from the caller. The 1e15 bound then keeps the conversion
  // from double to a 64-bit integer in range.
  const double limit = cap > 0 ? static_cast<double>(cap) : 1e15;
  return static_cast<std::int64_t>(raw > limit ? limit : raw);
}

// Returns true when the key was not held. keys_ answers the lookup and order_ remembers arrival,
// and both must hold the same keys. Seeing a key again does not renew its place: with capacity 2,
// inserting a, b, a, c drops a, and a counts as new afterwards.
bool RecentKeySet::insert(const std::string& key) {
  if (keys_.count(key) != 0) return false;
  keys_.insert(key);
  order_.push_back(key);
  if (order_.size() > capacity_) {
    // The set is cleared first because pop_front destroys the string that names the key to erase.
    keys_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

// All state of one bound app. Dropping it ends the app's access, but the subscriptions must be
// ended first, which teardown does.
struct SdkHostBridge::Binding {
  std::string id;
  // Taken from a counter at each bind. Event callbacks capture this number instead of a pointer,
  // so one that arrives after its binding is gone is recognised and ignored.
  std::uint64_t serial = 0;
  std::string vaultId;
  std::string appId;
  std::vector<std::string> granted;
  SdkPushSink sink;
  // Set by handle after a PING. Until then events are dropped, not queued.
  bool handshakeComplete = false;

  struct EventSubscription {
    // Unset means no restriction by category; the same holds for the aggregate types below.
    std::optional<std::string> category;
    std::optional<std::vector<std::string>> aggregateTypes;
    // Belongs to the subscription, so subscribing again starts with an empty memory and an event
    // pushed before may be pushed once more.
    RecentKeySet pushed{kSdkPushedKeyCapacity};
    // Cancels the vault subscription. It can still be empty while subscribeVaultEvents is running,
    // which is why the end functions test it before the call.
    std::function<void()> end;
  };
  std::unique_ptr<EventSubscription> events;

  struct FeedEntrySubscription {
    std::vector<std::string> feedIds;
    RecentKeySet pushed{kSdkPushedKeyCapacity};
    std::function<void()> end;
  };
  std::unique_ptr<FeedEntrySubscription> feedEntries;
};

SdkHostBridge::SdkHostBridge(SdkBridgePorts ports) : ports_(std::move(ports)) {}

// The vault's callbacks capture this, so they have to be cancelled before the object goes away.
SdkHostBridge::~SdkHostBridge() { teardown(); }

// Replaces the current binding, if there is one, and returns the new id that handle and unbind
// expect. The new binding starts with no subscriptions and no handshake, even for the same app and
// vault.
std::string SdkHostBridge::bind(std::string vaultId, std::string appId, std::vector<std::string> grantedPermissions,
                                SdkPushSink sink) {
  teardown();
  auto binding = std::make_unique<Binding>();
  binding->id = ports_.newId();
  binding->serial = nextSerial_++;
  binding->vaultId = std::move(vaultId);
  binding->appId = std::move(appId);
  binding->granted = std::move(grantedPermissions);
  binding->sink = std::move(sink);
  binding_ = std::move(binding);
  return binding_->id;
}

// An id from an earlier binding does nothing, so a late unbind cannot remove its successor.
void SdkHostBridge::unbind(std::string_view bindingId) {
  if (isBound(bindingId)) teardown();
}

void SdkHostBridge::teardown() {
  if (!binding_) return;
  endEventSubscription(*binding_);
  endFeedEntrySubscription(*binding_);
  binding_.reset();
}

bool SdkHostBridge::isBound(std::string_view bindingId) const { return binding_ && binding_->id == bindingId; }

void SdkHostBridge::endEventSubscription(Binding& binding) {
  if (!binding.events) return;
  // The subscription is moved out before end runs, so a nested call or an event delivered
  // meanwhile finds none and returns early instead of ending it twice.
  auto subscription = std::move(binding.events);
  if (subscription->end) subscription->end();
}

void SdkHostBridge::endFeedEntrySubscription(Binding& binding) {
  if (!binding.feedEntries) return;
  auto subscription = std::move(binding.feedEntries);
  if (subscription->end) subscription->end();
}

// No value means the message gets no reply: the binding id is stale or the message is malformed.
// Past that point each request gets exactly one answer, since exceptions from dispatch turn into
// ERR replies with the request's id. SdkBridgeError keeps its own code and other standard
// exceptions become INTERNAL.
std::optional<Json> SdkHostBridge::handle(std::string_view bindingId, const Json& message) {
  if (!isBound(bindingId) || !isSdkBridgeRequest(message)) return std::nullopt;
  Binding& binding = *binding_;
  const std::string id = message["id"].get<std::string>();
  const bool ping = message["type"] == "PING";
  Json answer;
  try {
    answer = dispatch(binding, message);
  } catch (const SdkBridgeError& e) {
    answer = sdkErrorReply(e.code(), e.what(), id);
  } catch (const std::exception& e) {
    const std::string text = e.what();
    answer = sdkErrorReply("INTERNAL", text.empty() ? "Unexpected error." : text, id);
  }
  // The handler may have ended the binding (a lock while it ran); the handshake belongs to it only.
  if (ping && binding_ && binding_->id == bindingId) binding_->handshakeComplete = true;
  return answer;
}

// Expects a message that isSdkBridgeRequest accepted. The order matters: the lock check covers all
// types including PING, and the permission check comes before any handler touches the vault.
Json SdkHostBridge::dispatch(Binding& binding, const Json& request) {
  const std::string id = request["id"].get<std::string>();
  const std::string type = request["type"].get<std::string>();
  const auto unlocked = ports_.vault->unlockedVaultId();
  // Another vault being unlocked also counts as locked, because the grants belong to the vault
  // named at bind.
  if (!unlocked || *unlocked != binding.vaultId) return sdkErrorReply("LOCKED", "Vault is locked.", id);
  if (type == "PING") return sdkOkReply(id, Json{{"protocolVersion", kSdkProtocolVersion}});
  const std::string* category = sdkTextMember(request, "category");
  // A missing category becomes an empty string. This only happens for types whose permission does
  // not use it, as the ITEMS types were already required to carry one.
  const auto needed = requiredPermissionForSdkRequest(type, category ? *category : std::string());
  if (needed && !hasMicroAppPermission(binding.granted, *needed))
    return sdkErrorReply("PERMISSION_DENIED", "Permission denied.", id);

  if (type == "GET_STATUS")
    return sdkOkReply(id, Json{{"unlocked", true},
                               {"vaultId", *unlocked},
                               {"displayName", ports_.vault->displayName()},
                               {"isWriter", ports_.vault->isWriter()}});
  // rfind with position 0 can match only at the start, so this is a prefix test.
  if (type.rfind("ITEMS_", 0) == 0) return sdkOkReply(id, handleItems(binding, type, request));
  if (type == "PLATFORM_SHARE_TEXT") {
    ports_.vault->shareText(request["text"].get<std::string>());
    return sdkOkReply(id, Json{{"shared", true}});
  }
  if (type == "SUBSCRIBE_EVENTS") return sdkOkReply(id, subscribeEvents(binding, request));
  if (type == "UNSUBSCRIBE_EVENTS") {
    endEventSubscription(binding);
    return sdkOkReply(id, nullptr);
  }
  if (type == "SUBSCRIBE_FEED_ENTRIES") return sdkOkReply(id, subscribeFeedEntries(binding, request));
  if (type == "UNSUBSCRIBE_FEED_ENTRIES") {
    endFeedEntrySubscription(binding);
    return sdkOkReply(id, nullptr);
  }
  if (sdkIsFeedType(type)) return sdkOkReply(id, handleSdkFeedRequest(ports_.feeds, *ports_.vault, binding.granted, request, ports_.nowMs()));
  if (type == "CONTACT_PROFILE_GET")
    return sdkOkReply(id, handleSdkContactProfileGet(ports_.profile, binding.granted, request));
  // Reached only by a type that sdkMembersValid accepts but no branch above serves. Adding a
  // request type means changing sdkMembersValid, requiredPermissionForSdkRequest and this method
  // together.
  return sdkErrorReply("BAD_REQUEST", "Unsupported request.", id);
}

// Serves the four ITEMS types. The permission was already checked for the category the request
// names, so each branch must keep to items of that category.
Json SdkHostBridge::handleItems(Binding&, const std::string& type, const Json& request) {
  const std::string category = request["category"].get<std::string>();
  // This must come before the lookups below and in sdkCheckFields, which use the table entry
  // without testing that it exists.
  if (sdkItemFieldAllowlist().find(category) == sdkItemFieldAllowlist().end())
    throw SdkBridgeError("BAD_REQUEST", "Unsupported category.");
  SdkVaultPort& vault = *ports_.vault;
  if (type == "ITEMS_LIST") {
    const std::int64_t offset = sdkCursorOffset(request);
    // 50 rows unless the app asks otherwise, with no cap beyond the one built into sdkPageSize.
    const std::int64_t limit = sdkPageSize(request, 50, 0);
    Json rows = Json::array();
    const auto page = vault.listItems(category, offset, limit);
    for (const auto& row : page) rows.push_back(Json{{"id", row.id}, {"title", row.title}, {"category", row.category}});
    Json out{{"rows", std::move(rows)}};
    // A full page suggests more rows: offset 50 with limit 50 and 50 rows gives cursor "100". If
    // the list ends exactly there, the next request returns no rows and no cursor.
    if (static_cast<std::int64_t>(page.size()) == limit) out["nextCursor"] = std::to_string(offset + limit);
    return out;
  }
  // Compares the stored category with the requested one. Without this, an app granted only notes
  // could name the id of a credential and reach it. A missing item and one of another category
  // give the same error, so the app cannot tell them apart.
  const auto readOwn = [&](const std::string& itemId) {
    auto item = vault.readItem(itemId);
    if (!item || item->row.category != category) throw SdkBridgeError("NOT_FOUND", "Item not found.");
    return std::move(*item);
  };
  const auto& allowed = sdkItemFieldAllowlist().find(category)->second;
  if (type == "ITEMS_READ") {
    const SdkItem item = readOwn(request["itemId"].get<std::string>());
    // Only allow-listed fields are copied, so anything else in the stored payload stays out of the
    // reply. Fields the item lacks are left out, not set to null.
    Json fields = Json::object();
    if (item.payload.is_object())
      for (const auto& key : allowed) {
        const auto it = item.payload.find(key);
        if (it != item.payload.end()) fields[key] = *it;
      }
    return Json{{"id", item.row.id}, {"title", item.row.title}, {"category", item.row.category}, {"fields", fields}};
  }
  if (type == "ITEMS_CREATE") {
    vault.assertVaultWritable();
    Json fields = request["payload"];
    const std::string* title = sdkTextMember(fields, "title");
    const std::string trimmedTitle = title ? sdkTrim(*title) : std::string();
    if (trimmedTitle.empty()) throw SdkBridgeError("BAD_REQUEST", "Field \"title\" is required.");
    // The title goes to createItem separately, and the field check would refuse it because it is
    // on no allow-list.
    fields.erase("title");
    sdkCheckFields(category, fields);
    const SdkItemRow row = vault.createItem(category, trimmedTitle, fields);
    return Json{{"id", row.id}, {"title", row.title}, {"category", row.category}};
  }
  // ITEMS_UPDATE
  vault.assertVaultWritable();
  const std::string itemId = request["itemId"].get<std::string>();
  // Reading first confirms the item's category before anything is written, and supplies the
  // payload to merge into.
  SdkItem item = readOwn(itemId);
  const Json& patch = request["payload"];
  sdkCheckFields(category, patch);
  // Starts from the full stored payload, so fields the app cannot see survive the update. The
  // merge is one level deep: {"username":"a","url":"b"} with patch {"url":"c"} gives
  // {"username":"a","url":"c"}. A null in the patch is stored as null and does not remove the
  // field.
  Json payload = item.payload.is_object() ? item.payload : Json::object();
  for (const auto& [key, value] : patch.items()) payload[key] = value;
  vault.updateItemPayload(itemId, payload);
  return Json{{"id", item.row.id}, {"updated", true}};
}

// Replaces any earlier event subscription. The requested types are checked before the old one is
// ended, so a refused request leaves it running. One uncovered type refuses the whole request;
// without types, filtering is left to eventPermitted.
Json SdkHostBridge::subscribeEvents(Binding& binding, const Json& request) {
  std::optional<std::string> category;
  std::optional<std::vector<std::string>> aggregateTypes;
  const auto filter = request.find("filter");
  if (filter != request.end()) {
    if (const std::string* c = sdkTextMember(*filter, "category")) category = *c;
    const auto types = filter->find("aggregateTypes");
    if (types != filter->end()) aggregateTypes = types->get<std::vector<std::string>>();
  }
  if (aggregateTypes)
    for (const auto& type : *aggregateTypes)
      if (!sdkAggregateCovered(binding.granted, type)) throw SdkBridgeError("PERMISSION_DENIED", "Permission denied.");
  endEventSubscription(binding);
  auto subscription = std::make_unique<Binding::EventSubscription>();
  subscription->category = std::move(category);
  // An empty list is treated like an absent one; stored as it is, it would match no event.
  if (aggregateTypes && !aggregateTypes->empty()) subscription->aggregateTypes = std::move(aggregateTypes);
  binding.events = std::move(subscription);
  const std::uint64_t serial = binding.serial;
  // The subscription is already stored in the binding at this point, so an event delivered during
  // the call can find it.
  binding.events->end =
      ports_.vault->subscribeVaultEvents([this, serial](const Json& envelope) { onVaultEvent(serial, envelope); });
  return nullptr;
}

// Requires a live event subscription, which onVaultEvent has checked. It applies the app's own
// filter first and the grants second, and an event whose type or item category cannot be
// determined is refused.
bool SdkHostBridge::eventPermitted(const Binding& binding, const Json& envelope) {
  const auto& subscription = *binding.events;
  const std::string* eventCategory = sdkTextMember(envelope, "category");
  const std::string* aggregateType = sdkTextMember(envelope, "aggregateType");
  // Session events are withheld whatever the filter or grants say.
  if (!eventCategory || !aggregateType || *eventCategory == "session") return false;
  if (subscription.category && *subscription.category != *eventCategory) return false;
  if (subscription.aggregateTypes && !sdkListed(*subscription.aggregateTypes, *aggregateType)) return false;
  // A missing payload becomes null, for which sdkTextMember finds no members. The reference keeps
  // the temporary value alive until the method returns.
  const Json& payload = envelope.contains("payload") ? envelope["payload"] : Json();
  // The category of the item an event is about: carried by the event, else read from the item's row.
  const auto itemCategoryOf = [&](const Json& record, std::initializer_list<const char*> idKeys) -> std::optional<std::string> {
    if (const std::string* c = sdkTextMember(record, "category")) return *c;
    if (const std::string* c = sdkTextMember(payload, "category")) return *c;
    // Keys are tried in order, the record before the payload for each. The first id found decides,
    // even if the vault knows no category for it.
    for (const char* key : idKeys) {
      if (const std::string* itemId = sdkTextMember(record, key)) return ports_.vault->itemCategory(*itemId);
      if (const std::string* itemId = sdkTextMember(payload, key)) return ports_.vault->itemCategory(*itemId);
    }
    return std::nullopt;
  };
  if (*aggregateType == "asset-item") {
    const Json item = payload.is_object() && payload.contains("item") ? payload["item"] : Json::object();
    auto category = itemCategoryOf(item, {"id", "itemId", "assetItemId"});
    // The last resort for items is the envelope's aggregateId; attachments have no such fallback.
    if (!category) {
      if (const std::string* itemId = sdkTextMember(envelope, "aggregateId")) category = ports_.vault->itemCategory(*itemId);
    }
    // Either listing or reading the category is enough for item events, while attachment events
    // below need the read grant.
    return category && (hasMicroAppPermission(binding.granted, "items:list:" + *category) ||
                        hasMicroAppPermission(binding.granted, "items:read:" + *category));
  }
  if (*aggregateType == "asset-attachment") {
    const Json attachment = payload.is_object() && payload.contains("attachment") ? payload["attachment"] : Json::object();
    const auto category = itemCategoryOf(attachment, {"assetItemId", "itemId"});
    return category && hasMicroAppPermission(binding.granted, "items:read:" + *category);
  }
  if (*aggregateType == "vault") return hasMicroAppPermission(binding.granted, "vault:status");
  if (*aggregateType == "feed-entry") return hasMicroAppPermission(binding.granted, "feed:read");
  return false;
}

// Called by the vault for every event of this subscription. Events for a stale serial, an ended
// subscription or an app that has not yet sent PING are dropped for good.
void SdkHostBridge::onVaultEvent(std::uint64_t serial, const Json& envelope) {
  if (!binding_ || binding_->serial != serial || !binding_->events || !binding_->handshakeComplete) return;
  // The text test must come first: reading an absent key from a const JSON value with [] is
  // undefined.
  if (sdkTextMember(envelope, "vaultId") == nullptr || envelope["vaultId"] != binding_->vaultId) return;
  const std::string* eventId = sdkTextMember(envelope, "eventId");
  if (!eventId || !eventPermitted(*binding_, envelope)) return;
  // Comes after the permission check, so refused events take no room among the remembered ids. An
  // event id still remembered is not pushed twice.
  if (!binding_->events->pushed.insert(*eventId)) return;
  const Json& payload = envelope.contains("payload") ? envelope["payload"] : Json();
  const std::string* eventType = sdkTextMember(payload, "type");
  const auto& metadata = envelope.contains("metadata") ? envelope["metadata"] : Json();
  const auto origin = metadata.is_object() && metadata.contains("origin") ? metadata["origin"] : Json();
  const std::string* originKind = sdkTextMember(origin, "kind");
  // The app receives identifiers, the change type, the time and the origin, but not the payload;
  // it has to request the content, which goes through the permission checks again.
  binding_->sink(binding_->id, Json{{"protocolVersion", kSdkProtocolVersion},
                      {"type", "EVENT_NOTIFY"},
                      {"notification",
                       {{"eventId", *eventId},
                        {"aggregateType", envelope.value("aggregateType", "")},
                        {"aggregateId", envelope.value("aggregateId", "")},
                        {"changeType", sdkChangeType(eventType ? *eventType : std::string())},
                        {"occurredAt", envelope.value("occurredAt", 0.0)},
                        {"originKind", originKind ? *originKind : std::string("local-command")}}}});
}

// Ends the old subscription before anything else. dispatch has already required "feed:read", so
// the test here only repeats that condition for other callers. This subscription is separate from
// the one for events, and both can be active together.
Json SdkHostBridge::subscribeFeedEntries(Binding& binding, const Json& request) {
  endFeedEntrySubscription(binding);
  if (!hasMicroAppPermission(binding.granted, "feed:read")) return nullptr;
  auto subscription = std::make_unique<Binding::FeedEntrySubscription>();
  if (request.contains("feedIds")) subscription->feedIds = request["feedIds"].get<std::vector<std::string>>();
  binding.feedEntries = std::move(subscription);
  const std::uint64_t serial = binding.serial;
  binding.feedEntries->end =
      ports_.vault->subscribeVaultEvents([this, serial](const Json& envelope) { onFeedEvent(serial, envelope); });
  return nullptr;
}

// Applies the same gates as onVaultEvent, then leaves the choice of feed and the building of the
// message to sdkFeedEntryPush, whose empty result means there is nothing to send.
void SdkHostBridge::onFeedEvent(std::uint64_t serial, const Json& envelope) {
  if (!binding_ || binding_->serial != serial || !binding_->feedEntries || !binding_->handshakeComplete) return;
  if (sdkTextMember(envelope, "vaultId") == nullptr || envelope["vaultId"] != binding_->vaultId) return;
  if (!hasMicroAppPermission(binding_->granted, "feed:read")) return;
  auto push = sdkFeedEntryPush(envelope, binding_->feedEntries->feedIds);
  if (!push) return;
  // The key is the entry, such as "f1:e7", not the event. Several events that yield a push for one
  // entry therefore reach the app once, until the key has been displaced by newer ones or the app
  // subscribes again.
  if (!binding_->feedEntries->pushed.insert((*push)["feedId"].get<std::string>() + ":" +
                                            (*push)["entryId"].get<std::string>()))
    return;
  binding_->sink(binding_->id, *push);
}

}  // namespace obx::core::microapps
