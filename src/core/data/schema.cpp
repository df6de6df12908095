/*
 * Brings a vault database to the current schema or refuses to use it. vaultSchemaCheck sends the
 * two text constants to the SchemaRunner, then readVersion turns the stored version into a number,
 * and that number decides between writing the current version, accepting the database and
 * throwing. The order matters, because the version can be read only once its table exists. Nothing
 * is kept between calls: all SQL goes through the runner, and its errors pass straight to the
 * caller. No step converts older tables, so a changed definition has to go with a raised
 * kVaultSchemaVersion.
 */
#include "core/data/schema.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/util/error.h"
#include "core/util/error_codes.h"

namespace obx::core::data {

namespace {

// Settings for the connection rather than table definitions. SQLite leaves foreign keys unenforced
// unless a connection turns them on, and the ON DELETE CASCADE clauses in kSchema do nothing
// without that. A negative cache_size counts KiB, so -8192 allows about 8 MiB of pages. Each line
// ends in a semicolon because the runner splits the text into statements.
constexpr std::string_view kPragmas =
    "PRAGMA foreign_keys = ON;\n"
    "PRAGMA cache_size = -8192;\n"
    "PRAGMA synchronous = FULL;\n";

// Safe to run repeatedly, but IF NOT EXISTS also means an existing table keeps its old columns
// when its definition here changes. An index must follow its table. Rows that reference
// asset_items with ON DELETE CASCADE go with the item; asset_attachments, asset_expiry_schedules
// and the entity_id of vault_tag_assignments have no such key, so their rows stay until code
// deletes them. asset_item_links wants the smaller id first, so a pair has one possible row: ('b',
// 'c') is accepted, ('c', 'b') is not. The partial unique index on contact_profile_grants allows
// one unrevoked grant per contact.
constexpr std::string_view kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS schema_version (
  version INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS asset_items (
  id TEXT PRIMARY KEY,
  cat TEXT NOT NULL,
  tit TEXT NOT NULL,
  enc TEXT NOT NULL,
  iv TEXT NOT NULL,
  uat INTEGER NOT NULL,
  stx TEXT,
  sbl TEXT,
  lpr TEXT,
  tat INTEGER,
  arc INTEGER,
  payload_cek_wrap_ciphertext TEXT,
  payload_cek_wrap_iv TEXT
);
CREATE INDEX IF NOT EXISTS idx_asset_items_uat ON asset_items(uat DESC);
CREATE INDEX IF NOT EXISTS idx_asset_items_cat ON asset_items(cat);
CREATE INDEX IF NOT EXISTS idx_asset_items_cat_uat ON asset_items(cat, uat DESC);
CREATE INDEX IF NOT EXISTS idx_asset_items_trashed ON asset_items(tat) WHERE tat IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_asset_items_archived ON asset_items(arc) WHERE arc IS NOT NULL;

CREATE VIRTUAL TABLE IF NOT EXISTS asset_items_search_fts USING fts5(stx, tokenize = 'unicode61');

CREATE TABLE IF NOT EXISTS vault_meta (
  store_key TEXT PRIMARY KEY,
  payload_json TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS peer_connections (
  id TEXT PRIMARY KEY,
  remote_key_did TEXT NOT NULL,
  peer_did TEXT NOT NULL,
  peer_sign_pub_jwk_json TEXT NOT NULL,
  peer_agree_pub_jwk_json TEXT NOT NULL,
  peer_sign_wrapped_priv TEXT NOT NULL,
  peer_sign_wrapped_priv_iv TEXT NOT NULL,
  peer_agree_wrapped_priv TEXT NOT NULL,
  peer_agree_wrapped_priv_iv TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  contact_id TEXT,
  remote_peer_did TEXT,
  connection_kind TEXT NOT NULL DEFAULT 'derived'
);
CREATE INDEX IF NOT EXISTS idx_peer_connections_remote ON peer_connections(remote_key_did);
CREATE INDEX IF NOT EXISTS idx_peer_connections_contact ON peer_connections(contact_id);

CREATE TABLE IF NOT EXISTS vault_inbox_messages (
  id TEXT PRIMARY KEY,
  message_type TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  sender_did TEXT,
  recipient_did TEXT NOT NULL,
  received_at INTEGER NOT NULL,
  expires_at INTEGER,
  opened_at INTEGER,
  disposition_at INTEGER,
  transport_kind TEXT NOT NULL,
  transport_ref_json TEXT,
  envelope_ciphertext TEXT,
  envelope_iv TEXT,
  preview_json TEXT,
  error_code TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  bulk_state TEXT,
  bulk_progress_json TEXT,
  share_fragment_ciphertext TEXT,
  share_fragment_iv TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_vault_inbox_transport_dedupe ON vault_inbox_messages(transport_kind, transport_ref_json) WHERE transport_ref_json IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_vault_inbox_status_received ON vault_inbox_messages(status, received_at DESC);

CREATE TABLE IF NOT EXISTS secure_contacts (
  id TEXT PRIMARY KEY,
  primary_did TEXT UNIQUE,
  remote_key_did TEXT,
  display_name TEXT NOT NULL,
  cached_did_doc_json TEXT,
  doc_resolved_at INTEGER,
  trust_state TEXT NOT NULL DEFAULT 'unverified',
  source TEXT NOT NULL DEFAULT 'manual',
  notes_encrypted TEXT,
  notes_iv TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_secure_contacts_display ON secure_contacts(display_name);
CREATE INDEX IF NOT EXISTS idx_secure_contacts_remote_key ON secure_contacts(remote_key_did);

CREATE TABLE IF NOT EXISTS share_outbox (
  id TEXT PRIMARY KEY,
  mode TEXT NOT NULL,
  item_id TEXT NOT NULL,
  field_mask_json TEXT,
  created_at INTEGER NOT NULL,
  expires_at INTEGER,
  recipient_hint TEXT,
  transport_ref_json TEXT,
  revoked_at INTEGER,
  disposition TEXT NOT NULL DEFAULT 'pending',
  disposition_updated_at INTEGER NOT NULL DEFAULT 0,
  thread_id TEXT,
  recipient_did TEXT,
  asset_title_snapshot TEXT,
  last_status_sync_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_share_outbox_created ON share_outbox(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_share_outbox_disposition ON share_outbox(disposition, created_at DESC);

CREATE TABLE IF NOT EXISTS asset_attachments (
  id TEXT PRIMARY KEY,
  asset_item_id TEXT NOT NULL,
  file_name TEXT NOT NULL,
  mime_type TEXT NOT NULL,
  size_bytes INTEGER NOT NULL,
  blob_iv TEXT NOT NULL,
  cek_wrap_ciphertext TEXT NOT NULL,
  cek_wrap_iv TEXT NOT NULL,
  chunk_size INTEGER NOT NULL DEFAULT 65536,
  chunk_count INTEGER NOT NULL DEFAULT 1,
  plaintext_sha256 TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  deleted_at INTEGER,
  field_type_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_asset_attachments_asset ON asset_attachments(asset_item_id);
CREATE INDEX IF NOT EXISTS idx_asset_attachments_updated ON asset_attachments(updated_at);
CREATE INDEX IF NOT EXISTS idx_asset_attachments_field_type ON asset_attachments(asset_item_id, field_type_id);

CREATE TABLE IF NOT EXISTS attachment_delegations (
  id TEXT PRIMARY KEY,
  attachment_id TEXT NOT NULL,
  asset_item_id TEXT NOT NULL,
  share_layer TEXT NOT NULL,
  wrapped_cek_ciphertext TEXT NOT NULL,
  wrapped_cek_iv TEXT NOT NULL,
  relay_ref_json TEXT,
  manifest_ref_json TEXT,
  expires_at INTEGER,
  revoked_at INTEGER,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_attachment_delegations_attachment ON attachment_delegations(attachment_id);
CREATE INDEX IF NOT EXISTS idx_attachment_delegations_item ON attachment_delegations(asset_item_id);

CREATE TABLE IF NOT EXISTS asset_pins (
  asset_item_id TEXT PRIMARY KEY,
  sort_order INTEGER NOT NULL,
  pinned_at INTEGER NOT NULL,
  FOREIGN KEY (asset_item_id) REFERENCES asset_items(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_asset_pins_sort ON asset_pins(sort_order);

CREATE TABLE IF NOT EXISTS asset_recent_access (
  asset_item_id TEXT PRIMARY KEY,
  accessed_at INTEGER NOT NULL,
  FOREIGN KEY (asset_item_id) REFERENCES asset_items(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_asset_recent_accessed ON asset_recent_access(accessed_at DESC);

CREATE TABLE IF NOT EXISTS vault_tags (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  name_normalized TEXT NOT NULL,
  color TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_vault_tags_normalized ON vault_tags(name_normalized);

CREATE TABLE IF NOT EXISTS vault_tag_assignments (
  tag_id TEXT NOT NULL,
  entity_type TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  assigned_at INTEGER NOT NULL,
  PRIMARY KEY (tag_id, entity_type, entity_id),
  FOREIGN KEY (tag_id) REFERENCES vault_tags(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_vault_tag_assignments_entity ON vault_tag_assignments(entity_type, entity_id);
CREATE INDEX IF NOT EXISTS idx_vault_tag_assignments_tag ON vault_tag_assignments(tag_id);

CREATE TABLE IF NOT EXISTS vault_tag_pins (
  tag_id TEXT PRIMARY KEY,
  sort_order INTEGER NOT NULL,
  pinned_at INTEGER NOT NULL,
  FOREIGN KEY (tag_id) REFERENCES vault_tags(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_vault_tag_pins_sort ON vault_tag_pins(sort_order);

CREATE TABLE IF NOT EXISTS duplicate_hint_dismissals (
  dismissal_key TEXT PRIMARY KEY,
  dismissed_at INTEGER NOT NULL,
  other_asset_item_id TEXT NOT NULL,
  other_updated_at INTEGER NOT NULL,
  current_asset_item_id TEXT,
  current_updated_at INTEGER
);

CREATE TABLE IF NOT EXISTS health_finding_dismissals (
  asset_item_id TEXT NOT NULL,
  finding_kind TEXT NOT NULL,
  dismissed_at INTEGER NOT NULL,
  PRIMARY KEY (asset_item_id, finding_kind)
);

CREATE TABLE IF NOT EXISTS category_templates (
  slug TEXT PRIMARY KEY,
  label TEXT NOT NULL,
  description TEXT,
  source TEXT NOT NULL CHECK (source IN ('builtin', 'user', 'official')),
  enabled INTEGER NOT NULL DEFAULT 1,
  fields_json TEXT NOT NULL,
  payload_schema_version INTEGER NOT NULL DEFAULT 1,
  pack_id TEXT,
  pack_version TEXT,
  publisher TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  display_profile TEXT,
  display_bindings_json TEXT
);
CREATE INDEX IF NOT EXISTS idx_category_templates_enabled ON category_templates(enabled);

CREATE TABLE IF NOT EXISTS template_display_presets (
  preset_id TEXT PRIMARY KEY,
  label TEXT NOT NULL,
  description TEXT,
  display_profile TEXT NOT NULL,
  bindings_json TEXT NOT NULL,
  recommended_fields_json TEXT,
  source TEXT NOT NULL CHECK (source IN ('user', 'official', 'imported')),
  pack_id TEXT,
  pack_version TEXT,
  publisher TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS replica_entity_tombstones (
  entity_type TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  max_deleted_at INTEGER NOT NULL,
  PRIMARY KEY (entity_type, entity_id)
);

-- This device's sync bookkeeping, written in the transaction of the change it records and never
-- carried by a batch: deletions the next batch must carry, the times of this device's own saves of
-- items (merge notices read them) and whether a push is due.
CREATE TABLE IF NOT EXISTS sync_pending_tombstones (
  kind TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  deleted_at INTEGER NOT NULL,
  PRIMARY KEY (kind, entity_id)
);

CREATE TABLE IF NOT EXISTS sync_local_edits (
  item_id TEXT PRIMARY KEY,
  edited_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS sync_change_record (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  changed_at INTEGER NOT NULL,
  push_due INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS lan_sync_peers (
  peer_device_id TEXT NOT NULL PRIMARY KEY,
  last_merged_watermark INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS asset_item_drafts (
  item_id TEXT PRIMARY KEY,
  cat TEXT NOT NULL,
  tit TEXT NOT NULL,
  enc TEXT NOT NULL,
  iv TEXT NOT NULL,
  uat INTEGER NOT NULL,
  scheduled_publish_at INTEGER,
  dat INTEGER,
  payload_cek_wrap_ciphertext TEXT,
  payload_cek_wrap_iv TEXT,
  FOREIGN KEY (item_id) REFERENCES asset_items(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_asset_item_drafts_active ON asset_item_drafts(dat) WHERE dat IS NULL;

CREATE TABLE IF NOT EXISTS merge_notices (
  item_id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  noticed_at INTEGER NOT NULL,
  remote_updated_at INTEGER NOT NULL,
  dismissed_at INTEGER,
  title TEXT NOT NULL,
  category TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_merge_notices_active ON merge_notices(noticed_at DESC) WHERE dismissed_at IS NULL;

CREATE TABLE IF NOT EXISTS asset_item_origin (
  item_id TEXT PRIMARY KEY,
  source TEXT NOT NULL,
  source_detail_json TEXT NOT NULL DEFAULT '{}',
  created_at INTEGER NOT NULL,
  FOREIGN KEY (item_id) REFERENCES asset_items(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS replica_device_registry (
  device_replica_id TEXT PRIMARY KEY,
  label TEXT NOT NULL,
  platform TEXT NOT NULL,
  share_dev_method TEXT NOT NULL,
  enrolled_at INTEGER NOT NULL,
  last_seen_at INTEGER,
  polynomial_version_at_enroll INTEGER NOT NULL,
  revoked_at INTEGER,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_replica_device_registry_updated ON replica_device_registry(updated_at);

CREATE TABLE IF NOT EXISTS vault_security_activity_log (
  id TEXT PRIMARY KEY,
  occurred_at INTEGER NOT NULL,
  event_type TEXT NOT NULL,
  detail_json TEXT
);
CREATE INDEX IF NOT EXISTS idx_vault_security_activity_occurred ON vault_security_activity_log(occurred_at DESC);

CREATE TABLE IF NOT EXISTS asset_expiry_schedules (
  asset_item_id TEXT PRIMARY KEY,
  category TEXT NOT NULL,
  expiry_date TEXT NOT NULL,
  reminders_enabled INTEGER NOT NULL DEFAULT 1,
  updated_at INTEGER NOT NULL,
  document_type TEXT
);
CREATE INDEX IF NOT EXISTS idx_asset_expiry_schedules_expiry_date ON asset_expiry_schedules(expiry_date);

CREATE TABLE IF NOT EXISTS asset_presentation_masks (
  asset_item_id TEXT PRIMARY KEY,
  field_mask_json TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  FOREIGN KEY (asset_item_id) REFERENCES asset_items(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS legacy_emergency_plans (
  id TEXT PRIMARY KEY,
  status TEXT NOT NULL,
  contact_id TEXT NOT NULL,
  delivery_mode TEXT NOT NULL,
  inactivity_threshold_days INTEGER NOT NULL,
  last_heartbeat_at INTEGER NOT NULL,
  release_not_before_at INTEGER NOT NULL,
  item_selection_json TEXT NOT NULL,
  package_built_at INTEGER,
  legacy_passphrase_hint TEXT,
  relay_share_id TEXT,
  share_outbox_id TEXT,
  file_exported_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  revoked_at INTEGER,
  released_at INTEGER,
  FOREIGN KEY (contact_id) REFERENCES secure_contacts(id)
);
CREATE INDEX IF NOT EXISTS idx_legacy_plans_status ON legacy_emergency_plans(status);

CREATE TABLE IF NOT EXISTS asset_item_links (
  id TEXT PRIMARY KEY,
  source_item_id TEXT NOT NULL,
  target_item_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  FOREIGN KEY (source_item_id) REFERENCES asset_items(id) ON DELETE CASCADE,
  FOREIGN KEY (target_item_id) REFERENCES asset_items(id) ON DELETE CASCADE,
  UNIQUE (source_item_id, target_item_id),
  CHECK (source_item_id < target_item_id)
);
CREATE INDEX IF NOT EXISTS idx_asset_item_links_source ON asset_item_links(source_item_id);
CREATE INDEX IF NOT EXISTS idx_asset_item_links_target ON asset_item_links(target_item_id);

CREATE TABLE IF NOT EXISTS tag_suggestion_dismissals (
  asset_item_id TEXT NOT NULL,
  tag_slug TEXT NOT NULL,
  dismissed_at INTEGER NOT NULL,
  PRIMARY KEY (asset_item_id, tag_slug)
);

CREATE TABLE IF NOT EXISTS programs (
  program_id TEXT PRIMARY KEY,
  display_name TEXT NOT NULL,
  program_kind TEXT NOT NULL,
  category_template_slug TEXT NOT NULL,
  issuer_key_did TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'active',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_programs_issuer ON programs(issuer_key_did);
CREATE INDEX IF NOT EXISTS idx_programs_status ON programs(status);

CREATE TABLE IF NOT EXISTS program_issuances (
  issuance_id TEXT PRIMARY KEY,
  program_id TEXT NOT NULL REFERENCES programs(program_id),
  program_kind TEXT NOT NULL,
  external_ref TEXT,
  issuer_key_did TEXT NOT NULL,
  holder_key_did TEXT,
  status TEXT NOT NULL DEFAULT 'active',
  display_profile_id TEXT,
  issued_at INTEGER,
  supersedes_issuance_id TEXT,
  last_updated_at INTEGER NOT NULL,
  wallet_last_synced_at INTEGER,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_program_issuances_issuer ON program_issuances(issuer_key_did);
CREATE INDEX IF NOT EXISTS idx_program_issuances_holder ON program_issuances(holder_key_did);
CREATE INDEX IF NOT EXISTS idx_program_issuances_status ON program_issuances(status);
CREATE INDEX IF NOT EXISTS idx_program_issuances_program ON program_issuances(program_id);
CREATE INDEX IF NOT EXISTS idx_program_issuances_program_holder ON program_issuances(program_id, holder_key_did);

CREATE TABLE IF NOT EXISTS asset_custody_bindings (
  id TEXT PRIMARY KEY,
  contact_id TEXT,
  asset_item_id TEXT NOT NULL UNIQUE,
  attestation_id TEXT,
  issuer_key_did TEXT NOT NULL,
  custody_role TEXT NOT NULL,
  binding_kind TEXT NOT NULL DEFAULT 'program',
  payload_edit_policy TEXT NOT NULL DEFAULT 'read_only',
  holder_display_alias TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  FOREIGN KEY (contact_id) REFERENCES secure_contacts(id),
  FOREIGN KEY (asset_item_id) REFERENCES asset_items(id) ON DELETE CASCADE,
  FOREIGN KEY (attestation_id) REFERENCES program_issuances(issuance_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_asset_custody_bindings_contact ON asset_custody_bindings(contact_id);
CREATE INDEX IF NOT EXISTS idx_asset_custody_bindings_attestation ON asset_custody_bindings(attestation_id);
CREATE INDEX IF NOT EXISTS idx_asset_custody_bindings_custody ON asset_custody_bindings(custody_role);

CREATE TABLE IF NOT EXISTS asset_item_annotations (
  id TEXT PRIMARY KEY,
  asset_item_id TEXT NOT NULL,
  annotation_kind TEXT NOT NULL,
  encrypted_content TEXT NOT NULL,
  iv TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  FOREIGN KEY (asset_item_id) REFERENCES asset_items(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_asset_item_annotations_asset ON asset_item_annotations(asset_item_id);

CREATE TABLE IF NOT EXISTS program_verifier_delegations (
  id TEXT PRIMARY KEY,
  program_id TEXT NOT NULL,
  verifier_key_did TEXT NOT NULL,
  scopes TEXT NOT NULL,
  valid_until INTEGER,
  revoked_at INTEGER,
  created_at INTEGER NOT NULL,
  UNIQUE (program_id, verifier_key_did),
  FOREIGN KEY (program_id) REFERENCES programs(program_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_program_verifier_delegations_program ON program_verifier_delegations(program_id);

-- Redeems this vault answered as a plan's issuer, one row per verifier and thread, with the answer
-- sent: a re-sent redeem is answered the same and applied no second time. This device's own record,
-- never carried by sync.
CREATE TABLE IF NOT EXISTS program_redeem_threads (
  verifier_key_did TEXT NOT NULL,
  thread_id TEXT NOT NULL,
  issuance_id TEXT NOT NULL,
  delegation_id TEXT NOT NULL,
  ack_status INTEGER NOT NULL,
  rejection_reason INTEGER,
  applied_at INTEGER NOT NULL,
  PRIMARY KEY (verifier_key_did, thread_id)
);

CREATE TABLE IF NOT EXISTS feeds (
  feed_id TEXT PRIMARY KEY,
  role TEXT NOT NULL,
  publisher_key_did TEXT NOT NULL,
  title TEXT NOT NULL,
  description TEXT,
  audience_mode TEXT,
  audience_tags_json TEXT,
  schema_version INTEGER NOT NULL DEFAULT 1,
  status TEXT NOT NULL DEFAULT 'active',
  archived_at INTEGER,
  feed_relay_channel_id TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_feeds_publisher ON feeds(publisher_key_did);
CREATE INDEX IF NOT EXISTS idx_feeds_role_status ON feeds(role, status);

CREATE TABLE IF NOT EXISTS feed_subscriptions (
  id TEXT PRIMARY KEY,
  feed_id TEXT NOT NULL,
  publisher_key_did TEXT NOT NULL,
  subscriber_key_did TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  thread_id TEXT NOT NULL,
  contact_id TEXT,
  subscribed_at INTEGER,
  declined_at INTEGER,
  revoked_at INTEGER,
  feed_relay_channel_id TEXT,
  last_relay_published_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE (feed_id, subscriber_key_did)
);
CREATE INDEX IF NOT EXISTS idx_feed_subs_subscriber ON feed_subscriptions(subscriber_key_did, status);
CREATE INDEX IF NOT EXISTS idx_feed_subs_feed ON feed_subscriptions(feed_id, status);

CREATE TABLE IF NOT EXISTS feed_entries (
  feed_id TEXT NOT NULL,
  entry_id TEXT NOT NULL,
  publisher_key_did TEXT NOT NULL,
  encrypted_payload TEXT NOT NULL,
  published_at INTEGER NOT NULL,
  revoked_at INTEGER,
  read_at INTEGER,
  pinned_at INTEGER,
  synced_via TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (feed_id, entry_id)
);
CREATE INDEX IF NOT EXISTS idx_feed_entries_feed_published ON feed_entries(feed_id, published_at DESC);

CREATE TABLE IF NOT EXISTS contact_profile_data (
  id TEXT PRIMARY KEY DEFAULT 'singleton',
  encrypted_payload TEXT NOT NULL,
  iv TEXT NOT NULL,
  field_version INTEGER NOT NULL DEFAULT 1,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS contact_profile_grants (
  id TEXT PRIMARY KEY,
  contact_id TEXT NOT NULL REFERENCES secure_contacts(id),
  contact_key_did TEXT NOT NULL,
  field_keys TEXT NOT NULL,
  issuance_ids TEXT NOT NULL DEFAULT '[]',
  valid_until INTEGER,
  revoked_at INTEGER,
  last_pushed_at INTEGER,
  last_push_field_version INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_contact_profile_grants_contact ON contact_profile_grants(contact_id) WHERE revoked_at IS NULL;

CREATE TABLE IF NOT EXISTS contact_profile_views (
  id TEXT PRIMARY KEY,
  contact_id TEXT NOT NULL REFERENCES secure_contacts(id) UNIQUE,
  subject_key_did TEXT NOT NULL,
  encrypted_payload TEXT NOT NULL,
  iv TEXT NOT NULL,
  field_version INTEGER NOT NULL DEFAULT 1,
  field_keys_received TEXT NOT NULL,
  expires_at INTEGER,
  revoked_at INTEGER,
  received_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS item_payload_delegations (
  id TEXT PRIMARY KEY,
  asset_item_id TEXT NOT NULL,
  share_layer TEXT NOT NULL,
  wrapped_cek_ciphertext TEXT NOT NULL,
  wrapped_cek_iv TEXT NOT NULL,
  relay_ref_json TEXT,
  expires_at INTEGER,
  revoked_at INTEGER,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_item_payload_delegations_item ON item_payload_delegations(asset_item_id);
)SQL";

// The first cell of the first row as a number: numbers as they are, texts converted; absent when
// there is no row or the cell is NULL.
std::optional<double> readVersion(SchemaRunner& runner, std::string& shown) {
  // The query has no placeholders, hence the empty parameter array. One row is enough, since
  // vaultSchemaCheck inserts a version only when the table has none. `shown` is set only on the
  // paths that return a number.
  nlohmann::json rows = runner.query("SELECT version FROM schema_version LIMIT 1", nlohmann::json::array());
  // The checks run left to right, and each makes the next one valid: rows[0] may be touched only
  // after the list is known to be a non-empty array. A new database has the table but no row, so
  // it leaves here with no value.
  if (!rows.is_array() || rows.empty() || !rows[0].is_array() || rows[0].empty()) return std::nullopt;
  // A reference into `rows`, valid until this function returns.
  const auto& cell = rows[0][0];
  if (cell.is_number()) {
    // A double covers whole and fractional cells with one comparison in the caller, and it holds
    // small integers such as 59 exactly.
    double v = cell.get<double>();
    // `shown` is the version as the error message prints it. An integer cell is dumped as it
    // stands, so 58 gives "58" with no decimal part, while a real such as 58.5 is formatted as
    // "58.5".
    shown = cell.is_number_float() ? fmt::format("{}", v) : cell.dump();
    return v;
  }
  // The version column has INTEGER affinity, so SQLite itself stores '58' as the number 58 and
  // that case takes the branch above. Text that can't be converted, such as 'x', stays text and
  // arrives here.
  if (cell.is_string()) {
    // No copy is made. `end` will point into this string's buffer, so the string must stay alive
    // and unchanged until the checks below are done.
    const std::string& text = cell.get_ref<const std::string&>();
    char* end = nullptr;
    // strtod stops at the first character it can't use and leaves `end` there, which is how the
    // next line knows how much of the text was a number.
    double v = std::strtod(text.c_str(), &end);
    // The whole text must be one finite number. 'x' consumes nothing, so `end` equals the start;
    // "59abc" stops at 'a', so *end is not the terminator; "1e999" overflows to infinity and "nan"
    // parses but is not finite. The message quotes the raw text here, as there is no number to
    // show: 'x' gives "Vault schema vx is outdated".
    if (text.empty() || end == text.c_str() || *end != '\0' || !std::isfinite(v)) {
      // Not a version at all: refuse rather than take it as current.
      throw Error(codes::kSchemaOutdated,
                  fmt::format("Vault schema v{} is outdated (current v{}); recreate the vault database", text,
                              kVaultSchemaVersion));
    }
    // From here on the message shows the parsed number and not the raw text, so "058.5" would
    // appear as v58.5.
    shown = fmt::format("{}", v);
    return v;
  }
  // NULL, or a cell that is neither number nor text, counts as no version. The row itself exists
  // in this case, unlike in the early return above, and the caller tells the two apart with a
  // second query.
  return std::nullopt;
}

}  // namespace

// Both accessors return views of string literals, which live as long as the program, so a caller
// may keep the view without copying.
std::string_view vaultSchemaPragmas() { return kPragmas; }
// The same text that vaultSchemaCheck runs, so a caller that sets up a database with it gets
// identical tables, but no version row: that is written only by the check.
std::string_view vaultSchemaSql() { return kSchema; }

void vaultSchemaCheck(SchemaRunner& runner) {
  // SQLite doesn't store foreign_keys in the file and ignores a change to it inside a transaction,
  // so this has to run on each open, on the connection that will be used, with no transaction
  // active.
  runner.exec(kPragmas);
  // Has to come before the version is read: in an empty file schema_version doesn't exist yet, and
  // the SELECT would fail instead of answering no rows. On a database that already has everything,
  // the statements change nothing.
  runner.exec(kSchema);
  std::string shown;
  // May throw by itself, for text that isn't a number. `shown` is filled whenever a version comes
  // back, so both messages below can rely on it.
  std::optional<double> version = readVersion(runner, shown);
  // Reached by a database whose tables were just created, and also by one whose version row was
  // deleted. Both are taken as current and given the version.
  if (!version) {
    // No value can mean no row or a row with an unusable cell. This asks again and looks only at
    // whether a row is there. Inserting beside an existing row would leave two, and the LIMIT 1
    // query could then keep finding the unusable one.
    nlohmann::json again = runner.query("SELECT version FROM schema_version LIMIT 1", nlohmann::json::array());
    if (again.is_array() && !again.empty()) {
      // No WHERE clause is needed, as the table is meant to hold a single row. exec takes no
      // parameters, so the number goes into the text; it is a compile-time integer and needs no
      // quoting.
      runner.exec(fmt::format("UPDATE schema_version SET version = {}", kVaultSchemaVersion));
    } else {
      // The usual path for a new database, which leaves exactly one row holding 59.
      runner.exec(fmt::format("INSERT INTO schema_version (version) VALUES ({})", kVaultSchemaVersion));
    }
    // The comparisons below dereference `version`, which is empty on this path.
    return;
  }
  // Any lower number is refused, including a fraction: 58 and 58.5 both stop here. A new schema
  // version thus locks out every database written with an earlier one unless a conversion is added
  // ahead of this test.
  if (*version < kVaultSchemaVersion) {
    // The error code lets a caller tell this case from a too new database without reading the
    // text. A stored 58 reads "Vault schema v58 is outdated (current v59)".
    throw Error(codes::kSchemaOutdated,
                fmt::format("Vault schema v{} is outdated (current v{}); recreate the vault database", shown,
                            kVaultSchemaVersion));
  }
  // 60 stops here, and so does 59.5. Passing both tests means the stored version is exactly 59,
  // and the function returns without writing to the version table.
  if (*version > kVaultSchemaVersion) {
    // A separate code, because the remedy differs: the app has to be updated and the database can
    // be kept.
    throw Error(codes::kSchemaTooNew,
                fmt::format("Vault schema v{} is newer than this app supports (v{}); update the app", shown,
                            kVaultSchemaVersion));
  }
}

}  // namespace obx::core::data
