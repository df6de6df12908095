// The holder's wallet: the passes bound to this vault with the holder_wallet role, their display
// names and the holder's one private note per pass.
#include "core/assets/asset_repository.h"
#include "core/events/emitters.h"
#include "core/programs/program_values.h"
#include "core/programs/programs_support.h"
#include "core/programs/programs_service.h"

namespace obx::core::programs {

using support::orNull;
using support::refuse;

namespace {

// Joins stored rows into wallet entries and edits the two things a holder may change, the alias
// and the note. Reads start from a custody binding, follow its attestationId to the issuance, and
// add the opened fields and the decrypted note; the list and both look-ups share walletEntry for
// this. Writes first assert that the vault is writable and then check the role or annotation kind
// before touching a row. Saving an alias or a note commits together with its sync record. Texts
// pass through the trimming helper, so blank input counts as no value.
std::optional<std::string> trimmedOrNull(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto begin = text->find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string::npos) return std::nullopt;
  const auto end = text->find_last_not_of(" \t\r\n\f\v");
  return text->substr(begin, end - begin + 1);
}

// Takes the first match in the order the store lists them. Saving a note looks here first and
// updates what it finds, which is what keeps a pass at one note.
std::optional<AssetItemAnnotation> firstHolderComment(const data::VaultDbSession& s, const std::string& itemId) {
  for (auto& annotation : listItemAnnotations(s, itemId)) {
    if (annotation.annotationKind == kAnnotationHolderComment) return annotation;
  }
  return std::nullopt;
}

}  // namespace

// Tries alias, then external reference, then the capitalised kind, skipping a blank one as if it
// were absent. An alias of "  " with the reference " A-12 " gives "A-12".
std::string holderWalletDisplayTitle(const std::optional<std::string>& alias, const std::optional<std::string>& externalRef,
                                     std::string_view programKind) {
  if (auto a = trimmedOrNull(alias)) return *a;
  if (auto r = trimmedOrNull(externalRef)) return *r;
  return capitalizedProgramKind(programKind);
}

// The title is worked out on each call from the alias, reference and kind, so it cannot lag behind
// them. Absent optionals are written as null, so every key is present.
nlohmann::json HolderWalletEntry::toJson() const {
  nlohmann::json fields = nlohmann::json::array();
  for (const auto& f : holderFields) fields.push_back({{"fieldTypeId", f.fieldTypeId}, {"label", f.label}, {"value", f.value}});
  return {{"issuanceId", issuanceId},
          {"programKind", programKind},
          {"externalRef", orNull(externalRef)},
          {"status", status},
          {"lastUpdatedAt", lastUpdatedAt},
          {"walletLastSyncedAt", orNull(walletLastSyncedAt)},
          {"assetItemId", assetItemId},
          {"contactId", contactId},
          {"bindingId", bindingId},
          {"holderDisplayAlias", orNull(holderDisplayAlias)},
          {"holderFields", fields},
          {"comment", comment ? nlohmann::json{{"id", comment->id}, {"text", comment->text}} : nlohmann::json(nullptr)},
          {"stale", stale},
          {"title", holderWalletDisplayTitle(holderDisplayAlias, externalRef, programKind)}};
}

// Gives nothing when the binding names no contact or attestation, or when its issuance is not
// stored, so one incomplete binding does not fail the whole list. The role is asserted first, as
// callers are expected to pass holder bindings only.
std::optional<HolderWalletEntry> ProgramsService::walletEntry(const data::VaultDbSession& s, const keys::AesKey& vaultKey,
                                                              const CustodyBinding& binding) {
  assertHolderRole(binding.custodyRole);
  if (!binding.contactId || !binding.attestationId) return std::nullopt;
  const auto issuance = getProgramIssuanceById(s, *binding.attestationId);
  if (!issuance) return std::nullopt;
  HolderWalletEntry entry;
  entry.issuanceId = issuance->issuanceId;
  entry.programKind = issuance->programKind;
  entry.externalRef = issuance->externalRef;
  entry.status = issuance->status;
  entry.lastUpdatedAt = issuance->lastUpdatedAt;
  entry.walletLastSyncedAt = issuance->walletLastSyncedAt;
  entry.assetItemId = binding.assetItemId;
  entry.contactId = *binding.contactId;
  entry.bindingId = binding.id;
  entry.holderDisplayAlias = binding.holderDisplayAlias;
  entry.holderFields = openIssuanceFieldsForBinding(s, vaultKey, binding);
  if (const auto note = firstHolderComment(s, binding.assetItemId)) {
    entry.comment = HolderWalletEntry::Comment{note->id, keys::decryptString(vaultKey, note->encryptedContent, note->iv)};
  }
  // Stale means the issuance changed strictly after the last sync: updated at 200 and synced at
  // 150 is stale, equal times are not. A pass with no sync time is never stale.
  entry.stale = issuance->walletLastSyncedAt && issuance->lastUpdatedAt > *issuance->walletLastSyncedAt;
  return entry;
}

std::vector<HolderWalletEntry> ProgramsService::listHolderWalletEntries(const std::string& vaultId,
                                                                        const keys::AesKey& vaultKey) {
  const auto s = session(vaultId);
  std::vector<HolderWalletEntry> out;
  // Bindings that give no entry are left out, so the result can be shorter than the list of
  // bindings.
  for (const auto& binding : listCustodyBindingsByRole(s, kRoleHolderWallet)) {
    if (auto entry = walletEntry(s, vaultKey, binding)) out.push_back(std::move(*entry));
  }
  return out;
}

