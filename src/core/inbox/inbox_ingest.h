// Inbox ingest: whatever arrives for a vault (a scanned or pasted link, a share file, a link to a
// hosted or inline share, a nearby transfer, a message waiting on the share relay) becomes one
// `InboxCandidate`, and one pipeline either stores it as an encrypted inbox row (deduplicated by its
// transport reference, refused when expired or addressed to another vault) or hands it to the handler
// of its type at once. Sources are transports in a registry owned by the `InboxService`, one per
// engine; features not built here reach the pipeline through the ports of `InboxPorts` (handlers,
// feed subscriptions, profile views, the relay acknowledgement, the sync scheduler). A type without a
// handler is answered "unsupported_type".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/data/vault_sql_client.h"
#include "core/events/bus.h"
#include "core/inbox/inbox_candidate.h"
#include "core/inbox/inbox_codes.h"
#include "core/inbox/inbox_store.h"
#include "core/keys/key_derivation.h"
#include "core/sync/sync_recorder.h"

namespace obx::core::inbox {

struct AutoApplyResult {
  bool ok = false;
  std::string messageType;
  std::string reason;  // "unsupported_type" or "apply_failed" when not ok
  std::optional<std::string> error;
  Json toJson() const;
};

struct PersistResult {
  VaultInboxMessage message;
  bool duplicate = false;
};

struct IngestResult {
  bool autoApplied = false;          // kind "auto_apply" (no row) or "inbox"
  std::optional<PersistResult> stored;
  std::optional<AutoApplyResult> applied;
  Json toJson() const;
};

// A handler of a message type applies a message at once (subsystem 11's handlers plug in here).
// Arguments: the vault id, the vault key, the sender's Key DID and the envelope. Failures throw.
using InboxMessageHandler = std::function<void(const std::string& vaultId, const keys::AesKey& vaultKey,
                                               const std::optional<std::string>& senderDid, const Json& envelope)>;

struct InboxPorts {
  // Whether `subscriberDid` holds an active subscription to `feedId` of `publisherDid`.
  std::function<bool(const std::string& vaultId, const std::string& feedId, const std::string& subscriberDid,
                     const std::string& publisherDid)>
      hasActiveFeedSubscription;
  // Whether this vault views the sender's profile (not revoked, not expired).
  std::function<bool(const std::string& vaultId, const std::string& senderDid)> hasActiveProfileView;
  // Acknowledges "fetched" to the share relay for the share of a transport reference (failures ignored).
  std::function<void(const std::string& vaultId, const std::string& transportRefJson)> ackRelayShareFetched;
  // Whether this engine writes the vault's sync bookkeeping (cloud sync on and this engine the writer).
  std::function<bool(const std::string& vaultId)> recordsSyncDeletions;
};

// One transport: `ingest` turns an input into a candidate (nothing when the input holds none),
// `poll` fetches what waits for the vault.
struct InboxTransport {
  std::string kind;
  std::function<std::optional<InboxCandidate>(const InboxTransportContext&, const Json& input)> ingest;
  std::function<std::vector<InboxCandidate>(const InboxTransportContext&)> poll;
};

// The relay's side of polling: the listing (which throws when it fails) with each share's bytes.
// Without a configured relay it is not set and polling finds nothing.
using RelayInboxFetcher = std::function<std::vector<RelayInboxShare>(const InboxTransportContext&)>;

class InboxService {
 public:
  struct Deps {
    data::VaultSqlClient& sql;
    events::VaultEventBus& bus;
    sync::SyncRecorder& syncRecorder;
    std::function<int64_t()> now;
    std::function<std::string()> newId;  // events::newUuidV4 when empty
  };
  explicit InboxService(Deps deps);

  InboxPorts& ports() { return ports_; }
  void registerHandler(std::string messageType, InboxMessageHandler handler);
  // The handler an auto-applied message of `messageType` runs instead of the accepting one (a
  // contact's profile update differs from accepting their first profile).
  void registerAutoApplyHandler(std::string messageType, InboxMessageHandler handler);
  bool hasHandler(std::string_view messageType) const;
  // Runs the handler of `messageType` on an accepted message (its failure passes unchanged); false
  // when the type has no handler.
  bool runHandler(std::string_view messageType, const std::string& vaultId, const keys::AesKey& vaultKey,
                  const std::optional<std::string>& senderDid, const Json& envelope) const;
  void setRelayInboxFetcher(RelayInboxFetcher fetcher) { relayFetcher_ = std::move(fetcher); }

