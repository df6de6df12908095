/*
 * Keeps an issuer's plans and the passes issued under them. Issuing turns the template's fill
 * rules into field values, seals those under the vault key and stores three rows that refer to one
 * another: the asset item with the sealed fields, the issuance, and the custody binding that joins
 * them. Reads go the other way, from the issuer registry binding to the issuance row and the asset
 * item. A new pass and an upgrade share one checked path, and changes to plans and passes are
 * recorded for sync inside the transaction that makes them. The service keeps no state between
 * calls beyond its dependencies.
 */
#include "core/programs/programs_service.h"

#include <algorithm>

#include "core/assets/asset_repository.h"
#include "core/codec/payload_blob.h"
#include "core/contacts/service/contact_store.h"
#include "core/contacts/service/peer_connection_store.h"
#include "core/events/clock_and_ids.h"
#include "core/events/emitters.h"
#include "core/programs/program_values.h"
#include "core/programs/programs_support.h"
#include "core/templates/category_template.h"

namespace obx::core::programs {

using support::orNull;
using support::refuse;

namespace {

// Returns a reference to the caller's own keys, so the result lives no longer than they do. The
// dereference relies on refuse leaving by exception, as do the later ones that follow a refused
// null or empty optional.
const keys::VaultKeyDidKeys& requireSigningKeys(const keys::VaultKeyDidKeys* keys) {
  if (keys == nullptr || !keys->signPrivateKey || keys->keyDid.empty()) refuse("signing_keys_missing", kSigningKeysNotLoaded);
  return *keys;
}

// A missing member, a member that is not a string and an object that is no JSON object all read as
// empty text. Template rules can therefore be tested with empty() and need no type checks; a
// number is not converted.
std::string textMember(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian), independent of the local zone.
std::string civilDate(std::int64_t days) {
  // Moves day 0 to 0000-03-01, so that a leap day falls at the end of the counted year. For
  // 1970-01-01 the input 0 becomes 719468: era 4, day 135080 of the era, year 369 of the era, day
  // 306 of the year, month index 10, which gives day 1 of month 1 and, after the step for January,
  // 1970.
  days += 719468;
  // An era is 400 years, or 146097 days. Integer division rounds toward zero, so the subtraction
  // makes negative days round down: -1 gives era -1 and day 146096 of it, never a negative day.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  // Takes the leap days out before dividing by 365, with corrections for the century and the
  // 400-year rule; the result stays within 0 to 399.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t year = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. Five months from March take 153 days, which is why this formula
  // and the next find month and day without a table.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the year that began in March, so they belong to the next calendar
  // year.
  if (month <= 2) ++year;
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02lld-%02lld", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day));
  return buffer;
}

// Works out the text of one field from its fill rule. The rule's kind picks the source; a kind
// that is not known here gives an empty value, not a refusal.
std::string fillValue(const nlohmann::json& placement, const nlohmann::json& fill, const IssuanceFillContext& ctx) {
  const std::string type = textMember(placement, "type");
  const std::string kind = fill.is_object() ? textMember(fill, "kind") : std::string();
  // A rule without a kind, or no rule at all, takes a manual text too, but cannot make it
  // required.
  if (kind.empty() || kind == "manualAtIssue") {
    const auto it = ctx.overrides.find(type);
    std::string value = it != ctx.overrides.end() ? support::trimText(it->second) : std::string();
    // The kind is tested first because fill may be null here, and value() throws on anything but
    // an object. The text was trimmed before, so an override of blanks counts as empty.
    if (kind == "manualAtIssue" && fill.value("required", false) == true && value.empty()) {
      refuse("manual_field_required", "Manual field \"" + textMember(placement, "label") + "\" is required.");
    }
    return value;
  }
  if (kind == "constant") return textMember(fill, "value");
  if (kind == "contact") {
    // Any field name other than primaryDid, a missing one included, gives the contact's display
    // name.
    if (textMember(fill, "field") == "primaryDid") return ctx.contactPrimaryDid;
    return support::trimText(ctx.contactDisplayName);
  }
  if (kind == "issuedAt") {
    if (textMember(fill, "format") == "unixMs") return std::to_string(ctx.issuedAt);
    // Rounds down to whole days before 1970 as well: -1 ms gives day -1, so 1969-12-31, where
    // plain division would give day 0.
    const std::int64_t days = ctx.issuedAt >= 0 ? ctx.issuedAt / 86400000 : -((-ctx.issuedAt + 86399999) / 86400000);
    return civilDate(days);
  }
  if (kind == "serial") {
    const std::string prefix = textMember(fill, "prefix");
    const auto widthIt = fill.find("width");
    // A width that is missing or no integer becomes 6: serial 7 with prefix "M-" gives "M-000007".
    const std::int64_t width = widthIt != fill.end() && widthIt->is_number_integer() ? widthIt->get<std::int64_t>() : 6;
    std::string digits = std::to_string(ctx.serial);
    // Pads but never cuts: with width 4, serial 12 becomes "0012" and 12345 stays as it is. A zero
    // or negative width adds nothing. The cap of 64 bounds the padding, and since a 64-bit number
    // has at most 20 characters, the subtraction cannot wrap below zero.
    if (static_cast<std::int64_t>(digits.size()) < width) {
      digits.insert(0, static_cast<std::size_t>(std::min<std::int64_t>(width, 64)) - digits.size(), '0');
    }
    return prefix + digits;
  }
  if (kind == "inheritFromSuperseded") {
    const std::string from = textMember(fill, "fieldTypeId");
    // The first field of that type wins. For a pass that replaces none the list is empty, so the
    // rule yields an empty value.
    for (const auto& field : ctx.superseded) {
      if (field.fieldTypeId == from) return support::trimText(field.value);
    }
    return {};
  }
  return {};
}

}  // namespace

// Keeps the template's order. A placement whose value comes out blank still produces a field, so
// later readers see the label and tier; placements without an issuance object or a tier are left
// out entirely.
std::vector<IssuanceField> materializeIssuanceFields(const nlohmann::json& templateFields, const IssuanceFillContext& ctx) {
  std::vector<IssuanceField> out;
  for (const auto& placement : templateFields) {
    if (!placement.is_object() || textMember(placement, "type") == "title") continue;
    const auto issuance = placement.find("issuance");
    if (issuance == placement.end() || !issuance->is_object()) continue;
    const std::string tier = textMember(*issuance, "tier");
    if (tier.empty()) continue;
    // A missing rule becomes null, which fillValue treats as an optional manual field.
    const nlohmann::json fill = issuance->value("fill", nlohmann::json());
    out.push_back({textMember(placement, "type"), textMember(placement, "label"), tier, fillValue(placement, fill, ctx)});
  }
  return out;
}

std::string isoDateUtc(std::int64_t ms) {
  // Same rounding as for the issuedAt rule: 86399999 gives 1970-01-01 and 86400000 gives
  // 1970-01-02.
  const std::int64_t days = ms >= 0 ? ms / 86400000 : -((-ms + 86399999) / 86400000);
  return civilDate(days);
}

std::optional<std::string> deriveExternalRef(const std::vector<IssuanceField>& fields) {
  // The type loop is the outer one, so preference beats position: with username "ann" first and
  // documentNumber " D7 " second, the result is "D7".
  for (const char* type : {"accountNumber", "documentNumber", "username"}) {
    for (const auto& f : fields) {
      if (f.fieldTypeId == type && !codec::isBlankText(f.value)) return support::trimText(f.value);
    }
  }
  // Without a preferred type the template order decides. If every value is blank there is no
  // reference, and the new pass's item takes the plan's name as its title.
  for (const auto& f : fields) {
    if (!codec::isBlankText(f.value)) return support::trimText(f.value);
  }
  return std::nullopt;
}

// Carries the opened field values in plain text, unlike issuanceView, which leaves them out of the
// events.
nlohmann::json IssuerIssuanceSummary::toJson() const {
  return {{"issuanceId", issuanceId}, {"programId", programId}, {"programKind", programKind},
          {"externalRef", orNull(externalRef)}, {"status", status}, {"lastUpdatedAt", lastUpdatedAt},
          {"assetItemId", assetItemId}, {"contactId", orNull(contactId)}, {"fields", issuanceFieldsToJson(fields)}};
}

// Does not check that the two rows belong together: the caller must pass a binding whose
// attestationId is this issuance. The role, item and contact come from the binding, the rest from
// the issuance.
nlohmann::json issuanceView(const ProgramIssuance& issuance, const CustodyBinding& binding) {
  return {{"issuanceId", issuance.issuanceId},       {"programKind", issuance.programKind},
          {"externalRef", orNull(issuance.externalRef)}, {"status", issuance.status},
          {"custodyRole", binding.custodyRole},      {"issuerKeyDid", issuance.issuerKeyDid},
          {"holderKeyDid", orNull(issuance.holderKeyDid)}, {"lastUpdatedAt", issuance.lastUpdatedAt},
          {"walletLastSyncedAt", orNull(issuance.walletLastSyncedAt)}, {"assetItemId", binding.assetItemId},
          {"contactId", orNull(binding.contactId)}};
}

// The dependencies hold references to the database client, bus, writer election and sync recorder,
// so those objects must outlive the service.
ProgramsService::ProgramsService(ProgramsDeps deps) : deps_(std::move(deps)) {}

std::int64_t ProgramsService::now() const { return deps_.now ? deps_.now() : events::nowMs(); }
std::string ProgramsService::newId() const { return deps_.newId ? deps_.newId() : events::newUuidV4(); }
data::VaultDbSession ProgramsService::session(const std::string& vaultId) const { return deps_.sql.openVaultDb(vaultId); }

// Returns the whole template object, not just its fields; createIssuanceChecked also reads
// displayProfile from it. An unset template hook counts as a template that was not found.
nlohmann::json ProgramsService::loadProgramTemplateFields(const std::string& vaultId, const Program& program) const {
  const auto templ = deps_.categoryTemplate ? deps_.categoryTemplate(vaultId, program.categoryTemplateSlug) : std::nullopt;
  if (!templ || !templ->is_object()) refuse("template_not_found", "Program category template not found.");
  return *templ;
}

// ---- plans ------------------------------------------------------------------------------------

Program ProgramsService::createProgram(const std::string& vaultId, const keys::VaultKeyDidKeys* signingKeys,
                                       const CreateProgramInput& input) {
  deps_.writer.assertWritable(vaultId);
  const auto& keys = requireSigningKeys(signingKeys);
  const std::string displayName = support::trimText(input.displayName);
  if (displayName.empty()) refuse(kProgramInvalidCode, "Display name is required.");
  if (!isProgramKind(input.programKind)) refuse(kProgramInvalidCode, "Unknown program kind.");
  // Looks the template up by the slug in the input, since no plan row exists yet to hand to
  // loadProgramTemplateFields.
  const auto templ = deps_.categoryTemplate ? deps_.categoryTemplate(vaultId, input.categoryTemplateSlug) : std::nullopt;
  if (!templ || !templ->is_object()) refuse("template_not_found", "Category template not found.");
  // The template is checked before a plan refers to it. A template without fields goes in as null.
  templates::assertValidProgramTemplate(templ->value("fields", nlohmann::json()));
  const auto s = session(vaultId);
  const std::int64_t at = now();
  // The Key DID stored here is what listProgramsForIssuer later compares with the session's keys.
  Program program{newId(), displayName, input.programKind, input.categoryTemplateSlug, keys.keyDid, "active", at, at};
  Program stored;
  // The row and its sync record share one transaction, so neither is kept if the other throws.
  s.withTransaction([&] {
    stored = insertProgram(s, program, at);
    deps_.sync.recordChange(s, vaultId);
  });
  return stored;
}

Program ProgramsService::archiveProgram(const std::string& vaultId, const std::string& programId) {
  deps_.writer.assertWritable(vaultId);
  const auto s = session(vaultId);
  const auto program = getProgramRow(s, programId);
  if (!program) refuse(kProgramNotFoundCode, "Program not found.");
  // Archiving twice is no error: the second call returns the row unchanged, with its old updatedAt
  // and no new sync record.
  if (program->status == kProgramArchived) return *program;
  ProgramPatch patch;
  patch.status = std::string(kProgramArchived);
  patch.updatedAt = now();
  std::optional<Program> updated;
  s.withTransaction([&] {
    updated = updateProgramRow(s, programId, patch);
    deps_.sync.recordChange(s, vaultId);
  });
  if (!updated) refuse(kProgramStoreFailedCode, "Failed to archive program.");
  return *updated;
}

std::optional<Program> ProgramsService::getProgram(const std::string& vaultId, const std::string& programId) {
  return getProgramRow(session(vaultId), programId);
}

std::vector<Program> ProgramsService::listProgramsForIssuer(const std::string& vaultId,
                                                            const keys::VaultKeyDidKeys* signingKeys) {
  // Without keys the answer is an empty list, where createProgram would refuse.
  if (signingKeys == nullptr || signingKeys->keyDid.empty()) return {};
  std::vector<Program> out;
  for (auto& p : listProgramRows(session(vaultId))) {
    // The same table can hold plans of other issuers, such as those stored by ensureProgramStub,
    // so rows are matched by Key DID.
    if (p.issuerKeyDid == signingKeys->keyDid) out.push_back(std::move(p));
  }
  return out;
}

// Works in the caller's session and leaves the writer check, the transaction and the sync record
// to the caller. An existing row is returned as it is, even if archived or under another name. For
// a new row the stub's own status and times are replaced.
Program ProgramsService::ensureProgramStub(const data::VaultDbSession& s, const Program& stub, std::int64_t at) {
  if (auto existing = getProgramRow(s, stub.programId)) return *existing;
  Program row = stub;
  row.displayName = support::trimText(stub.displayName);
  row.status = "active";
  row.createdAt = at;
  row.updatedAt = at;
  return insertProgram(s, row, at);
}

// ---- passes -----------------------------------------------------------------------------------

CustodyBinding ProgramsService::requireIssuerRegistryBinding(const data::VaultDbSession& s,
                                                             const std::string& issuanceId) {
  // The role is part of the lookup, so a pass held here just as a holder's copy is refused like an
  // unknown one. This keeps issuer operations such as status changes to passes in this vault's
  // registry.
  auto binding = getCustodyBindingByAttestation(s, issuanceId, kRoleIssuerRegistry);
  if (!binding) refuse(kIssuanceNotFoundCode, "Issuer registry binding not found.");
  assertIssuerRole(binding->custodyRole);
  return *binding;
}

std::vector<IssuanceField> ProgramsService::openIssuanceFieldsForBinding(const data::VaultDbSession& s,
                                                                         const keys::AesKey& vaultKey,
                                                                         const CustodyBinding& binding) {
  return openBindingFieldsAtRest(s, vaultKey, binding);
}

std::vector<IssuanceField> openBindingFieldsAtRest(const data::VaultDbSession& s, const keys::AesKey& vaultKey,
                                                   const CustodyBinding& binding) {
  const auto item = assets::getAssetItem(s, binding.assetItemId);
  if (!item) refuse("asset_not_found", "Asset item not found.");
  // The two roles are sealed in different payload forms, so the binding's role has to pick the
  // opener.
  if (binding.custodyRole == kRoleHolderWallet) return openHolderWalletPayloadAtRest(vaultKey, item->encryptedPayload);
  return openIssuancePayloadAtRest(vaultKey, item->encryptedPayload);
}

IssuerIssuanceSummary ProgramsService::createIssuance(const std::string& vaultId, const keys::AesKey& vaultKey,
                                                      const keys::VaultKeyDidKeys* signingKeys,
                                                      const CreateIssuanceInput& input) {
  // No pass is exempt from the duplicate check, and inherited fields have nothing to read.
  return createIssuanceChecked(vaultId, vaultKey, signingKeys, input, std::nullopt, {});
}

IssuerIssuanceSummary ProgramsService::supersedeIssuance(const std::string& vaultId, const keys::AesKey& vaultKey,
                                                         const keys::VaultKeyDidKeys* signingKeys,
                                                         const std::string& fromIssuanceId,
                                                         const CreateIssuanceInput& input) {
  // createIssuanceChecked repeats this check; here it stops the call before the old fields are
  // decrypted.
  deps_.writer.assertWritable(vaultId);
  const auto s = session(vaultId);
  const auto old = getProgramIssuanceById(s, fromIssuanceId);
  if (!old) refuse(kIssuanceNotFoundCode, "Program issuance not found.");
  const auto binding = requireIssuerRegistryBinding(s, fromIssuanceId);
  // Only a pass still in force can be replaced (a superseded one already was).
  if (old->status != "active" && old->status != "suspended") {
    refuse(kIssuanceRefusedCode, "Cannot transition issuance status from " + old->status + " to superseded.");
  }
  // Opened before anything is written: the inheritFromSuperseded rules read these values, and a
  // failure to open them ends the upgrade with both passes untouched.
  const auto oldFields = openIssuanceFieldsForBinding(s, vaultKey, binding);
  return createIssuanceChecked(vaultId, vaultKey, signingKeys, input, old, oldFields);
}

// The shared path of issuing and upgrading. With superseded set, the new pass points back to the
// old one and the old one changes status in the same transaction. The checks, the fill rules and
// the sealing all come before that transaction, so a refusal there leaves no rows behind.
IssuerIssuanceSummary ProgramsService::createIssuanceChecked(const std::string& vaultId, const keys::AesKey& vaultKey,
                                                             const keys::VaultKeyDidKeys* signingKeys,
                                                             const CreateIssuanceInput& input,
                                                             const std::optional<ProgramIssuance>& superseded,
                                                             const std::vector<IssuanceField>& supersededFields) {
  deps_.writer.assertWritable(vaultId);
  const auto& keys = requireSigningKeys(signingKeys);
  const auto s = session(vaultId);
  const auto program = getProgramRow(s, input.programId);
  if (!program) refuse(kProgramNotFoundCode, "Program not found.");
  if (program->status != kProgramActive) {
    refuse(kIssuanceRefusedCode, "Program is archived; new issuances are not allowed.");
  }
  const auto contact = contacts::getSecureContactById(s, input.contactId);
  // The contact's primary DID is required because it becomes the pass's holderKeyDid and is the
  // key of the duplicate check below.
  if (!contact || !contact->primaryDid || contact->primaryDid->empty()) refuse("contact_not_found", "Contact not found.");
  const auto connection = contacts::findPeerConnectionByContactId(s, input.contactId);
  if (!connection || !connection->remotePeerDid || connection->remotePeerDid->empty()) {
    refuse("peer_connection_incomplete", "A completed peer connection is required before issuing to this contact.");
  }
  // The one active pass that may stand in the way is the pass being replaced. An upgrade to a plan
  // under which the contact already has a different active pass is refused.
  if (const auto active = getActiveIssuanceByProgramAndHolder(s, program->programId, *contact->primaryDid);
      active && (!superseded || active->issuanceId != superseded->issuanceId)) {
    refuse(kIssuanceRefusedCode, "An active issuance already exists for this program and contact.");
  }
  const nlohmann::json templ = loadProgramTemplateFields(vaultId, *program);
  // One reading of the clock serves the fill rules and all the rows, so a date printed in a field
  // agrees with issuedAt.
  const std::int64_t at = now();
  // A replaced pass keeps its row and still counts: with four passes under the plan, the next gets
  // serial 5, also when it replaces one of them.
  const std::int64_t serial = countIssuancesByProgramId(s, program->programId) + 1;
  // The context keeps references to the overrides and the superseded fields, not copies, so it
  // must not outlive this call's arguments.
  const IssuanceFillContext ctx{input.manualOverrides, contact->displayName, contact->primaryDid.value_or(""), at, serial,
                                supersededFields};
  const auto fields = materializeIssuanceFields(templ.value("fields", nlohmann::json::array()), ctx);
  const auto externalRef = deriveExternalRef(fields);

  // The ids are made up front because the rows name each other: the binding holds both the item's
  // and the issuance's id.
  const std::string issuanceId = newId();
  const std::string itemId = newId();
  const std::string bindingId = newId();
  const SealedAtRest sealed = sealIssuancePayloadAtRest(vaultKey, fields, kRoleIssuerRegistry);
  assets::AssetItem item;
  item.id = itemId;
  item.category = program->categoryTemplateSlug;
  item.title = externalRef.value_or(program->displayName);
  item.encryptedPayload = sealed.ciphertext;
  item.iv = sealed.iv;
  item.payloadCekWrapCiphertext = "";
  item.payloadCekWrapIv = "";
  item.updatedAt = at;

  ProgramIssuance issuance;
  issuance.issuanceId = issuanceId;
  issuance.programId = program->programId;
  issuance.programKind = program->programKind;
  issuance.externalRef = externalRef;
  issuance.issuerKeyDid = keys.keyDid;
  issuance.holderKeyDid = contact->primaryDid;
  issuance.status = "active";
  // The profile is optional: if it is missing, empty or no string, displayProfileId is left unset.
  const auto profile = templ.find("displayProfile");
  if (profile != templ.end() && profile->is_string() && !profile->get<std::string>().empty()) {
    issuance.displayProfileId = profile->get<std::string>();
  }
  issuance.issuedAt = at;
  issuance.lastUpdatedAt = at;
  issuance.createdAt = at;
  if (superseded) issuance.supersedesIssuanceId = superseded->issuanceId;

  CustodyBinding binding;
  binding.id = bindingId;
  binding.contactId = input.contactId;
  binding.assetItemId = itemId;
  binding.attestationId = issuanceId;
  binding.issuerKeyDid = keys.keyDid;
  binding.custodyRole = std::string(kRoleIssuerRegistry);

  ProgramIssuance stored;
  CustodyBinding storedBinding;
  std::optional<ProgramIssuance> replaced;
  std::optional<CustodyBinding> replacedBinding;
  // The item and the pass go in before the binding that refers to both. The old pass is changed
  // last, and its binding is read here for the event that follows.
  s.withTransaction([&] {
    assets::insertAssetItemInSession(s, item, std::nullopt);
    stored = insertProgramIssuance(s, issuance, at);
    storedBinding = insertCustodyBinding(s, binding, at);
    if (superseded) {
      replaced = updateProgramIssuanceStatus(s, superseded->issuanceId, "superseded");
      replacedBinding = getCustodyBindingByAttestation(s, superseded->issuanceId, kRoleIssuerRegistry);
    }
    deps_.sync.recordChange(s, vaultId);
  });
  // Events wait until the transaction is over, so listeners are not told of rows that were rolled
  // back.
  events::emitAssetItemCreated(deps_.bus, vaultId, item.toJson());
  events::emitIssuanceCreated(deps_.bus, vaultId, issuanceView(stored, storedBinding));
  if (replaced && replacedBinding) {
    // The last argument is the old pass's lastUpdatedAt from before the change, which the updated
    // row may no longer hold.
    events::emitIssuanceUpdated(deps_.bus, vaultId, issuanceView(*replaced, *replacedBinding),
                                nlohmann::json(superseded->lastUpdatedAt));
  }
  // Also after the transaction, so the pass stays stored whatever happens while slices are sent.
  if (deps_.sendDeltaSlices) deps_.sendDeltaSlices(vaultId, vaultKey, stored);
  return {stored.issuanceId, stored.programId, stored.programKind, stored.externalRef, stored.status,
          stored.lastUpdatedAt, itemId, input.contactId, fields};
}

// Changes the status of a pass in the issuer's registry. The binding is fetched first, both to
// refuse passes of another role and to build the event. No slices are sent from here, unlike after
// a new pass.
ProgramIssuance ProgramsService::setIssuanceStatus(const std::string& vaultId, const std::string& issuanceId,
                                                   const std::string& status) {
  deps_.writer.assertWritable(vaultId);
  if (!isIssuanceStatus(status)) refuse(kProgramInvalidCode, "Unknown issuance status.");
  const auto s = session(vaultId);
  const auto issuance = getProgramIssuanceById(s, issuanceId);
  if (!issuance) refuse(kIssuanceNotFoundCode, "Program issuance not found.");
  const auto binding = requireIssuerRegistryBinding(s, issuanceId);
  // Keeping the same status is allowed by the table and goes through the full write and event.
  // Leaving an end state is not: expired to active is refused.
  if (!isIssuanceTransitionAllowed(issuance->status, status)) {
    refuse(kIssuanceRefusedCode, "Cannot transition issuance status from " + issuance->status + " to " + status + ".");
  }
  std::optional<ProgramIssuance> updated;
  s.withTransaction([&] {
    updated = updateProgramIssuanceStatus(s, issuanceId, status);
    deps_.sync.recordChange(s, vaultId);
  });
  if (!updated) refuse(kProgramStoreFailedCode, "Failed to update issuance status.");
  events::emitIssuanceUpdated(deps_.bus, vaultId, issuanceView(*updated, binding),
                              nlohmann::json(issuance->lastUpdatedAt));
  return *updated;
}

// Gives nothing for a binding without an attestation id or whose issuance row is gone. A missing
// asset item is refused with an exception instead.
std::optional<IssuerIssuanceSummary> ProgramsService::summaryOf(const data::VaultDbSession& s,
                                                                const keys::AesKey& vaultKey,
                                                                const CustodyBinding& binding) {
  if (!binding.attestationId) return std::nullopt;
  const auto issuance = getProgramIssuanceById(s, *binding.attestationId);
  if (!issuance) return std::nullopt;
  return IssuerIssuanceSummary{issuance->issuanceId,   issuance->programId,  issuance->programKind,
                               issuance->externalRef,  issuance->status,     issuance->lastUpdatedAt,
                               binding.assetItemId,    binding.contactId,    openIssuanceFieldsForBinding(s, vaultKey, binding)};
}

std::vector<IssuerIssuanceSummary> ProgramsService::listIssuerIssuances(const std::string& vaultId,
                                                                        const keys::AesKey& vaultKey) {
  const auto s = session(vaultId);
  std::vector<IssuerIssuanceSummary> out;
  for (const auto& binding : listCustodyBindingsByRole(s, kRoleIssuerRegistry)) {
    // Bindings without a pass are skipped, but an exception while opening one pass's fields ends
    // the whole listing.
    if (auto summary = summaryOf(s, vaultKey, binding)) out.push_back(std::move(*summary));
  }
  return out;
}

std::optional<IssuerIssuanceSummary> ProgramsService::getIssuerIssuanceDetail(const std::string& vaultId,
                                                                              const keys::AesKey& vaultKey,
                                                                              const std::string& issuanceId) {
  const auto s = session(vaultId);
  const auto binding = getCustodyBindingByAttestation(s, issuanceId, kRoleIssuerRegistry);
  // An unknown pass is an empty answer here, not a refusal, which is why
  // requireIssuerRegistryBinding is not used.
  if (!binding) return std::nullopt;
  return summaryOf(s, vaultKey, *binding);
}

}  // namespace obx::core::programs
