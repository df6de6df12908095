/*
 * Answers micro-app requests about feeds and contact profiles, and turns feed events into app
 * notifications. A feed request is matched on its type string; each branch runs its own access
 * checks, calls the port and builds the JSON reply, while a refusal leaves as a thrown bridge
 * error carrying a code. The branches that publish, create or archive first ask the vault whether
 * it can be written, and check that the keys are held before they change anything. No state is
 * kept here between calls: the feeds, entries and subscriptions live behind the ports.
 */
#include "core/microapps/sdk_feeds.h"

#include "core/microapps/micro_app_manifest.h"
#include "core/util/encoding.h"

namespace obx::core::microapps {

namespace {

// The description is left out when empty, and subscriptionStatus appears only on a subscriber feed
// when the vault has a key DID and a subscription is found. Apps must therefore treat both members
// as optional.
Json feedRecordJson(SdkFeedsPort& feeds, const SdkFeedRow& feed, const std::optional<std::string>& keyDid) {
  Json record{{"feedId", feed.feedId},
              {"role", feed.role},
              {"title", feed.title},
              {"publisherKeyDid", feed.publisherKeyDid},
              {"status", feed.status}};
  if (!feed.description.empty()) record["description"] = feed.description;
  if (feed.role == "subscriber" && keyDid) {
    const auto status = feeds.subscriptionStatus(feed.feedId, *keyDid);
    if (status) record["subscriptionStatus"] = *status;
  }
  return record;
}

Json feedEntryRecordJson(SdkFeedsPort& feeds, const SdkFeedEntryRow& entry) {
  Json record{{"feedId", entry.feedId},
              {"entryId", entry.entryId},
              {"publisherKeyDid", entry.publisherKeyDid},
              {"publishedAt", entry.publishedAt}};
  // A revoked entry returns before decryptEntry is called, so its content is never decrypted for
  // the app. The payload member stays present as an empty string, and readAt and pinnedAt are left
  // out.
  if (entry.revokedAt) {
    record["revokedAt"] = *entry.revokedAt;
    record["applicationPayload"] = "";
    return record;
  }
  record["applicationPayload"] = util::base64UrlEncode(feeds.decryptEntry(entry));
  if (entry.readAt) record["readAt"] = *entry.readAt;
  if (entry.pinnedAt) record["pinnedAt"] = *entry.pinnedAt;
  return record;
}

// Read access to a feed: readable when it is ours, or we hold an active subscription to it.
void requireFeedReadable(SdkFeedsPort& feeds, const std::vector<std::string>& granted, const std::string& feedId) {
  // The permission comes before the lookup, so an app without it gets the same answer whether or
  // not the feed exists.
  if (!hasMicroAppPermission(granted, "feed:read")) throw FeedSdkAccessError("PERMISSION_DENIED", "Permission denied.");
  const auto feed = feeds.getFeed(feedId);
  if (!feed) throw FeedSdkAccessError("NOT_FOUND", "Feed not found.");
  // Our own feed needs no subscription, so it is readable here even when the vault has no key DID.
  // The LOCKED answer below concerns subscriber feeds.
  if (feed->role == "publisher") return;
  const auto keyDid = feeds.vaultKeyDid();
  if (!keyDid || keyDid->empty()) throw FeedSdkAccessError("LOCKED", "Vault is locked.");
  const auto status = feeds.subscriptionStatus(feedId, *keyDid);
  // A subscription in a state other than "active" is refused in the same way as having none.
  if (!status || *status != "active") throw FeedSdkAccessError("PERMISSION_DENIED", "Feed not accessible.");
}

SdkFeedRow requirePublisherFeed(SdkFeedsPort& feeds, const std::string& feedId) {
  const auto feed = feeds.getFeed(feedId);
  // A feed we merely subscribe to gives the same NOT_FOUND as an unknown id.
  if (!feed || feed->role != "publisher") throw FeedSdkAccessError("NOT_FOUND", "Publisher feed not found.");
  return *feed;
}

void requireVaultKeys(SdkFeedsPort& feeds) {
  if (!feeds.vaultKeysPresent()) throw FeedSdkAccessError("LOCKED", "Vault is locked.");
}

SdkFeedEntryRow requireEntry(SdkFeedsPort& feeds, const std::string& feedId, const std::string& entryId) {
  const auto entry = feeds.getEntry(feedId, entryId);
  if (!entry) throw FeedSdkAccessError("NOT_FOUND", "Feed entry not found.");
  return *entry;
}

}  // namespace

Json handleSdkFeedRequest(SdkFeedsPort* port, SdkVaultPort& vault, const std::vector<std::string>& granted,
                          const Json& request, std::int64_t nowMs) {
  if (!port) throw SdkBridgeError("INTERNAL", "Feeds are not available.");
  SdkFeedsPort& feeds = *port;
  const std::string type = request["type"].get<std::string>();
  // Defaults to empty because listing and creating feeds work without an id. The other members are
  // read with operator[] on a const Json, which requires the key to exist, so requests must have
  // had their shape checked before they get here.
  const std::string feedId = request.value("feedId", "");

  if (type == "FEEDS_LIST") {
    std::vector<std::string> roles{"publisher", "subscriber"};
    if (request.contains("role")) roles = {request["role"].get<std::string>()};
    // Read once for the whole list and passed to each record, rather than asked again for each
    // feed.
    const auto keyDid = feeds.vaultKeyDid();
    Json out = Json::array();
    for (const auto& role : roles)
      for (const auto& feed : feeds.listFeedsByRole(role)) out.push_back(feedRecordJson(feeds, feed, keyDid));
    return Json{{"feeds", std::move(out)}};
  }
  if (type == "FEED_ENTRIES_LIST") {
    requireFeedReadable(feeds, granted, feedId);
    const std::int64_t offset = sdkCursorOffset(request);
    const std::int64_t limit = sdkPageSize(request, kSdkFeedPageDefault, kSdkFeedPageMax);
    const bool unreadOnly = request.value("unreadOnly", false);
    const bool pinnedOnly = request.value("pinnedOnly", false);
    std::vector<SdkFeedEntryRow> kept;
    for (auto& entry : feeds.listEntries(feedId, offset, limit + 1)) {
      if (unreadOnly && entry.readAt) continue;
      if (pinnedOnly && !entry.pinnedAt) continue;
      kept.push_back(std::move(entry));
    }
    Json items = Json::array();
    // Payloads are decrypted in this loop, after the filters, so an entry they dropped costs no
    // decryption.
    for (std::size_t i = 0; i < kept.size() && static_cast<std::int64_t>(i) < limit; ++i)
      items.push_back(feedEntryRecordJson(feeds, kept[i]));
    Json out{{"items", std::move(items)}};
    if (static_cast<std::int64_t>(kept.size()) > limit) out["nextCursor"] = std::to_string(offset + limit);
    return out;
  }
  if (type == "FEED_ENTRY_READ") {
    requireFeedReadable(feeds, granted, feedId);
    return Json{{"entry", feedEntryRecordJson(feeds, requireEntry(feeds, feedId, request["entryId"]))}};
  }
  if (type == "FEED_ENTRY_MARK_READ" || type == "FEED_ENTRY_PIN") {
    requireFeedReadable(feeds, granted, feedId);
    const std::string entryId = request["entryId"].get<std::string>();
    // Called for its throw alone: an unknown entry ends as NOT_FOUND before either setter runs.
    requireEntry(feeds, feedId, entryId);
    // True stores nowMs as the time of the change and false clears the stored time, so marking an
    // entry read a second time passes the newer time.
    if (type == "FEED_ENTRY_MARK_READ")
      feeds.setEntryRead(feedId, entryId, request["read"].get<bool>() ? std::optional(nowMs) : std::nullopt);
    else
      feeds.setEntryPinned(feedId, entryId, request["pinned"].get<bool>() ? std::optional(nowMs) : std::nullopt);
    return Json{{"updated", true}};
  }
  if (type == "FEED_ENTRY_PUBLISH") {
    vault.assertVaultWritable();
    const SdkFeedRow feed = requirePublisherFeed(feeds, feedId);
    if (feed.status == "archived") throw FeedSdkAccessError("BAD_REQUEST", "Feed is archived.");
    requireVaultKeys(feeds);
    const std::string& text = request["applicationPayload"].get_ref<const std::string&>();
    // Four Base64url characters carry three bytes, so a remainder of one is impossible: 5
    // characters hold 30 bits, which is 3 bytes and 6 bits left over. Remainders 2 and 3 stand for
    // one and two last bytes. Empty text passes this test.
    if (text.size() % 4 == 1) throw SdkBridgeError("BAD_REQUEST", "Invalid application payload.");
    Bytes bytes;
    try {
      bytes = util::base64UrlDecode(text);
    } catch (const std::exception&) {
      throw SdkBridgeError("BAD_REQUEST", "Invalid application payload.");
    }
    std::optional<std::string> contentType;
    if (request.contains("hints") && request["hints"].contains("contentType"))
      contentType = request["hints"]["contentType"].get<std::string>();
    const auto published = feeds.publishEntry(feedId, bytes, contentType);
    // When the stored time cannot be read back, the request's own time is reported, so publishedAt
    // is always a number.
    return Json{{"entryId", published.entryId}, {"publishedAt", published.publishedAt.value_or(nowMs)}};
  }
  if (type == "FEED_CREATE") {
    vault.assertVaultWritable();
    // Checked before the keys, so a bad audience is reported as such even while the vault is
    // locked.
    if (!feeds.audienceValid(request["audience"])) throw SdkBridgeError("BAD_REQUEST", "Invalid audience.");
    requireVaultKeys(feeds);
    const std::string feed =
        feeds.createFeed(request["title"].get<std::string>(), request["audience"], request.value("description", ""));
    return Json{{"feedId", feed}};
  }
  if (type == "FEED_ARCHIVE") {
    vault.assertVaultWritable();
    // The returned row is not needed; the call makes sure that the feed exists and is ours.
    requirePublisherFeed(feeds, feedId);
    requireVaultKeys(feeds);
    feeds.archiveFeed(feedId);
    return Json{{"archived", true}};
  }
  throw SdkBridgeError("BAD_REQUEST", "Unsupported request.");
}

Json handleSdkContactProfileGet(SdkProfilePort* profile, const std::vector<std::string>& granted, const Json& request) {
  // Kept outside the try block, because the handler below would turn this PERMISSION_DENIED into
  // INTERNAL.
  if (!hasMicroAppPermission(granted, "contactProfile:read"))
    throw ContactProfileSdkAccessError("PERMISSION_DENIED", "Permission denied.");
  try {
    // No port, a disabled feature and a missing vault key all answer JSON null, the same as a
    // contact without a snapshot. The null test must come first, as the other two go through the
    // pointer.
    if (!profile || !profile->featureEnabled() || !profile->vaultKeyPresent()) return nullptr;
    const auto snapshot = profile->loadProfileViewSnapshot(request["contactId"].get<std::string>());
    if (!snapshot) return nullptr;
    // Members missing from the snapshot become an empty object and an empty array. A snapshot that
    // is not an object makes value() throw, which ends as INTERNAL.
    return Json{{"fields", snapshot->value("fields", Json::object())},
                {"issuanceClaims", snapshot->value("issuanceClaims", Json::array())}};
  } catch (const std::exception&) {
    throw SdkBridgeError("INTERNAL", "Could not read contact profile.");
  }
}

// Works as a filter: an envelope with missing or wrongly typed members gives nothing instead of
// throwing, so unrelated events can be passed in.
std::optional<Json> sdkFeedEntryPush(const Json& envelope, const std::vector<std::string>& feedIds) {
  if (!envelope.is_object() || !envelope.contains("payload")) return std::nullopt;
  const Json& payload = envelope["payload"];
  if (!payload.is_object()) return std::nullopt;
  const auto type = payload.find("type");
  if (type == payload.end() || !type->is_string()) return std::nullopt;
  const bool revoked = *type == "FeedEntryRevoked";
  // Projected and published events lead to the same push; a revocation differs only by the extra
  // flag set at the end.
  if (!revoked && *type != "FeedEntryProjected" && *type != "FeedEntryPublished") return std::nullopt;
  const auto entry = payload.find("entry");
  if (entry == payload.end() || !entry->is_object()) return std::nullopt;
  // These checks make the later operator[] and get calls valid, because on a const Json the key
  // must be present.
  for (const char* key : {"feedId", "entryId", "publisherKeyDid"}) {
    const auto it = entry->find(key);
    if (it == entry->end() || !it->is_string()) return std::nullopt;
  }
  const auto publishedAt = entry->find("publishedAt");
  if (publishedAt == entry->end() || !publishedAt->is_number()) return std::nullopt;
  const std::string feedId = (*entry)["feedId"].get<std::string>();
  if (!feedIds.empty()) {
    bool listed = false;
    for (const auto& id : feedIds) listed = listed || id == feedId;
    if (!listed) return std::nullopt;
  }
  // Carries identifiers and the time but no content; an app gets the payload through a read
  // request, which applies the access rules.
  Json push{{"protocolVersion", kSdkProtocolVersion},
            {"type", "FEED_ENTRY_NOTIFY"},
            {"feedId", feedId},
            {"entryId", (*entry)["entryId"]},
            {"publisherKeyDid", (*entry)["publisherKeyDid"]},
            {"publishedAt", *publishedAt}};
  if (revoked) push["revoked"] = true;
  return push;
}

}  // namespace obx::core::microapps