std::optional<HolderWalletEntry> ProgramsService::getHolderWalletEntryForIssuance(const std::string& vaultId,
                                                                                  const keys::AesKey& vaultKey,
                                                                                  const std::string& issuanceId) {
  const auto s = session(vaultId);
  // The role is part of this query, so an issuer's own binding for the same issuance is not
  // returned.
  const auto binding = getCustodyBindingByAttestation(s, issuanceId, kRoleHolderWallet);
  if (!binding) return std::nullopt;
  return walletEntry(s, vaultKey, *binding);
}

std::optional<HolderWalletEntry> ProgramsService::getHolderWalletEntryForItem(const std::string& vaultId,
                                                                              const keys::AesKey& vaultKey,
                                                                              const std::string& assetItemId) {
  const auto s = session(vaultId);
  // This look-up goes by item alone and can return a binding of another role, hence the check that
  // follows.
  const auto binding = getCustodyBindingForItem(s, assetItemId);
  if (!binding || binding->custodyRole != kRoleHolderWallet) return std::nullopt;
  return walletEntry(s, vaultKey, *binding);
}

// Writes the alias to the binding and the title derived from it to the asset item, so that both
// show the same name. A blank alias makes the title fall back to the reference or the kind.
void ProgramsService::setHolderDisplayAlias(const std::string& vaultId, const std::string& bindingId,
                                            const std::string& alias) {
  deps_.writer.assertWritable(vaultId);
  const auto s = session(vaultId);
  const auto binding = getCustodyBindingById(s, bindingId);
  // A binding with another role gets the same error as a missing one.
  if (!binding || binding->custodyRole != kRoleHolderWallet) {
    throw Error(kIssuanceNotFoundCode, "Holder wallet binding not found.");
  }
  assertHolderRole(binding->custodyRole);
  const auto trimmed = trimmedOrNull(alias);
  const std::int64_t at = now();
  std::optional<assets::AssetItem> before;
  std::optional<assets::AssetItem> retitled;
  s.withTransaction([&] {
    CustodyBindingPatch patch;
    patch.holderDisplayAlias = trimmed;
    updateCustodyBinding(s, bindingId, patch, at);
    if (binding->attestationId) {
      if (const auto issuance = getProgramIssuanceById(s, *binding->attestationId)) {
        // Read before the update because the event needs the item's previous updatedAt; the second
        // read below picks up the stored result.
        before = assets::getAssetItem(s, binding->assetItemId);
        assets::AssetItemChanges changes;
        changes.title = holderWalletDisplayTitle(trimmed, issuance->externalRef, issuance->programKind);
        changes.updatedAt = at;
        assets::updateAssetItemInSession(s, binding->assetItemId, changes);
        retitled = assets::getAssetItem(s, binding->assetItemId);
      }
    }
    // Inside the transaction, so the edit and its sync record are kept or rolled back together.
    deps_.sync.recordChange(s, vaultId);
  });
  // Sent after the transaction, so listeners do not hear of a change that was rolled back. Without
  // a stored issuance or item there is no retitling and no event.
  if (before && retitled) events::emitAssetItemUpdated(deps_.bus, vaultId, retitled->toJson(), nlohmann::json(before->updatedAt));
}

// Text and stored note together decide the outcome: blank text deletes the note, other text
// replaces it or creates the first one.
void ProgramsService::saveHolderComment(const std::string& vaultId, const keys::AesKey& vaultKey,
                                        const std::string& assetItemId, const std::string& text) {
  deps_.writer.assertWritable(vaultId);
  const auto s = session(vaultId);
  const auto binding = getCustodyBindingForItem(s, assetItemId);
  if (!binding || binding->custodyRole != kRoleHolderWallet) {
    throw Error(kIssuanceNotFoundCode, "Holder wallet item not found.");
  }
  const auto trimmed = trimmedOrNull(text);
  const auto existing = firstHolderComment(s, assetItemId);
  // Nothing to save and nothing to delete: leaves before the transaction, so no sync change is
  // recorded. It also guarantees that `existing` is set in the delete branch below.
  if (!trimmed && !existing) return;
  const std::int64_t at = now();
  s.withTransaction([&] {
    if (!trimmed) {
      deleteItemAnnotation(s, existing->id);
    } else {
      const auto sealed = keys::encryptString(vaultKey, *trimmed);
      // Ciphertext and iv are replaced as a pair, since the new text opens only with the iv it was
      // encrypted under. The row keeps its id, so references to the note stay good.
      if (existing) {
        AnnotationPatch patch;
        patch.encryptedContent = sealed.ciphertext;
        patch.iv = sealed.iv;
        updateItemAnnotation(s, existing->id, patch, at);
      } else {
        insertItemAnnotation(s, {newId(), assetItemId, std::string(kAnnotationHolderComment), sealed.ciphertext,
                                 sealed.iv, at, at},
                             at);
      }
    }
    deps_.sync.recordChange(s, vaultId);
  });
}

// Works by annotation id, not by item. The kind check keeps this call from deleting an annotation
// of another kind.
void ProgramsService::deleteHolderComment(const std::string& vaultId, const std::string& annotationId) {
  deps_.writer.assertWritable(vaultId);
  const auto s = session(vaultId);
  const auto annotation = getItemAnnotation(s, annotationId);
  if (!annotation || annotation->annotationKind != kAnnotationHolderComment) {
    throw Error(kIssuanceNotFoundCode, "Holder comment not found.");
  }
  deleteItemAnnotation(s, annotationId);
}

}  // namespace obx::core::programs
