// The receiving side's assemblies of nearby bulk transfers: one per inbox message, holding each
// attachment's decrypted chunks until every reference is complete, then the assembled files until
// the inbox accepts or declines the message. An incomplete assembly fails after 600 s.
//
// The inbox message carries the state: "awaiting_chunks" with its progress while chunks arrive,
// "complete" once assembled, "failed" with "bulk_hash_mismatch", "bulk_incomplete" or
// "webrtc_failed". The store is a port, so this runs without a database in tests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/attachment_crypto.h"
#include "core/nearby/audio_engine.h"

namespace obx::core::nearby {

inline constexpr std::int64_t kNearbyBulkSessionTtlMs = 600'000;  // NEARBY_BULK_SESSION_TTL_MS

struct NearbyBulkProgress {
  std::int64_t receivedChunks = 0;
  std::int64_t totalChunks = 0;
  std::int64_t attachmentCount = 0;
};

struct NearbyBulkStore {
  // Writes the state (and progress, and a failure's code) on the inbox message.
  std::function<void(const std::string& vaultId, const std::string& messageId, const std::string& state,
                     const NearbyBulkProgress& progress, const std::optional<std::string>& errorCode)>
      storeState;
};

struct NearbyBulkChunkResult {
  bool complete = false;
  std::int64_t receivedChunks = 0;
  std::int64_t totalChunks = 0;
};

// "hash" -> bulk_hash_mismatch; "timed out" or "incomplete" -> bulk_incomplete; else webrtc_failed.
std::string nearbyBulkFailureCode(const std::string& message);

class NearbyBulkAssemblies {
 public:
  NearbyBulkAssemblies(std::shared_ptr<PxpClock> clock, NearbyBulkStore store)
      : clock_(std::move(clock)), store_(std::move(store)) {}
  ~NearbyBulkAssemblies();

  void startNearbyBulkAssembly(const std::string& vaultId, const std::string& messageId,
                               std::vector<codec::BulkAttachmentRef> references,
                               std::function<void(const NearbyBulkProgress&)> onProgress = {});
  // "Bulk assembly session is not active.", "Unknown bulk attachment reference." (PxpError);
  // a chunk index already held is ignored. Completing checks sizes and hashes and throws their
  // refusal to this caller.
  NearbyBulkChunkResult addNearbyBulkChunk(const std::string& messageId, const std::string& refId,
                                           std::uint32_t chunkIndex, Bytes plaintext);
  void failNearbyBulkAssembly(const std::string& vaultId, const std::string& messageId, const std::string& errorCode);
  // The assembled files, or nothing while incomplete (or unknown).
  std::optional<std::vector<codec::AssembledAttachment>> getNearbyBulkAttachments(const std::string& messageId) const;
  void discardNearbyBulkAssembly(const std::string& messageId);
  bool isActive(const std::string& messageId) const { return sessions_.count(messageId) != 0; }

 private:
  struct Session {
    std::string vaultId;
    std::vector<codec::BulkAttachmentRef> references;
    std::map<std::string, std::map<std::uint32_t, Bytes>> chunks;
    std::optional<std::vector<codec::AssembledAttachment>> assembled;
    std::function<void(const NearbyBulkProgress&)> onProgress;
    PxpClock::Cancel cancelTimer;
    NearbyBulkProgress progress;
  };
  void drop(const std::string& messageId);

  std::shared_ptr<PxpClock> clock_;
  NearbyBulkStore store_;
  std::map<std::string, Session> sessions_;
};

}  // namespace obx::core::nearby
