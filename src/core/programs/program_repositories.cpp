/*
 * Stores and loads programs, issuances, custody bindings, verifier delegations, redeem threads and
 * item annotations in the vault's database through the session the caller passes in. For the
 * shared column lists, one constant serves both SELECT and INSERT, and a row reader picks the
 * values out by position. Inserts fill in defaults, write the row and, except for redeem threads,
 * read it back by id so that the caller gets what the table holds. Updates turn the filled fields
 * of a patch into a SET list, bind the id last and return the row as it is afterwards, or nothing
 * if the id is unknown. No transaction is begun here, so grouping several calls is up to the
 * caller.
 */
#include "core/programs/program_repositories.h"

#include "core/data/row_readers.h"
#include "core/programs/program_values.h"
#include "core/programs/programs_support.h"
#include "platform/sql/sql_value.h"

namespace obx::core::programs {

using support::orNull;
using support::refuse;

namespace {

using platform::SqlArg;
using platform::SqlRow;

// The order is a contract with readProgram and with the values bound in insertProgram: status is
// sixth here, index 5 in the reader and sixth among the bound values. A new column needs a change
// in all three and one more placeholder.
constexpr const char* kProgramColumns =
    "program_id, display_name, program_kind, category_template_slug, issuer_key_did, status, created_at, updated_at";
// Thirteen columns, matched by thirteen placeholders in insertProgramIssuance and the indexes 0 to
// 12 in readIssuance. Note that last_updated_at comes before wallet_last_synced_at and created_at,
// so the three times are not in the order one might expect.
constexpr const char* kIssuanceColumns =
    "issuance_id, program_id, program_kind, external_ref, issuer_key_did, holder_key_did, status, display_profile_id, "
    "issued_at, supersedes_issuance_id, last_updated_at, wallet_last_synced_at, created_at";
constexpr const char* kBindingColumns =
    "id, contact_id, asset_item_id, attestation_id, issuer_key_did, custody_role, binding_kind, payload_edit_policy, "
    "holder_display_alias, created_at, updated_at";
// The scopes column holds the whole scope list as one text, so a query cannot match a single scope
// by plain equality.
constexpr const char* kDelegationColumns =
    "id, program_id, verifier_key_did, scopes, valid_until, revoked_at, created_at";
constexpr const char* kAnnotationColumns =
    "id, asset_item_id, annotation_kind, encrypted_content, iv, created_at, updated_at";

// The values fill the struct by position, so their order has to follow its members as well as the
// column indexes. Two swapped texts would still compile and only show up as wrong data.
Program readProgram(const SqlRow& row) {
  return {data::rowString(row, 0, "program_id"),  data::rowString(row, 1, "display_name"),
          data::rowString(row, 2, "program_kind"), data::rowString(row, 3, "category_template_slug"),
          data::rowString(row, 4, "issuer_key_did"), data::rowString(row, 5, "status"),
          data::rowInteger(row, 6, "created_at"),   data::rowInteger(row, 7, "updated_at")};
}

// Columns that may be NULL are read with the optional or nullable readers, the others with the
// plain ones. If a column changes between the two kinds, its reader here and its output in toJson
// have to change with it.
ProgramIssuance readIssuance(const SqlRow& row) {
  ProgramIssuance i;
  i.issuanceId = data::rowString(row, 0, "issuance_id");
  i.programId = data::rowString(row, 1, "program_id");
  i.programKind = data::rowString(row, 2, "program_kind");
  i.externalRef = data::rowOptionalString(row, 3, "external_ref");
  i.issuerKeyDid = data::rowString(row, 4, "issuer_key_did");
  i.holderKeyDid = data::rowOptionalString(row, 5, "holder_key_did");
  i.status = data::rowString(row, 6, "status");
  i.displayProfileId = data::rowOptionalString(row, 7, "display_profile_id");
  i.issuedAt = data::rowNullableInteger(row, 8, "issued_at");
  i.supersedesIssuanceId = data::rowOptionalString(row, 9, "supersedes_issuance_id");
  i.lastUpdatedAt = data::rowInteger(row, 10, "last_updated_at");
  i.walletLastSyncedAt = data::rowNullableInteger(row, 11, "wallet_last_synced_at");
  i.createdAt = data::rowInteger(row, 12, "created_at");
  return i;
}

CustodyBinding readBinding(const SqlRow& row) {
  CustodyBinding b;
  b.id = data::rowString(row, 0, "id");
  b.contactId = data::rowOptionalString(row, 1, "contact_id");
  b.assetItemId = data::rowString(row, 2, "asset_item_id");
  b.attestationId = data::rowOptionalString(row, 3, "attestation_id");
  b.issuerKeyDid = data::rowString(row, 4, "issuer_key_did");
  b.custodyRole = data::rowString(row, 5, "custody_role");
  b.bindingKind = data::rowString(row, 6, "binding_kind");
  b.payloadEditPolicy = data::rowString(row, 7, "payload_edit_policy");
  b.holderDisplayAlias = data::rowOptionalString(row, 8, "holder_display_alias");
  b.createdAt = data::rowInteger(row, 9, "created_at");
  b.updatedAt = data::rowInteger(row, 10, "updated_at");
  return b;
}

VerifierDelegation readDelegation(const SqlRow& row) {
  VerifierDelegation d;
  d.id = data::rowString(row, 0, "id");
  d.programId = data::rowString(row, 1, "program_id");
  d.verifierKeyDid = data::rowString(row, 2, "verifier_key_did");
  // The counterpart of serializeDelegationScopes, which both the insert and the update use. The
  // two have to agree on the text format or stored delegations can no longer be read.
  d.scopes = parseDelegationScopesJson(data::rowString(row, 3, "scopes"));
  d.validUntil = data::rowNullableInteger(row, 4, "valid_until");
  d.revokedAt = data::rowNullableInteger(row, 5, "revoked_at");
  d.createdAt = data::rowInteger(row, 6, "created_at");
  return d;
}

// Filled by position like readProgram, so the order of these values matters. The content comes out
// still encrypted, together with its IV.
AssetItemAnnotation readAnnotation(const SqlRow& row) {
  return {data::rowString(row, 0, "id"),         data::rowString(row, 1, "asset_item_id"),
          data::rowString(row, 2, "annotation_kind"), data::rowString(row, 3, "encrypted_content"),
          data::rowString(row, 4, "iv"),         data::rowInteger(row, 5, "created_at"),
          data::rowInteger(row, 6, "updated_at")};
}

// Looks at the first row only, so whenever several rows can match, the query's ORDER BY decides
// which one is returned. T has to be named by the caller because it cannot be deduced from the
// arguments.
template <typename T, typename Reader>
std::optional<T> first(const platform::SqlRows& rows, Reader read) {
  if (rows.empty()) return std::nullopt;
  return read(rows[0]);
}

// Keeps the order of the query, and gives an empty vector when no row matches.
template <typename T, typename Reader>
std::vector<T> all(const platform::SqlRows& rows, Reader read) {
  std::vector<T> out;
  for (const auto& row : rows) out.push_back(read(row));
  return out;
}

// "SET a = ?, b = ?" from the given columns; the values stay owned by the caller.
struct SetList {
  std::string sql;
  // One value per "?" in `sql`, in the same order. The caller pushes the WHERE value last:
  // patching display_name and status gives "display_name = ?, status = ?" with two values, and the
  // id becomes the third.
  std::vector<SqlArg> args;
  // The column name goes into the SQL text itself, so it has to be a fixed name from this code.
  // Only the value is bound.
  void add(const char* column, SqlArg value) {
    sql += sql.empty() ? "" : ", ";
    sql += column;
    sql += " = ?";
    args.push_back(value);
  }
  // An empty optional leaves the column out of the statement, so the stored value stays as it is
  // instead of being cleared.
  template <typename T>
  void maybe(const char* column, const std::optional<T>& value) {
    // The argument is made from the value inside the caller's patch, not from a local copy, so the
    // patch has to live until the statement has run.
    if (value) add(column, SqlArg(*value));
  }
};

// Being noreturn, it tells the compiler that the code after a failed read-back check is not
// reached, so `*stored` is used only when there is a row.
[[noreturn]] void storeFailed(const char* message) { throw Error(kProgramStoreFailedCode, message); }

}  // namespace

nlohmann::json Program::toJson() const {
  return {{"programId", programId}, {"displayName", displayName}, {"programKind", programKind},
          {"categoryTemplateSlug", categoryTemplateSlug}, {"issuerKeyDid", issuerKeyDid}, {"status", status},
          {"createdAt", createdAt}, {"updatedAt", updatedAt}};
}

// Optional fields go through orNull instead of being left out, so the object has the same keys for
// every issuance.
nlohmann::json ProgramIssuance::toJson() const {
  return {{"issuanceId", issuanceId}, {"programId", programId}, {"programKind", programKind},
          {"externalRef", orNull(externalRef)}, {"issuerKeyDid", issuerKeyDid}, {"holderKeyDid", orNull(holderKeyDid)},
          {"status", status}, {"displayProfileId", orNull(displayProfileId)}, {"issuedAt", orNull(issuedAt)},
          {"supersedesIssuanceId", orNull(supersedesIssuanceId)}, {"lastUpdatedAt", lastUpdatedAt},
          {"walletLastSyncedAt", orNull(walletLastSyncedAt)}, {"createdAt", createdAt}};
}

nlohmann::json CustodyBinding::toJson() const {
  return {{"id", id}, {"contactId", orNull(contactId)}, {"assetItemId", assetItemId},
          {"attestationId", orNull(attestationId)}, {"issuerKeyDid", issuerKeyDid}, {"custodyRole", custodyRole},
          {"bindingKind", bindingKind}, {"payloadEditPolicy", payloadEditPolicy},
          {"holderDisplayAlias", orNull(holderDisplayAlias)}, {"createdAt", createdAt}, {"updatedAt", updatedAt}};
}

// ---- programs -------------------------------------------------------------------------------

Program insertProgram(const VaultDbSession& s, Program p, std::int64_t now) {
  // `p` is the function's own copy, so these defaults do not reach the caller's object except
  // through the returned row. An empty status or a time of 0 counts as not given.
  if (p.status.empty()) p.status = std::string(kProgramActive);
  if (p.createdAt == 0) p.createdAt = now;
  // Falls back to createdAt and not to `now`: with createdAt 100 and `now` 500, updatedAt becomes
  // 100. Bindings and annotations use `now` at this point instead.
  if (p.updatedAt == 0) p.updatedAt = p.createdAt;
  s.execute(std::string("INSERT INTO programs (") + kProgramColumns + ") VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            {p.programId, p.displayName, p.programKind, p.categoryTemplateSlug, p.issuerKeyDid, p.status, p.createdAt,
             p.updatedAt});
  // Reading the row back confirms that the insert took effect and returns the values as the table
  // holds them.
  auto stored = getProgramRow(s, p.programId);
  if (!stored) storeFailed("Failed to create program.");
  return *stored;
}

