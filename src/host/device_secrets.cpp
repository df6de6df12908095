/*
 * Moves small secrets between Base64 text and a credential store, and keeps a JSON list of the
 * pairs stored. The libsecret adapter turns GErrors, null results and manual reference counts into
 * Result values; DeviceSecrets sees only the abstract store. In set and remove the store is
 * changed first and the index second, so a store failure returns with the index untouched. The
 * index is read from disk whenever it is needed, with no copy kept in memory.
 */
#include "host/device_secrets.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/crypto/crypto.h"
#include "core/util/bounded_json.h"
#include "core/util/encoding.h"
#include "core/util/error.h"
#include "platform/fs/atomic_file.h"

namespace obx::host {

namespace {

using Json = nlohmann::json;

// Items carry the service and account as attributes; the schema name keeps them apart from other
// programs' items with the same attribute names.
const SecretSchema* silentSecretSchema() {
  // Static, so the pointer handed to libsecret stays valid after the function returns. The null
  // name ends the attribute list.
  static const SecretSchema schema = {
      "app.obx-vault.SilentDeviceSecret",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &schema;
}

// Takes ownership of the error. An unreachable service (no session bus, no keyring answering) reads
// as "Couldn't access ..."; everything the service itself refuses as "... failure".
ErrorText storeError(GError* error) {
  // The message is copied and the domain read before g_error_free, since both belong to the error.
  // A G_IO_ERROR with message "x" becomes "Couldn't access platform secure storage: x".
  std::string reason = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  const bool unreachable = error != nullptr && (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR);
  if (error != nullptr) g_error_free(error);
  return fail((unreachable ? "Couldn't access platform secure storage: " : "Platform secure storage failure: ") +
              reason);
}

class SecretServiceStore : public SecretStore {
 public:
  Result<std::optional<Bytes>> read(const std::string& service, const std::string& account) override {
    GError* error = nullptr;
    // The attributes are a variadic list of name and value pairs that must end with nullptr. The
    // nullptr before &error is the cancellable, so the call blocks until the service answers.
    SecretValue* value = secret_password_lookup_binary_sync(silentSecretSchema(), nullptr, &error, "service",
                                                            service.c_str(), "account", account.c_str(), nullptr);
    // The error has to be tested before the value: a null value comes back both on failure and
    // when no entry matches.
    if (error != nullptr) return storeError(error);
    if (value == nullptr) return std::optional<Bytes>();
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    // Copied out before the unref, because data points into memory owned by value.
    Bytes secret(bytes, bytes + length);
    secret_value_unref(value);  // the service's copy lives in non-pageable memory and is wiped there
    return std::optional<Bytes>(std::move(secret));
  }

  Result<void> write(const std::string& service, const std::string& account, ByteView secret) override {
    // libsecret makes its own copy of the bytes here, so the caller can wipe its buffer as soon as
    // write returns.
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                          static_cast<gssize>(secret.size()), "application/octet-stream");
    const std::string label = "Obx Vault device secret " + account;
    GError* error = nullptr;
    const gboolean stored =
        secret_password_store_binary_sync(silentSecretSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                          nullptr, &error, "service", service.c_str(), "account", account.c_str(),
                                          nullptr);
    // Released before the result is examined, so the failing paths give up the reference too.
    secret_value_unref(value);
    if (error != nullptr) return storeError(error);
    if (!stored) return fail("Platform secure storage failure: the secret was not stored");
    return {};
  }

  Result<bool> remove(const std::string& service, const std::string& account) override {
    GError* error = nullptr;
    const gboolean removed = secret_password_clear_sync(silentSecretSchema(), nullptr, &error, "service",
                                                        service.c_str(), "account", account.c_str(), nullptr);
    if (error != nullptr) return storeError(error);
    // Without an error, FALSE means that nothing matched; that is an answer, not a failure.
    return removed != FALSE;
  }
};

std::string accountName(const std::string& kind, const std::string& vaultId) { return kind + ":" + vaultId; }

void wipe(Bytes& bytes) { core::crypto::wipe(std::span<std::uint8_t>(bytes.data(), bytes.size())); }

}  // namespace

// The adapter has no state, so creating it contacts nothing; an unreachable service shows up at
// the first read, write or remove.
std::shared_ptr<SecretStore> secretServiceStore() { return std::make_shared<SecretServiceStore>(); }

std::vector<SilentSecretIndexEntry> parseSilentSecretIndex(std::string_view text) {
  // Trailing text other than JSON whitespace, a non-array, or any entry lacking a text member makes
  // the whole index read as empty.
  const util::JsonParse read = util::parseBoundedJson(text);
  const Json& parsed = read.value;
  if (!read || !parsed.is_array()) return {};
  std::vector<SilentSecretIndexEntry> entries;
  for (const Json& item : parsed) {
    if (!item.is_object()) return {};
    const auto kind = item.find("kind");
    const auto vaultId = item.find("vault_id");
    // Returning {} also discards the entries gathered so far, so one bad item after ten good ones
    // gives an empty list. Extra members are ignored.
    if (kind == item.end() || vaultId == item.end() || !kind->is_string() || !vaultId->is_string()) return {};
    entries.push_back({kind->get<std::string>(), vaultId->get<std::string>()});
  }
  return entries;
}

std::string serializeSilentSecretIndex(const std::vector<SilentSecretIndexEntry>& entries) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const SilentSecretIndexEntry& entry : entries) {
    nlohmann::ordered_json item;
    item["kind"] = entry.kind;
    item["vault_id"] = entry.vaultId;
    array.push_back(std::move(item));
  }
  // An indent of -1 gives one line without spaces. The replace handler substitutes U+FFFD for
  // invalid UTF-8, where the default handler would throw.
  return array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<Bytes> decodeCanonicalBase64(std::string_view text) {
  // "AAA" stops here with 3 % 4 = 3, while empty text passes on to the decoder. The decoder
  // reports bad input by throwing core::Error, which becomes a failed Result below.
  if (text.size() % 4 != 0) return fail("Base64 text must be padded to a multiple of four characters.");
  try {
    return util::base64Decode(text);
  } catch (const core::Error& error) {
    return fail(error.what());
  }
}

