/*
 * Turns rows of `peer_connections` into PeerConnection values and back, with a single column list
 * that fixes the order for reads and inserts alike. Lookups and listings pass a WHERE or ORDER BY
 * tail to one shared SELECT helper, which maps each row. A new connection is first built in memory
 * with its key pair already wrapped, and reaches the table only through a separate insert or
 * upsert. Later changes go through a patch that becomes an UPDATE of just the columns it names. An
 * unknown remote DID is an empty optional in memory and an empty string in the table, converted at
 * this boundary.
 */
#include "core/contacts/service/peer_connection_store.h"

#include "core/contacts/service/store_rows.h"
#include "core/data/row_readers.h"

namespace obx::core::contacts {

namespace {

using data::VaultDbSession;

// The order here is a contract: readConnection reads by position 0 to 12, and the insert and
// upsert bind their 13 values in the same sequence. A column added or moved must change in all of
// these places together.
constexpr const char* kConnectionColumns =
    "id, contact_id, remote_key_did, remote_peer_did, peer_did, peer_sign_pub_jwk_json, peer_agree_pub_jwk_json, "
    "peer_sign_wrapped_priv, peer_sign_wrapped_priv_iv, peer_agree_wrapped_priv, peer_agree_wrapped_priv_iv, "
    "connection_kind, created_at";

PeerConnection readConnection(const platform::SqlRow& row) {
  PeerConnection c;
  c.id = data::rowString(row, 0, "id");
  // A missing contact stays NULL in the table, unlike the two remote DIDs below, which use an
  // empty string for "none".
  c.contactId = data::rowOptionalString(row, 1, "contact_id");
  c.remoteKeyDid = nonEmptyText(row, 2);
  c.remotePeerDid = nonEmptyText(row, 3);
  c.peerDid = data::rowString(row, 4, "peer_did");
  c.peerSignPublicKeyJwkJson = data::rowString(row, 5, "peer_sign_pub_jwk_json");
  c.peerAgreePublicKeyJwkJson = data::rowString(row, 6, "peer_agree_pub_jwk_json");
  c.peerSignWrappedPrivateKey = data::rowString(row, 7, "peer_sign_wrapped_priv");
  c.peerSignWrappedPrivateKeyIv = data::rowString(row, 8, "peer_sign_wrapped_priv_iv");
  c.peerAgreeWrappedPrivateKey = data::rowString(row, 9, "peer_agree_wrapped_priv");
  c.peerAgreeWrappedPrivateKeyIv = data::rowString(row, 10, "peer_agree_wrapped_priv_iv");
  // A NULL kind reads as "derived", so code above the store always has a kind to compare.
  c.connectionKind = data::rowOptionalString(row, 11, "connection_kind").value_or(std::string(kConnectionDerived));
  c.createdAt = data::rowInteger(row, 12, "created_at");
  return c;
}

// `rest` is joined into the SQL as it stands, so it must be fixed text from this file; values from
// callers go through `args` and its placeholders.
std::vector<PeerConnection> selectConnections(const VaultDbSession& s, std::string_view rest,
                                              platform::SqlArgs args = {}) {
  std::vector<PeerConnection> out;
  for (const auto& row : s.query(std::string("SELECT ") + kConnectionColumns + " FROM peer_connections " + std::string(rest),
                                 args)) {
    out.push_back(readConnection(row));
  }
  return out;
}

std::optional<PeerConnection> first(std::vector<PeerConnection> rows) {
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::string storedText(const std::optional<std::string>& value) { return value.value_or(""); }

}  // namespace

Json PeerConnection::summaryJson() const {
  return Json{{"id", id},
              {"remoteKeyDid", storedText(remoteKeyDid)},
              {"peerDid", peerDid},
              {"peerSignPublicKeyJwkJson", peerSignPublicKeyJwkJson},
              {"peerAgreePublicKeyJwkJson", peerAgreePublicKeyJwkJson},
              {"createdAt", createdAt}};
}

keys::peerKeys::PeerConnectionKeys PeerConnection::wrappedKeys() const {
  return {peerSignWrappedPrivateKey, peerSignWrappedPrivateKeyIv, peerAgreeWrappedPrivateKey,
          peerAgreeWrappedPrivateKeyIv};
}

PeerConnection buildRandomPeerConnection(const keys::AesKey& vaultKey, std::string id,
                                         std::optional<std::string> contactId,
                                         std::optional<std::string> remoteKeyDid, int64_t createdAt) {
  const auto pair = keys::peerKeys::generateRandomPeerKeyPair();
  const auto material = keys::peerKeys::peerMaterialFromGenerated(pair);
  const auto wrapped = keys::peerKeys::wrapPeerPrivateKeys(vaultKey, pair);
  PeerConnection c;
  c.id = std::move(id);
  c.contactId = std::move(contactId);
  c.remoteKeyDid = std::move(remoteKeyDid);
  // An empty DID becomes "none" here, the same form a row has when read back, so the built value
  // and the reloaded one compare equal.
  if (c.remoteKeyDid && c.remoteKeyDid->empty()) c.remoteKeyDid.reset();
  c.peerDid = material.peerDid;
  c.peerSignPublicKeyJwkJson = material.peerSignPublicKeyJwkJson;
  c.peerAgreePublicKeyJwkJson = material.peerAgreePublicKeyJwkJson;
  c.peerSignWrappedPrivateKey = wrapped.signWrapped;
  c.peerSignWrappedPrivateKeyIv = wrapped.signIv;
  c.peerAgreeWrappedPrivateKey = wrapped.agreeWrapped;
  c.peerAgreeWrappedPrivateKeyIv = wrapped.agreeIv;
  c.connectionKind = std::string(kConnectionRandom);
  c.createdAt = createdAt;
  return c;
}

std::optional<PeerConnection> findPeerConnectionById(const VaultDbSession& s, std::string_view id) {
  return first(selectConnections(s, "WHERE id = ? LIMIT 1", {id}));
}

std::optional<PeerConnection> findPeerConnectionByContactId(const VaultDbSession& s, std::string_view contactId) {
  return first(selectConnections(s, "WHERE contact_id = ? LIMIT 1", {contactId}));
}

// Rows whose Key DID is still unknown hold an empty string, so an empty `did` would match one of
// those. With several matches there is no ORDER BY to decide which one is returned.
std::optional<PeerConnection> findPeerConnectionByRemoteKeyDid(const VaultDbSession& s, std::string_view did) {
  return first(selectConnections(s, "WHERE remote_key_did = ? LIMIT 1", {did}));
}

std::vector<PeerConnection> listPeerConnectionsByRemotePeerDid(const VaultDbSession& s, std::string_view did) {
  return selectConnections(s, "WHERE remote_peer_did = ?", {did});
}

std::vector<PeerConnection> listPeerConnections(const VaultDbSession& s) {
  return selectConnections(s, "ORDER BY created_at DESC");
}

// A plain INSERT: an id that already exists is a constraint failure, not an overwrite. Use
// upsertPeerConnection where the row may be there already.
void insertPeerConnection(const VaultDbSession& s, const PeerConnection& c) {
  const std::string remoteKeyDid = storedText(c.remoteKeyDid);
  const std::string remotePeerDid = storedText(c.remotePeerDid);
  s.execute(std::string("INSERT INTO peer_connections (") + kConnectionColumns +
                ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {c.id, c.contactId, remoteKeyDid, remotePeerDid, c.peerDid, c.peerSignPublicKeyJwkJson,
             c.peerAgreePublicKeyJwkJson, c.peerSignWrappedPrivateKey, c.peerSignWrappedPrivateKeyIv,
             c.peerAgreeWrappedPrivateKey, c.peerAgreeWrappedPrivateKeyIv, c.connectionKind, c.createdAt});
}

// The SET list grows from the fields present in the patch. With a remote Key DID and a kind, the
// text becomes "SET remote_key_did = ?, connection_kind = ? WHERE id = ?" with three arguments. An
// id that is not in the table changes no row, and the caller is not told.
void updatePeerConnection(const VaultDbSession& s, std::string_view id, const PeerConnectionPatch& patch) {
  if (patch.empty()) return;
  std::string sql = "UPDATE peer_connections SET ";
  std::vector<std::string> texts;  // owns the values the arguments borrow
  // At most seven texts are added: two DIDs, four key fields and the kind. The reserved room keeps
  // the vector from reallocating, which would move the strings and leave earlier arguments
  // pointing at freed memory. Raise it when adding columns beyond eight.
  texts.reserve(8);
  std::vector<platform::SqlArg> args;
  auto set = [&](const char* column, std::string value) {
    if (!args.empty()) sql += ", ";
    sql += std::string(column) + " = ?";
    texts.push_back(std::move(value));
    args.emplace_back(texts.back());
  };
  // The outer optional says whether to write the column, the inner one what to write: an inner
  // null clears the DID to an empty string.
  if (patch.remoteKeyDid) set("remote_key_did", storedText(*patch.remoteKeyDid));
  if (patch.remotePeerDid) set("remote_peer_did", storedText(*patch.remotePeerDid));
  // The four values are replaced as a set, because a wrapped key can be opened only with the IV it
  // was wrapped with.
  if (patch.wrappedKeys) {
    set("peer_sign_wrapped_priv", patch.wrappedKeys->peerSignWrappedPrivateKey);
    set("peer_sign_wrapped_priv_iv", patch.wrappedKeys->peerSignWrappedPrivateKeyIv);
    set("peer_agree_wrapped_priv", patch.wrappedKeys->peerAgreeWrappedPrivateKey);
    set("peer_agree_wrapped_priv_iv", patch.wrappedKeys->peerAgreeWrappedPrivateKeyIv);
  }
  if (patch.connectionKind) set("connection_kind", *patch.connectionKind);
  sql += " WHERE id = ?";
  // Bound last to match the final placeholder; it borrows the caller's `id`, which outlives the
  // statement.
  args.emplace_back(id);
  s.execute(sql, args);
}

void deletePeerConnection(const VaultDbSession& s, std::string_view id) {
  s.execute("DELETE FROM peer_connections WHERE id = ?", {id});
}

// `excluded` is the row that was offered for insertion. Unlike a patch, this can also move the
// connection to another contact and replace its public keys.
void upsertPeerConnection(const VaultDbSession& s, const PeerConnection& c) {
  const std::string remoteKeyDid = storedText(c.remoteKeyDid);
  const std::string remotePeerDid = storedText(c.remotePeerDid);
  s.execute(std::string("INSERT INTO peer_connections (") + kConnectionColumns +
                ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET"
                " contact_id = excluded.contact_id, remote_key_did = excluded.remote_key_did,"
                " remote_peer_did = excluded.remote_peer_did, peer_did = excluded.peer_did,"
                " peer_sign_pub_jwk_json = excluded.peer_sign_pub_jwk_json,"
                " peer_agree_pub_jwk_json = excluded.peer_agree_pub_jwk_json,"
                " peer_sign_wrapped_priv = excluded.peer_sign_wrapped_priv,"
                " peer_sign_wrapped_priv_iv = excluded.peer_sign_wrapped_priv_iv,"
                " peer_agree_wrapped_priv = excluded.peer_agree_wrapped_priv,"
                " peer_agree_wrapped_priv_iv = excluded.peer_agree_wrapped_priv_iv,"
                " connection_kind = excluded.connection_kind",
            {c.id, c.contactId, remoteKeyDid, remotePeerDid, c.peerDid, c.peerSignPublicKeyJwkJson,
             c.peerAgreePublicKeyJwkJson, c.peerSignWrappedPrivateKey, c.peerSignWrappedPrivateKeyIv,
             c.peerAgreeWrappedPrivateKey, c.peerAgreeWrappedPrivateKeyIv, c.connectionKind, c.createdAt});
}

// Each row sorts by the later of its creation and its contact's update, the latter counted only
// when past the watermark. With watermark 100, a connection created at 50 whose contact changed at
// 150 sorts at 150, after one created at 120 whose contact changed at 90, which sorts at 120. The
// coalesce to 0 matters because SQLite's two-argument max gives NULL if either side is NULL. Both
// comparisons are strict, so a change exactly at the watermark is left out.
std::vector<PeerConnection> listPeerConnectionsUpdatedSince(const VaultDbSession& s, int64_t watermark) {
  // Oldest change first: a connection changes at its creation or, later, with its contact.
  return selectConnections(
      s,
      "WHERE created_at > ?1 OR contact_id IN (SELECT id FROM secure_contacts WHERE updated_at > ?1)"
      " ORDER BY max(created_at, coalesce((SELECT updated_at FROM secure_contacts c"
      " WHERE c.id = peer_connections.contact_id AND c.updated_at > ?1), 0)) ASC, created_at ASC",
      {watermark});
}

}  // namespace obx::core::contacts