std::optional<Program> getProgramRow(const VaultDbSession& s, std::string_view programId) {
  return first<Program>(
      s.query(std::string("SELECT ") + kProgramColumns + " FROM programs WHERE program_id = ? LIMIT 1", {programId}),
      readProgram);
}

// Newest first. Rows with the same created_at are ordered by rowid, the higher one first, so the
// list does not change its order between calls.
std::vector<Program> listProgramRows(const VaultDbSession& s) {
  return all<Program>(
      s.query(std::string("SELECT ") + kProgramColumns + " FROM programs ORDER BY created_at DESC, rowid DESC"),
      readProgram);
}

// updated_at changes only when the patch carries it, because this function gets no current time. A
// caller that wants the change dated has to set it.
std::optional<Program> updateProgramRow(const VaultDbSession& s, std::string_view programId, const ProgramPatch& patch) {
  SetList set;
  set.maybe("display_name", patch.displayName);
  set.maybe("program_kind", patch.programKind);
  set.maybe("category_template_slug", patch.categoryTemplateSlug);
  set.maybe("status", patch.status);
  set.maybe("updated_at", patch.updatedAt);
  // With an empty patch the statement would have nothing after SET and be invalid SQL, so it is
  // skipped and the unchanged row is returned.
  if (!set.args.empty()) {
    // Has to come after all the SET values, since the "?" of the WHERE clause is the last one in
    // the statement.
    set.args.push_back(programId);
    s.execute("UPDATE programs SET " + set.sql + " WHERE program_id = ?", set.args);
  }
  return getProgramRow(s, programId);
}