  // The registry: adds or replaces by kind; the built-in transports are registered when missing.
  void registerInboxTransport(InboxTransport transport);
  void ensureInboxTransports();
  std::vector<std::string> transportKinds() const;

  // The pipeline.
  IngestResult ingestInboxCandidate(const InboxTransportContext& context, const InboxCandidate& candidate);
  AutoApplyResult tryAutoApplyIngest(const InboxTransportContext& context, const InboxCandidate& candidate,
                                     bool force = false);
  PersistResult persistInboxCandidate(const InboxTransportContext& context, const InboxCandidate& candidate);

  // Dispatch to a transport's ingest: "Inbox transport \"<kind>\" is not available." for a kind without
  // one, "Nothing to import from this source." when it yields nothing, "Auto-applied message does not
  // create an inbox row." (or the apply's error) when the message was applied at once.
  PersistResult ingestViaTransport(const InboxTransportContext& context, std::string_view kind, const Json& input);

  // Polling: every polling transport's candidates in registration order, then each one ingested.
  // A failed apply is dropped (the relay keeps it for the next poll).
  struct PolledResult {
    std::optional<PersistResult> stored;
    bool autoApplied = false;
    std::string messageType;
  };
  std::vector<InboxCandidate> pollInboxTransports(const InboxTransportContext& context);
  std::vector<PolledResult> ingestPolledInboxMessages(const InboxTransportContext& context);

  // Expiry sweep: the expired ids, announced as "InboxMessagesExpired".
  std::vector<std::string> expireStale(const std::string& vaultId);

  // Removes one finished message from the history ("Inbox message not found.", "Only finished inbox
  // messages can be removed."); like pruning, the deletion is recorded for sync in the same
  // transaction when this engine writes the vault's sync bookkeeping.
  void removeFromHistory(const std::string& vaultId, const std::string& messageId);
  // Prunes the finished history (older than a year, beyond 200 rows), recording each deletion for
  // sync as `removeFromHistory` does; the deleted ids.
  std::vector<std::string> pruneHistory(const std::string& vaultId);

  // The entry for links opened, scanned or pasted. `context` is null while the vault is locked: the
  // link is kept for after the unlock and nothing is answered. Otherwise the answer holds the message
  // (null when the link was applied at once, or failed) and the notice ("inbox.ingest.added",
  // "inbox.ingest.duplicate") or the error key ("inbox.error.addMessage") with the failure's code.
  struct EntryResult {
    std::optional<VaultInboxMessage> message;
    std::optional<std::string> notice;
    std::optional<std::string> errorKey;
    std::optional<std::string> errorCode;
    std::optional<std::string> errorMessage;
    Json toJson() const;
  };
  EntryResult ingestUniversalMessageDeepLink(const InboxTransportContext* context, const std::string& vaultId,
                                             std::string_view linkOrM, std::optional<std::string> fragment);
  // A chosen share file (its bytes as Base64): notice "inbox.ingest.shareFileAdded" or the duplicate,
  // error key "inbox.error.importShareFile".
  EntryResult ingestInboxShareFile(const InboxTransportContext& context, std::string_view fileBase64);
  // After an unlock: the link kept while the vault was locked, if any.
  std::optional<EntryResult> consumeStashedInboxDeepLink(const InboxTransportContext& context);

  // The fragment of the link that delivered a message: sealed into the row and cached in memory.
  void keepShareFragment(const InboxTransportContext& context, const std::string& messageId,
                         std::string_view fragment);
  std::optional<std::string> readShareFragment(const InboxTransportContext& context, const std::string& messageId);
  void forgetShareFragment(const std::string& vaultId, const std::string& messageId);
  // Every lock empties the cache and drops a kept link.
  void clearShareFragmentCache();

 private:
  std::vector<InboxCandidate> pollRelayV2v(const InboxTransportContext& context);
  void registerBuiltins();

  Deps deps_;
  InboxPorts ports_;
  std::unordered_map<std::string, InboxMessageHandler> handlers_;
  std::unordered_map<std::string, InboxMessageHandler> autoApplyHandlers_;
  std::vector<InboxTransport> transports_;
  RelayInboxFetcher relayFetcher_;
  std::map<std::string, std::string> fragmentCache_;  // message id -> fragment text
  struct StashedLink {
    std::string vaultId;
    std::string value;
    std::optional<std::string> fragment;
  };
  std::optional<StashedLink> stashedLink_;
};

}  // namespace obx::core::inbox