// The store is held by reference, so it must outlive this object.
DeviceSecrets::DeviceSecrets(SecretStore& store, std::string identifier, std::filesystem::path dataDir)
    : store_(store), identifier_(std::move(identifier)), dataDir_(std::move(dataDir)) {}

Result<Json> DeviceSecrets::get(const std::string& kind, const std::string& vaultId) {
  auto found = store_.read(serviceName(), accountName(kind, vaultId));
  if (!found) return fail(found.error());
  // A missing entry answers null, which keeps it distinct from a stored empty secret. The nested
  // braces build an object from one key and value pair.
  if (!found.value()) return Json{{"secretB64", nullptr}};
  Bytes& secret = *found.value();
  Json answer{{"secretB64", util::base64Encode(secret)}};
  // Must follow the encoding, which reads these bytes; answer holds its own text by now.
  wipe(secret);
  return answer;
}

Result<Json> DeviceSecrets::set(const std::string& kind, const std::string& vaultId, std::string_view secretB64) {
  auto decoded = decodeCanonicalBase64(secretB64);
  // The decoder's reason is dropped for one fixed message, and the store has not been touched yet.
  if (!decoded) return fail(kInvalidSilentSecretPayload);
  Bytes secret = std::move(decoded).value();
  Result<void> stored = store_.write(serviceName(), accountName(kind, vaultId), secret);
  // Wiped before the store's result is checked, so the decoded bytes are cleared on failure as
  // well.
  wipe(secret);
  if (!stored) return fail(stored.error());

  std::vector<SilentSecretIndexEntry> entries = readIndex();
  const SilentSecretIndexEntry entry{kind, vaultId};
  // Both fields must match. Setting a known pair again leaves the file unwritten and the pair at
  // its old position.
  if (std::find(entries.begin(), entries.end(), entry) == entries.end()) {
    entries.push_back(entry);
    (void)writeIndex(entries);  // the secret is stored; a stale index only limits delete-all
  }
  return Json{{"ok", true}};
}

Result<Json> DeviceSecrets::remove(const std::string& kind, const std::string& vaultId) {
  auto removed = store_.remove(serviceName(), accountName(kind, vaultId));
  // Tests for a store error only. A false result, meaning no such entry, goes on so that a
  // leftover index entry is still dropped.
  if (!removed) return fail(removed.error());

  std::vector<SilentSecretIndexEntry> entries = readIndex();
  const auto before = entries.size();
  // Erases every equal entry, so duplicates in a hand-edited index go together.
  std::erase(entries, SilentSecretIndexEntry{kind, vaultId});
  if (entries.size() != before) (void)writeIndex(entries);
  return Json{{"ok", true}};
}

Result<Json> DeviceSecrets::removeAll() {
  for (const SilentSecretIndexEntry& entry : readIndex()) {
    (void)store_.remove(serviceName(), accountName(entry.kind, entry.vaultId));
  }
  (void)writeIndex({});
  return Json{{"ok", true}};
}

std::vector<SilentSecretIndexEntry> DeviceSecrets::readIndex() const {
  std::ifstream in(indexPath(), std::ios::binary);
  // A file that can't be opened, as before the first set, counts as an empty index.
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return {};
  return parseSilentSecretIndex(text.str());
}

Result<void> DeviceSecrets::writeIndex(const std::vector<SilentSecretIndexEntry>& entries) const {
  // Creating the folders can throw, for instance when a regular file stands where a folder is
  // needed; the failure is returned as a Result, which the callers discard.
  try {
    std::filesystem::create_directories(indexPath().parent_path());
    platform::writeFileAtomic(indexPath(), serializeSilentSecretIndex(entries));
    return {};
  } catch (const std::exception& error) {
    return fail(error.what());
  }
}

}  // namespace obx::host