// ---- issuances ------------------------------------------------------------------------------

ProgramIssuance insertProgramIssuance(const VaultDbSession& s, ProgramIssuance i, std::int64_t now) {
  // lastUpdatedAt gets no default here, unlike createdAt: a 0 is stored as 0.
  if (i.status.empty()) i.status = "active";
  if (i.createdAt == 0) i.createdAt = now;
  s.execute(std::string("INSERT INTO program_issuances (") + kIssuanceColumns +
                ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {i.issuanceId, i.programId, i.programKind, i.externalRef, i.issuerKeyDid, i.holderKeyDid, i.status,
             i.displayProfileId, i.issuedAt, i.supersedesIssuanceId, i.lastUpdatedAt, i.walletLastSyncedAt,
             i.createdAt});
  auto stored = getProgramIssuanceById(s, i.issuanceId);
  if (!stored) storeFailed("Failed to create program issuance.");
  return *stored;
}

std::optional<ProgramIssuance> getProgramIssuanceById(const VaultDbSession& s, std::string_view issuanceId) {
  return first<ProgramIssuance>(s.query(std::string("SELECT ") + kIssuanceColumns +
                                            " FROM program_issuances WHERE issuance_id = ? LIMIT 1",
                                        {issuanceId}),
                                readIssuance);
}

