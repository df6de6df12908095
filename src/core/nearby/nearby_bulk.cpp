/*
 * Gathers the chunks of a message's attachments in memory and joins them once all have arrived.
 * Sessions are keyed by message id: a start opens one and sets its timeout, each added chunk moves
 * the progress on, and the chunk that fills the last gap triggers assembly. The result then stays
 * in the session until it is discarded, failed or started anew. Each change of state is also
 * reported through store_.storeState, if that is set.
 */
#include "core/nearby/nearby_bulk.h"

#include <algorithm>

#include "core/crypto/crypto.h"
#include "core/nearby/pxp_error.h"

namespace obx::core::nearby {

std::string nearbyBulkFailureCode(const std::string& message) {
  std::string lower = message;
  // tolower is defined only for unsigned char values and EOF, so the parameter type keeps bytes
  // above 127 from arriving as negative numbers.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // The order decides when several words match: "hash incomplete" gives bulk_hash_mismatch. "Bulk
  // transfer timed out." gives bulk_incomplete, and text without a known word falls through to
  // webrtc_failed.
  if (lower.find("hash") != std::string::npos) return "bulk_hash_mismatch";
  if (lower.find("timed out") != std::string::npos || lower.find("incomplete") != std::string::npos)
    return "bulk_incomplete";
  return "webrtc_failed";
}

NearbyBulkAssemblies::~NearbyBulkAssemblies() {
  // The timer callbacks hold `this`, so none may be left to fire once the object is gone.
  for (auto& [id, session] : sessions_)
    if (session.cancelTimer) session.cancelTimer();
}

void NearbyBulkAssemblies::startNearbyBulkAssembly(const std::string& vaultId, const std::string& messageId,
                                                   std::vector<codec::BulkAttachmentRef> references,
                                                   std::function<void(const NearbyBulkProgress&)> onProgress) {
  // A second start for the same message replaces the first. Its timer has to go too, or the old
  // timeout would fail the new session.
  drop(messageId);
  Session session;
  session.vaultId = vaultId;
  session.progress.attachmentCount = static_cast<std::int64_t>(references.size());
  for (const auto& ref : references) {
    // References of 3 and 5 chunks give a total of 8. The empty entry made for each reference is
    // what later marks its id as known.
    session.progress.totalChunks += ref.chunkCount;
    session.chunks[ref.refId];
  }
  session.references = std::move(references);
  session.onProgress = std::move(onProgress);
  // Copied now because the session is moved into the map before the state is stored.
  const NearbyBulkProgress progress = session.progress;
  session.cancelTimer = clock_->schedule(kNearbyBulkSessionTtlMs, [this, messageId] {
    // The session is looked up by id when the timer fires, since it may have been dropped or
    // completed by then.
    auto found = sessions_.find(messageId);
    if (found == sessions_.end() || found->second.assembled) return;
    // This timer has already fired, so drop must not cancel it.
    found->second.cancelTimer = nullptr;
    failNearbyBulkAssembly(found->second.vaultId, messageId, nearbyBulkFailureCode("Bulk transfer timed out."));
  });
  sessions_[messageId] = std::move(session);
  if (store_.storeState) store_.storeState(vaultId, messageId, "awaiting_chunks", progress, std::nullopt);
}

NearbyBulkChunkResult NearbyBulkAssemblies::addNearbyBulkChunk(const std::string& messageId, const std::string& refId,
                                                               std::uint32_t chunkIndex, Bytes plaintext) {
  auto found = sessions_.find(messageId);
  if (found == sessions_.end() || found->second.assembled)
    throw pxpError("bulk_not_active", "Bulk assembly session is not active.");
  Session& session = found->second;
  auto chunks = session.chunks.find(refId);
  if (chunks == session.chunks.end()) throw pxpError("bulk_unknown_ref", "Unknown bulk attachment reference.");
  // The result needs no check against end(): the keys of `chunks` were made from these same
  // references.
  const auto ref = std::find_if(session.references.begin(), session.references.end(),
                                [&](const auto& r) { return r.refId == refId; });
  // Indices past the reference's count would only pile up: the sender is broken.
  if (chunkIndex >= ref->chunkCount) throw pxpError("bulk_incomplete", "Bulk chunk index is out of range.");
  // A chunk that arrives twice keeps its first copy and changes neither the count nor the stored
  // state.
  if (!chunks->second.emplace(chunkIndex, std::move(plaintext)).second) {
    crypto::wipe(plaintext);
    return {false, session.progress.receivedChunks, session.progress.totalChunks};
  }
  ++session.progress.receivedChunks;
  // `session` refers into sessions_ and is used again below, so neither callback may drop or
  // restart this message's assembly.
  if (session.onProgress) session.onProgress(session.progress);
  if (store_.storeState) store_.storeState(session.vaultId, messageId, "awaiting_chunks", session.progress, std::nullopt);
  // Indices are unique and below the count, so a full size means that no piece is missing. With
  // references of 3 and 5 chunks, 3 and 4 pieces are not enough.
  const bool all = std::all_of(session.references.begin(), session.references.end(), [&](const auto& ref) {
    return session.chunks[ref.refId].size() >= ref.chunkCount;
  });
  if (!all) return {false, session.progress.receivedChunks, session.progress.totalChunks};
  std::vector<codec::AssembledAttachment> assembled;
  for (const auto& ref : session.references) assembled.push_back(codec::assembleBulkAttachment(ref, session.chunks[ref.refId]));
  // The pieces are wiped only after every attachment has been built from them.
  for (auto& [id, pieces] : session.chunks)
    for (auto& [index, bytes] : pieces) crypto::wipe(bytes);
  session.chunks.clear();
  if (session.cancelTimer) session.cancelTimer();
  session.cancelTimer = nullptr;
  // From here on the session takes no more chunks: a late one throws bulk_not_active, even a
  // repeat.
  session.assembled = std::move(assembled);
  session.progress.receivedChunks = session.progress.totalChunks;
  if (store_.storeState) store_.storeState(session.vaultId, messageId, "complete", session.progress, std::nullopt);
  return {true, session.progress.totalChunks, session.progress.totalChunks};
}

void NearbyBulkAssemblies::failNearbyBulkAssembly(const std::string& vaultId, const std::string& messageId,
                                                  const std::string& errorCode) {
  NearbyBulkProgress progress;
  auto found = sessions_.find(messageId);
  // Copied before the drop, so the failed state still tells how far the transfer came. Without a
  // session a default progress is stored, and the failure is recorded all the same.
  if (found != sessions_.end()) progress = found->second.progress;
  drop(messageId);
  if (store_.storeState) store_.storeState(vaultId, messageId, "failed", progress, errorCode);
}

// Gives nullopt both for an unknown message and for one still waiting for chunks. The result is a
// copy, so it outlives a later discard.
std::optional<std::vector<codec::AssembledAttachment>> NearbyBulkAssemblies::getNearbyBulkAttachments(
    const std::string& messageId) const {
  auto found = sessions_.find(messageId);
  if (found == sessions_.end()) return std::nullopt;
  return found->second.assembled;
}

// Unlike a failure, this stores no state.
void NearbyBulkAssemblies::discardNearbyBulkAssembly(const std::string& messageId) { drop(messageId); }

// Does nothing for an unknown id, so callers need not check first. The timer is cancelled and the
// pieces still held are wiped before the entry goes.
void NearbyBulkAssemblies::drop(const std::string& messageId) {
  auto found = sessions_.find(messageId);
  if (found == sessions_.end()) return;
  if (found->second.cancelTimer) found->second.cancelTimer();
  for (auto& [id, pieces] : found->second.chunks)
    for (auto& [index, bytes] : pieces) crypto::wipe(bytes);
  sessions_.erase(found);
}

}  // namespace obx::core::nearby
