// Feeds arbitrary messages to the micro-app bridge over an in-memory vault and feed store: the
// envelope check never throws, a message it refuses gets no answer, and every accepted request gets
// exactly one answer carrying its id, as OK or as ERR with one of the bridge's codes. Two messages
// per input (split at the first newline) exercise the handshake and the subscriptions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string_view>

#include "core/microapps/sdk_bridge.h"
#include "core/microapps/sdk_feeds.h"
#include "core/util/bounded_json.h"

namespace {

using namespace obx::core::microapps;
using nlohmann::json;

// Vault kept in memory and always unlocked as v1 with writing allowed, so requests get past those
// conditions and reach the item code.
struct MemoryVault : SdkVaultPort {
  // The transparent comparator lets find take a string_view without building a string. Rows are
  // listed in text order of the ids, so i10 comes before i2.
  std::map<std::string, SdkItem, std::less<>> items;
  std::function<void(const json&)> listener;
  std::optional<std::string> unlockedVaultId() override { return "v1"; }
  std::string displayName() override { return "Fuzz"; }
  bool isWriter() override { return true; }
  void assertVaultWritable() override {}
  std::vector<SdkItemRow> listItems(std::string_view category, std::int64_t offset, std::int64_t limit) override {
    std::vector<SdkItemRow> rows;
    // The offset counts down only on rows of the wanted category, as the category test comes
    // first. With offset 1, limit 1 and three matches, the first is skipped, the second is added
    // and the third meets a full page.
    for (const auto& [id, item] : items)
      if (item.row.category == category && offset-- <= 0 && static_cast<std::int64_t>(rows.size()) < limit)
        rows.push_back(item.row);
    return rows;
  }
  std::optional<SdkItem> readItem(std::string_view id) override {
    const auto it = items.find(id);
    return it == items.end() ? std::nullopt : std::optional(it->second);
  }
  SdkItemRow createItem(std::string_view category, std::string_view title, const json& fields) override {
    // Nothing erases items, so the size gives an unused id each time: i0, then i1.
    const std::string id = "i" + std::to_string(items.size());
    items[id] = SdkItem{SdkItemRow{id, std::string(title), std::string(category)}, fields};
    json event{{"eventId", "e-" + id}, {"vaultId", "v1"}, {"aggregateType", "asset-item"}, {"aggregateId", id},
               {"category", "domain"}, {"occurredAt", 1}, {"payload", {{"type", "AssetItemCreated"}, {"item", {{"category", category}}}}}};
    // Runs inside the create call, after the item is stored, so a listener that reads the item
    // back finds it.
    if (listener) listener(event);
    return items[id].row;
  }
  void updateItemPayload(std::string_view id, const json& payload) override { items.find(id)->second.payload = payload; }
  std::optional<std::string> itemCategory(std::string_view id) override {
    const auto it = items.find(id);
    return it == items.end() ? std::nullopt : std::optional(it->second.row.category);
  }
  // Makes the bridge deal with a failing port: check has no try block, so an Error that escaped
  // handle would end the run.
  void shareText(std::string_view) override { throw obx::core::Error("no share sheet"); }
  std::function<void()> subscribeVaultEvents(std::function<void(const json&)> fn) override {
    // One listener is held at a time. The returned function captures this, so it must not be
    // called once the vault is gone.
    listener = std::move(fn);
    return [this] { listener = nullptr; };
  }
};

// Fixed feeds: f1 as publisher and f2 as subscriber. f2 is found only by id, since the role
// listing answers nothing but f1.
struct MemoryFeeds : SdkFeedsPort {
  std::vector<SdkFeedRow> listFeedsByRole(std::string_view role) override {
    if (role == "publisher") return {SdkFeedRow{"f1", "publisher", "T", "did:key:z", "active", ""}};
    return {};
  }
  std::optional<SdkFeedRow> getFeed(std::string_view feedId) override {
    if (feedId == "f1") return SdkFeedRow{"f1", "publisher", "T", "did:key:z", "active", ""};
    if (feedId == "f2") return SdkFeedRow{"f2", "subscriber", "T", "did:key:y", "active", ""};
    return std::nullopt;
  }
  std::optional<std::string> vaultKeyDid() override { return "did:key:z"; }
  std::optional<std::string> subscriptionStatus(std::string_view, std::string_view) override { return "active"; }
  std::vector<SdkFeedEntryRow> listEntries(std::string_view feedId, std::int64_t, std::int64_t limit) override {
    std::vector<SdkFeedEntryRow> out;
    // At most three entries, whatever the limit: a limit of 2 gives e0 and e1. Of these getEntry
    // knows only e0, so reading e1 takes the not-found path.
    for (std::int64_t i = 0; i < limit && i < 3; ++i) out.push_back(SdkFeedEntryRow{std::string(feedId), "e" + std::to_string(i), "did:key:z", i});
    return out;
  }
  std::optional<SdkFeedEntryRow> getEntry(std::string_view feedId, std::string_view entryId) override {
    if (entryId != "e0") return std::nullopt;
    return SdkFeedEntryRow{std::string(feedId), "e0", "did:key:z", 0};
  }
  obx::Bytes decryptEntry(const SdkFeedEntryRow&) override { return {1, 2, 3}; }
  void setEntryRead(std::string_view, std::string_view, std::optional<std::int64_t>) override {}
  void setEntryPinned(std::string_view, std::string_view, std::optional<std::int64_t>) override {}
  bool vaultKeysPresent() override { return true; }
  bool audienceValid(const json&) override { return true; }
  SdkPublishedEntry publishEntry(std::string_view, const obx::Bytes&, const std::optional<std::string>&) override {
    return {"p1", 5};
  }
  std::string createFeed(std::string_view, const json&, std::string_view) override { return "f3"; }
  void archiveFeed(std::string_view) override {}
};

// A code the bridge gains must be added here too, or check aborts on it.
const std::set<std::string> kCodes{"BAD_REQUEST", "PERMISSION_DENIED", "LOCKED", "NOT_FOUND", "NOT_WRITER", "INTERNAL"};

void check(SdkHostBridge& bridge, const std::string& binding, const json& message) {
  const bool accepted = isSdkBridgeRequest(message);
  const auto answer = bridge.handle(binding, message);
  // Both directions count: an accepted message without an answer aborts, and so does a refused one
  // with an answer.
  if (accepted != answer.has_value()) std::abort();
  if (!answer) return;
  if ((*answer)["id"] != message["id"]) std::abort();
  // A missing type reads as null here, equals neither ERR nor OK, and so aborts.
  const auto& type = (*answer)["type"];
  if (type == "ERR") {
    if (kCodes.count((*answer)["code"].get<std::string>()) == 0) std::abort();
  } else if (type != "OK") {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto split = text.find('\n');
  // Vault and feeds are new for each input, which keeps runs repeatable, and are declared before
  // the bridge so that they outlive it.
  MemoryVault vault;
  MemoryFeeds feeds;
  SdkHostBridge bridge(SdkBridgePorts{&vault, &feeds, nullptr, [] { return std::int64_t{7}; }, [] { return std::string("b"); }});
  const std::string binding =
      bridge.bind("v1", "fuzz",
                  {"vault:status", "platform:share-text", "items:list:note", "items:read:note", "items:create:note",
                   "items:update:note", "feed:read", "feed:publish", "feed:manage", "contactProfile:read"},
                  [](const std::string&, const json& push) {
                    // The object test must come first, because looking up a key in another JSON
                    // type throws. A push carries no id, which sets it apart from an answer.
                    if (!push.is_object() || push["protocolVersion"] != 1 || push.contains("id")) std::abort();
                  });
  // Both parts go to the same bridge, so the second message can use what the first left, such as
  // item i0. Without a newline the first part is the whole text and the second is empty; later
  // newlines stay in the second part.
  for (const auto part : {text.substr(0, split), split == std::string_view::npos ? std::string_view() : text.substr(split + 1)}) {
    const auto parsed = obx::util::parseBoundedJson(part);
    if (parsed) check(bridge, binding, parsed.value);
  }
  return 0;
}