// Covers every program and status, so a caller interested in one program has to filter the result.
std::vector<ProgramIssuance> listProgramIssuances(const VaultDbSession& s) {
  return all<ProgramIssuance>(s.query(std::string("SELECT ") + kIssuanceColumns +
                                      " FROM program_issuances ORDER BY created_at DESC, rowid DESC"),
                              readIssuance);
}

std::optional<ProgramIssuance> getActiveIssuanceByProgramAndHolder(const VaultDbSession& s, std::string_view programId,
                                                                   std::string_view holderKeyDid) {
  // An issuance without a holder is never found this way, because a NULL holder_key_did is not
  // equal to anything in SQL. The word 'active' in the query is the same text that
  // insertProgramIssuance uses as its default, so the two have to change together.
  return first<ProgramIssuance>(
      s.query(std::string("SELECT ") + kIssuanceColumns +
                  " FROM program_issuances WHERE program_id = ? AND holder_key_did = ? AND status = 'active' LIMIT 1",
              {programId, holderKeyDid}),
      readIssuance);
}

// The issuance id and created_at cannot be patched. An id that does not exist updates no row, and
// the final read then returns nothing.
std::optional<ProgramIssuance> updateProgramIssuance(const VaultDbSession& s, std::string_view issuanceId,
                                                     const IssuancePatch& patch) {
  SetList set;
  set.maybe("program_id", patch.programId);
  set.maybe("program_kind", patch.programKind);
  // The columns written with their own `if` are the ones that readIssuance reads as possibly NULL.
  // The test asks only whether the patch holds the field, and what it holds is bound as it is.
  if (patch.externalRef) set.add("external_ref", SqlArg(*patch.externalRef));
  set.maybe("issuer_key_did", patch.issuerKeyDid);
  if (patch.holderKeyDid) set.add("holder_key_did", SqlArg(*patch.holderKeyDid));
  set.maybe("status", patch.status);
  if (patch.displayProfileId) set.add("display_profile_id", SqlArg(*patch.displayProfileId));
  if (patch.issuedAt) set.add("issued_at", SqlArg(*patch.issuedAt));
  if (patch.supersedesIssuanceId) set.add("supersedes_issuance_id", SqlArg(*patch.supersedesIssuanceId));
  // Not set automatically: a patch without lastUpdatedAt changes the other columns and leaves the
  // old time in place.
  set.maybe("last_updated_at", patch.lastUpdatedAt);
  if (patch.walletLastSyncedAt) set.add("wallet_last_synced_at", SqlArg(*patch.walletLastSyncedAt));
  if (!set.args.empty()) {
    set.args.push_back(issuanceId);
    s.execute("UPDATE program_issuances SET " + set.sql + " WHERE issuance_id = ?", set.args);
  }
  return getProgramIssuanceById(s, issuanceId);
}

// Changes the status column alone and leaves last_updated_at as it was. The status text is not
// checked here, so the caller has to pass a valid one.
std::optional<ProgramIssuance> updateProgramIssuanceStatus(const VaultDbSession& s, std::string_view issuanceId,
                                                           std::string_view status) {
  IssuancePatch patch;
  patch.status = std::string(status);
  return updateProgramIssuance(s, issuanceId, patch);
}

std::int64_t countIssuancesByProgramId(const VaultDbSession& s, std::string_view programId) {
  const auto rows = s.query("SELECT COUNT(*) FROM program_issuances WHERE program_id = ?", {programId});
  // COUNT gives one row even when nothing matches, with the value 0. The empty case is only a
  // fallback.
  return rows.empty() ? 0 : data::rowInteger(rows[0], 0);
}

// ---- custody bindings -----------------------------------------------------------------------

CustodyBinding insertCustodyBinding(const VaultDbSession& s, CustodyBinding b, std::int64_t now) {
  // Only the kind and the edit policy have defaults. The custody role has none, so the caller must
  // choose it.
  if (b.bindingKind.empty()) b.bindingKind = "program";
  if (b.payloadEditPolicy.empty()) b.payloadEditPolicy = "read_only";
  if (b.createdAt == 0) b.createdAt = now;
  // Uses `now` even if createdAt was given: with createdAt 100 and `now` 500 the row is stored
  // with updated_at 500.
  if (b.updatedAt == 0) b.updatedAt = now;
  s.execute(std::string("INSERT INTO asset_custody_bindings (") + kBindingColumns +
                ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {b.id, b.contactId, b.assetItemId, b.attestationId, b.issuerKeyDid, b.custodyRole, b.bindingKind,
             b.payloadEditPolicy, b.holderDisplayAlias, b.createdAt, b.updatedAt});
  auto stored = getCustodyBindingById(s, b.id);
  if (!stored) storeFailed("Failed to create asset custody binding.");
  return *stored;
}

std::optional<CustodyBinding> getCustodyBindingById(const VaultDbSession& s, std::string_view id) {
  return first<CustodyBinding>(
      s.query(std::string("SELECT ") + kBindingColumns + " FROM asset_custody_bindings WHERE id = ? LIMIT 1", {id}),
      readBinding);
}

std::optional<CustodyBinding> getCustodyBindingForItem(const VaultDbSession& s, std::string_view assetItemId) {
  return first<CustodyBinding>(s.query(std::string("SELECT ") + kBindingColumns +
                                           " FROM asset_custody_bindings WHERE asset_item_id = ? LIMIT 1",
                                       {assetItemId}),
                               readBinding);
}

// The issuance id is compared with the attestation_id column, so that column has to hold issuance
// ids for this lookup to work.
std::optional<CustodyBinding> getCustodyBindingByAttestation(const VaultDbSession& s, std::string_view issuanceId,
                                                             std::optional<std::string_view> role) {
  if (role) {
    // "+custody_role" keeps the role out of index choice: one role covers most rows of a vault, so the
    // attestation's index is the one that finds the pass.
    return first<CustodyBinding>(
        s.query(std::string("SELECT ") + kBindingColumns +
                    " FROM asset_custody_bindings WHERE attestation_id = ? AND +custody_role = ? ORDER BY rowid LIMIT 1",
                {issuanceId, *role}),
        readBinding);
  }
  // Without a role, bindings of any role match, and the one with the lowest rowid is returned. A
  // caller that can meet several roles for one issuance should pass the role it means.
  return first<CustodyBinding>(s.query(std::string("SELECT ") + kBindingColumns +
                                           " FROM asset_custody_bindings WHERE attestation_id = ? ORDER BY rowid LIMIT 1",
                                       {issuanceId}),
                               readBinding);
}

std::vector<CustodyBinding> listCustodyBindingsByRole(const VaultDbSession& s, std::string_view role) {
  return all<CustodyBinding>(s.query(std::string("SELECT ") + kBindingColumns +
                                         " FROM asset_custody_bindings WHERE custody_role = ? "
                                         "ORDER BY created_at DESC, rowid DESC",
                                     {role}),
                             readBinding);
}

std::int64_t countCustodyBindingsByRole(const VaultDbSession& s, std::string_view role) {
  const auto rows = s.query("SELECT COUNT(*) FROM asset_custody_bindings WHERE custody_role = ?", {role});
  return rows.empty() ? 0 : data::rowInteger(rows[0], 0);
}

// Dates every call, unlike the updates of programs and issuances: even an empty patch moves
// updated_at to `now`.
std::optional<CustodyBinding> updateCustodyBinding(const VaultDbSession& s, std::string_view id,
                                                   const CustodyBindingPatch& patch, std::int64_t now) {
  SetList set;
  // Added first and without a condition, so the SET list is never empty and the UPDATE below needs
  // no check for that.
  set.add("updated_at", SqlArg(now));
  if (patch.contactId) set.add("contact_id", SqlArg(*patch.contactId));
  set.maybe("asset_item_id", patch.assetItemId);
  if (patch.attestationId) set.add("attestation_id", SqlArg(*patch.attestationId));
  set.maybe("issuer_key_did", patch.issuerKeyDid);
  set.maybe("custody_role", patch.custodyRole);
  set.maybe("binding_kind", patch.bindingKind);
  set.maybe("payload_edit_policy", patch.payloadEditPolicy);
  if (patch.holderDisplayAlias) set.add("holder_display_alias", SqlArg(*patch.holderDisplayAlias));
  set.args.push_back(id);
  s.execute("UPDATE asset_custody_bindings SET " + set.sql + " WHERE id = ?", set.args);
  return getCustodyBindingById(s, id);
}

// ---- verifier delegations -------------------------------------------------------------------

VerifierDelegation insertVerifierDelegation(const VaultDbSession& s, VerifierDelegation d, std::int64_t now) {
  if (d.createdAt == 0) d.createdAt = now;
  // Kept in a named variable so that the text is still there while the statement runs.
  const std::string scopes = serializeDelegationScopes(d.scopes);
  s.execute(std::string("INSERT INTO program_verifier_delegations (") + kDelegationColumns +
                ") VALUES (?, ?, ?, ?, ?, ?, ?)",
            {d.id, d.programId, d.verifierKeyDid, scopes, d.validUntil, d.revokedAt, d.createdAt});
  auto stored = getVerifierDelegation(s, d.id);
  if (!stored) storeFailed("Failed to create program verifier delegation.");
  return *stored;
}

std::optional<VerifierDelegation> getVerifierDelegation(const VaultDbSession& s, std::string_view id) {
  return first<VerifierDelegation>(s.query(std::string("SELECT ") + kDelegationColumns +
                                               " FROM program_verifier_delegations WHERE id = ? LIMIT 1",
                                           {id}),
                                   readDelegation);
}

// Oldest first, the reverse of the program and issuance lists. Revoked and expired delegations are
// included.
std::vector<VerifierDelegation> listProgramVerifierDelegations(const VaultDbSession& s, std::string_view programId) {
  return all<VerifierDelegation>(s.query(std::string("SELECT ") + kDelegationColumns +
                                             " FROM program_verifier_delegations WHERE program_id = ? "
                                             "ORDER BY created_at ASC, rowid ASC",
                                         {programId}),
                                 readDelegation);
}

std::optional<VerifierDelegation> updateVerifierDelegation(const VaultDbSession& s, std::string_view id,
                                                           const DelegationPatch& patch) {
  SetList set;
  // Declared outside the `if` because the bound argument relies on this text until execute has
  // run. Inside the block it would be destroyed before the UPDATE reads it.
  std::string scopes;
  if (patch.scopes) {
    scopes = serializeDelegationScopes(*patch.scopes);
    set.add("scopes", SqlArg(scopes));
  }
  // The two nullable columns. As with issuances, a field that the patch does not hold keeps its
  // stored value.
  if (patch.validUntil) set.add("valid_until", SqlArg(*patch.validUntil));
  if (patch.revokedAt) set.add("revoked_at", SqlArg(*patch.revokedAt));
  if (!set.args.empty()) {
    set.args.push_back(id);
    s.execute("UPDATE program_verifier_delegations SET " + set.sql + " WHERE id = ?", set.args);
  }
  return getVerifierDelegation(s, id);
}

// The row stays in the table with its revocation time, so it can still be listed and looked up. A
// second call overwrites the time: revoked at 300 and again at 500 leaves 500.
std::optional<VerifierDelegation> revokeVerifierDelegationRow(const VaultDbSession& s, std::string_view id,
                                                              std::int64_t at) {
  DelegationPatch patch;
  patch.revokedAt = std::optional<std::int64_t>(at);
  return updateVerifierDelegation(s, id, patch);
}

// The newest row wins even if it is revoked or past valid_until, and an older one that is still
// valid is not considered. The caller has to judge revokedAt and validUntil on the result.
std::optional<VerifierDelegation> getLatestVerifierDelegation(const VaultDbSession& s, std::string_view programId,
                                                              std::string_view verifierKeyDid) {
  return first<VerifierDelegation>(
      s.query(std::string("SELECT ") + kDelegationColumns +
                  " FROM program_verifier_delegations WHERE program_id = ? AND verifier_key_did = ? "
                  "ORDER BY created_at DESC, rowid DESC LIMIT 1",
              {programId, verifierKeyDid}),
      readDelegation);
}

// ---- redeem threads ---------------------------------------------------------------------------

std::optional<RedeemThread> getRedeemThread(const VaultDbSession& s, std::string_view verifierKeyDid,
                                            std::string_view threadId) {
  // A thread is found by verifier and thread id together, so the same thread id from two verifiers
  // means two separate threads. The column names are written out here and again in
  // insertRedeemThread, and the indexes below follow this SELECT.
  return first<RedeemThread>(
      s.query("SELECT verifier_key_did, thread_id, issuance_id, delegation_id, ack_status, rejection_reason, applied_at "
              "FROM program_redeem_threads WHERE verifier_key_did = ? AND thread_id = ? LIMIT 1",
              {verifierKeyDid, threadId}),
      [](const SqlRow& row) {
        RedeemThread t;
        t.verifierKeyDid = data::rowString(row, 0, "verifier_key_did");
        t.threadId = data::rowString(row, 1, "thread_id");
        t.issuanceId = data::rowString(row, 2, "issuance_id");
        t.delegationId = data::rowString(row, 3, "delegation_id");
        t.ackStatus = static_cast<int>(data::rowInteger(row, 4, "ack_status"));
        // A NULL reason leaves rejectionReason empty, which keeps "no reason" apart from a reason
        // of 0.
        if (const auto reason = data::rowNullableInteger(row, 5, "rejection_reason")) t.rejectionReason = static_cast<int>(*reason);
        t.appliedAt = data::rowInteger(row, 6, "applied_at");
        return t;
      });
}

void insertRedeemThread(const VaultDbSession& s, const RedeemThread& t) {
  // The reason is widened to 64 bits for binding while an empty one stays empty, the reverse of
  // the narrowing in getRedeemThread.
  std::optional<std::int64_t> reason;
  if (t.rejectionReason) reason = *t.rejectionReason;
  s.execute("INSERT INTO program_redeem_threads (verifier_key_did, thread_id, issuance_id, delegation_id, ack_status, "
            "rejection_reason, applied_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
            {t.verifierKeyDid, t.threadId, t.issuanceId, t.delegationId, static_cast<std::int64_t>(t.ackStatus), reason,
             t.appliedAt});
}

// ---- annotations ----------------------------------------------------------------------------

AssetItemAnnotation insertItemAnnotation(const VaultDbSession& s, AssetItemAnnotation a, std::int64_t now) {
  if (a.createdAt == 0) a.createdAt = now;
  // As with bindings, a missing updatedAt takes `now`, even when createdAt was given.
  if (a.updatedAt == 0) a.updatedAt = now;
  s.execute(std::string("INSERT INTO asset_item_annotations (") + kAnnotationColumns + ") VALUES (?, ?, ?, ?, ?, ?, ?)",
            {a.id, a.assetItemId, a.annotationKind, a.encryptedContent, a.iv, a.createdAt, a.updatedAt});
  auto stored = getItemAnnotation(s, a.id);
  if (!stored) storeFailed("Failed to create asset item annotation.");
  return *stored;
}

std::optional<AssetItemAnnotation> getItemAnnotation(const VaultDbSession& s, std::string_view id) {
  return first<AssetItemAnnotation>(
      s.query(std::string("SELECT ") + kAnnotationColumns + " FROM asset_item_annotations WHERE id = ? LIMIT 1", {id}),
      readAnnotation);
}

// Oldest first, with rowid settling equal times, so annotations keep the order in which they were
// dated.
std::vector<AssetItemAnnotation> listItemAnnotations(const VaultDbSession& s, std::string_view assetItemId) {
  return all<AssetItemAnnotation>(s.query(std::string("SELECT ") + kAnnotationColumns +
                                              " FROM asset_item_annotations WHERE asset_item_id = ? "
                                              "ORDER BY created_at ASC, rowid ASC",
                                          {assetItemId}),
                                  readAnnotation);
}

// Like updateCustodyBinding, writes updated_at on every call, so the statement is valid even for
// an empty patch. The item an annotation belongs to cannot be changed here.
std::optional<AssetItemAnnotation> updateItemAnnotation(const VaultDbSession& s, std::string_view id,
                                                        const AnnotationPatch& patch, std::int64_t now) {
  SetList set;
  set.add("updated_at", SqlArg(now));
  set.maybe("annotation_kind", patch.annotationKind);
  // The content and the IV are patched independently. A caller with newly encrypted content has to
  // pass the IV used for it in the same patch, or the stored pair no longer decrypts.
  set.maybe("encrypted_content", patch.encryptedContent);
  set.maybe("iv", patch.iv);
  set.args.push_back(id);
  s.execute("UPDATE asset_item_annotations SET " + set.sql + " WHERE id = ?", set.args);
  return getItemAnnotation(s, id);
}

// An id that does not exist deletes nothing, and the caller is not told whether a row was removed.
void deleteItemAnnotation(const VaultDbSession& s, std::string_view id) {
  s.execute("DELETE FROM asset_item_annotations WHERE id = ?", {id});
}

}  // namespace obx::core::programs
