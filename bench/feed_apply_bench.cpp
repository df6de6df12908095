// A subscriber's vault applying 1,000 received feed entries, each as its inbox envelope: the whole
// `FeedsService::applyFeedEntry` (the vault-to-vault message opened with the pairwise keys looked up
// for the sender, the feed box's signature and the entry's own signature checked against the sender's
// Key DID document, the subscription checked, the entry upserted in its own transaction with the
// sync bookkeeping and its event). Beside it, in the same run, the same crypto and inserts done
// straight through OpenSSL and the sqlite3 C API with everything prepared beforehand: per entry the
// Base64 texts decoded, ECDH P-256 with keys already loaded, HKDF-SHA-256, AES-256-GCM, the box
// pulled out of the plaintext, both ECDSA P-256 verifies with DER signatures made ready in the setup,
// and the entry row inserted in its own transaction into a vault database of the same schema and
// settings. Both databases are files in one folder, memory-backed when /dev/shm is there, so a
// disk's flush time does not hide the code's own cost. Each side is timed in process CPU time, the
// best of nine rounds taken in turn, so the figure holds on a machine shared with other work.
// Last line: "feed entry apply ratio vs raw crypto and insert: X.XX" (goal: at most 1.50).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/codec/artifacts.h"
#include "core/codec/cbf_box.h"
#include "core/contacts/service/contacts_service.h"
#include "core/contacts/service/v2v_lookup.h"
#include "core/contacts/v2v_crypto.h"
#include "core/data/schema.h"
#include "core/data/sql_host.h"
#include "core/data/vault_sql_client.h"
#include "core/events/bus.h"
#include "core/events/writer.h"
#include "core/feeds/feeds_service.h"
#include "core/keys/vault_did.h"
#include "core/sync/sync_recorder.h"
#include "core/util/encoding.h"
#include "core/vaults/vault_meta_store.h"
#include "platform/fs/app_data_dir.h"
#include "platform/fs/fs_service.h"
#include "platform/sql/sql_service.h"
#include "platform/sql/sql_transactions.h"

namespace {

namespace fs = std::filesystem;
using namespace obx;
using namespace obx::core;
using Json = nlohmann::json;

constexpr int kEntries = 1000;
constexpr const char* kOrigin = "https://vault.example";
constexpr std::int64_t kNow = 1'734'300'000'000;

fs::path benchRoot() {
  std::error_code ec;
  fs::path root = fs::temp_directory_path();
  if (fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) root = "/dev/shm";
  fs::path dir = root / fmt::format("obx-feed-apply-bench-{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// One vault in its own folder, as the engine holds it: database, metadata, bus, writer role, sync
// bookkeeping, contacts and feeds.
struct Vault {
  Vault(const fs::path& dir, std::string id)
      : root(dir), service(platform::vaultDatabasesFolder(dir)), files(dir), vaultId(std::move(id)) {
    writer.setVaultDatabasePathResolver(
        [this](std::string_view v) { return (root / "obx" / "vaults" / (std::string(v) + ".db")).string(); });
    meta.upsertVaultMeta(vaultId, {{"vaultId", vaultId},
                                   {"displayName", vaultId},
                                   {"saltHex", "00112233445566778899aabbccddeeff"},
                                   {"createdAt", 1},
                                   {"keyDid", own.keyDid}});
    writer.acquire(vaultId);
  }
  ~Vault() { client.closeActiveVaultDb(); }

  fs::path root;
  platform::SqlService service;
  platform::SqlTransactions transactions{service};
  data::PlatformSqlHost host{service, transactions};
  platform::FsService files;
  data::AppDataLayout layout{files};
  data::VaultSqlClient client{host, layout};
  std::string vaultId;
  std::int64_t now = kNow;
  vaults::VaultMetaStore meta{client, [this] { return now; }};
  events::VaultEventBus bus;
  events::WriterElection writer{bus};
  sync::SyncRecorder syncRecorder{[this] { return now; }, [](const std::string&) {}};
  keys::AesKey vaultKey = keys::importVaultKey(keys::generateVaultKeyMaterial().view());
  keys::VaultKeyDidKeys own = keys::generateRandomVaultKeyDid();
  contacts::ContactsService contacts{{client, meta, bus, writer, syncRecorder, [this] { return now; }, {}}};
  feeds::FeedContentKeys contentKeys{meta};
  feeds::FeedsService feedsService{{client, meta, bus, writer, syncRecorder, contentKeys, [this] { return now; }, {},
                                    {}, [] { return false; }}};
};

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

void requireOpenSsl(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(fmt::format("openssl: {} failed", what));
}

// Standard Base64 with padding, decoded by OpenSSL's block decoder.
std::vector<unsigned char> decodeBase64(const std::string& text) {
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  requireOpenSsl(n >= 0, "base64 decode");
  std::size_t size = static_cast<std::size_t>(n);
  if (!text.empty() && text.back() == '=') --size;
  if (text.size() > 1 && text[text.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

bool verifyDer(EVP_PKEY* key, const unsigned char* data, std::size_t size, const obx::Bytes& der) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, der.data(), der.size(), data, size) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// What the raw side starts from for one entry: the envelope's three texts, the entry row's values,
// and, made ready in the setup, where the box's signed bytes lie, both signatures in DER and the
// entry's signed text.
struct RawEntry {
  std::string ciphertext, iv, salt;
  std::string feedId, entryId, publisherKeyDid, encryptedPayload;
  std::int64_t publishedAt = 0;
  std::size_t signedOffset = 0, signedSize = 0;
  obx::Bytes boxSignatureDer, entrySignatureDer;
  std::string entrySignedText;
};

struct Fixture {
  Fixture()
      : dir(benchRoot()),
        pub(std::make_unique<Vault>(dir / "publisher", "v1pub")),
        sub(std::make_unique<Vault>(dir / "subscriber", "v1sub")) {
    // Verified contacts of each other.
    auto pending = pub->contacts.createPendingContactWithInvite(pub->vaultId, pub->vaultKey, &pub->own, "Sub", kOrigin);
    const auto accepted = sub->contacts.acceptContactInvite(sub->vaultId, sub->vaultKey, pending.invite, "Pub");
    const auto back = sub->contacts.buildContactInviteForContact(sub->vaultId, &sub->own, accepted.id, kOrigin);
    pub->contacts.completeContactWithReciprocalInvite(pub->vaultId, pub->vaultKey, pending.contact.id, back.invite);
    pub->contacts.setSecureContactTrustState(pub->vaultId, pending.contact.id, "verified");

    // A feed, the subscription made active by the acknowledgement, and the entries as they arrive.
    feed = pub->feedsService.createFeed(pub->vaultId, pub->vaultKey, pub->own.keyDid, "Club news",
                                 Json{{"mode", "all_verified"}}, std::nullopt);
    const auto request = sub->feedsService.prepareSubscribeRequest(sub->vaultId, sub->vaultKey, accepted.id, feed.feedId,
                                                            feed.title, &sub->own, kOrigin);
    sub->feedsService.recordSubscribeRequest(sub->vaultId, request);
    const auto ack = pub->feedsService.handleFeedSubscribeRequest(pub->vaultId, pub->vaultKey, sub->own.keyDid,
                                                           request.message.message.toJson()["envelope"], &pub->own,
                                                           kOrigin);
    sub->feedsService.handleFeedSubscribeAck(sub->vaultId, sub->vaultKey, pub->own.keyDid, ack.message.toJson()["envelope"]);
    for (int i = 0; i < kEntries; ++i) {
      const std::string text = fmt::format("Entry {:04}: the pool opens at eight on Saturday.", i);
      pub->now = kNow + i;
      auto prepared = pub->feedsService.preparePublish(pub->vaultId, pub->vaultKey, feed.feedId, asBytes(text), &pub->own,
                                                std::string("text/plain"));
      auto messages = pub->feedsService.subscriberMessages(pub->vaultKey, &pub->own, prepared.delivery, kOrigin);
      if (messages.size() != 1) throw std::runtime_error("expected one subscriber message per entry");
      envelopes.push_back(messages[0].message.toJson()["envelope"]);
    }
    prepareRaw();
  }
  ~Fixture() {
    sqlite3_finalize(insert);
    sqlite3_close_v2(rawDb);
    sub.reset();
    pub.reset();
    fs::remove_all(dir);
  }

  void prepareRaw() {
    // The keys, loaded once: this vault's agreement key for the publisher, the publisher's peer
    // agreement key and its signing key.
    auto s = sub->client.openVaultDb(sub->vaultId);
    const auto inbound = contacts::resolveInboundV2vCrypto(s, sub->vaultKey, pub->own.keyDid);
    agreePrivate.emplace(inbound.recipientPeerAgreePrivateKey);
    agreePublic.emplace(contacts::v2vAgreementPublicKey(inbound.senderPeerDoc));
    signPublic.emplace(crypto::PublicKey::fromJwk(pub->own.signPublicKeyJwk));
    for (const Json& envelope : envelopes) {
      const Json& payload = envelope["payload"];
      RawEntry e;
      e.ciphertext = payload["v2vCiphertext"].get<std::string>();
      e.iv = payload["v2vIv"].get<std::string>();
      e.salt = payload["v2vSalt"].get<std::string>();
      const std::string plain = contacts::decryptV2vPayload(*agreePrivate, inbound.senderPeerDoc,
                                                            {e.ciphertext, e.iv, e.salt});
      const obx::Bytes box = feeds::parseFeedWrapper(plain);
      const auto header = codec::parseCbfBoxHeader(box);
      e.signedOffset = static_cast<std::size_t>(header.signedBytes.data() - box.data());
      e.signedSize = header.signedBytes.size();
      e.boxSignatureDer = crypto::ecdsaRawToDer(*header.signature);
      const auto opened = codec::openCbfBox(codec::createCbfCrypto(), box, {});
      const auto artifact = codec::decodeFeedEntryArtifact(opened.payloadBytes);
      e.feedId = artifact.feedId;
      e.entryId = artifact.entryId;
      e.publisherKeyDid = artifact.publisherKeyDid;
      e.encryptedPayload = artifact.encryptedPayload;
      e.publishedAt = static_cast<std::int64_t>(artifact.publishedAt);
      e.entrySignedText = codec::feedEntrySigningString(artifact.feedId, artifact.entryId, artifact.encryptedPayload,
                                                        artifact.publishedAt);
      e.entrySignatureDer = crypto::ecdsaRawToDer(util::base64Decode(artifact.signature));
      raw.push_back(std::move(e));
    }
    // A vault database of the same schema and settings for the raw inserts.
    const fs::path file = dir / "raw.db";
    check(sqlite3_open_v2(file.c_str(), &rawDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                          nullptr),
          rawDb);
    for (const char* pragma : {"PRAGMA foreign_keys = ON", "PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL"})
      check(sqlite3_exec(rawDb, pragma, nullptr, nullptr, nullptr), rawDb);
    check(sqlite3_exec(rawDb, std::string(data::vaultSchemaSql()).c_str(), nullptr, nullptr, nullptr), rawDb);
    check(sqlite3_prepare_v2(rawDb,
                             "INSERT INTO feed_entries (feed_id, entry_id, publisher_key_did, encrypted_payload, "
                             "published_at, synced_via, created_at, updated_at) VALUES (?, ?, ?, ?, ?, 'in_band', ?, ?)",
                             -1, &insert, nullptr),
          rawDb);
  }

  // Between rounds, outside the timing: both sides start without the entries.
  void resetOurs() {
    auto s = sub->client.openVaultDb(sub->vaultId);
    s.execute("DELETE FROM feed_entries");
  }
  void resetRaw() { check(sqlite3_exec(rawDb, "DELETE FROM feed_entries", nullptr, nullptr, nullptr), rawDb); }

  int applyAll() {
    int applied = 0;
    for (const Json& envelope : envelopes)
      applied += sub->feedsService.applyFeedEntry(sub->vaultId, sub->vaultKey, pub->own.keyDid, envelope) == feeds::kApplied;
    return applied;
  }

  bool rawOne(const RawEntry& e) {
    const auto salt = decodeBase64(e.salt);
    const auto iv = decodeBase64(e.iv);
    const auto sealed = decodeBase64(e.ciphertext);
    if (sealed.size() < 16) return false;
    // ECDH, then HKDF-SHA-256 to the message key.
    unsigned char shared[32];
    std::size_t sharedSize = sizeof shared;
    EVP_PKEY_CTX* derive = EVP_PKEY_CTX_new(agreePrivate->native(), nullptr);
    requireOpenSsl(EVP_PKEY_derive_init(derive) == 1 && EVP_PKEY_derive_set_peer(derive, agreePublic->native()) == 1 &&
                       EVP_PKEY_derive(derive, shared, &sharedSize) == 1,
                   "ecdh");
    EVP_PKEY_CTX_free(derive);
    unsigned char key[32];
    std::size_t keySize = sizeof key;
    const std::string_view info = contacts::kV2vHkdfInfo;
    EVP_PKEY_CTX* hkdf = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    requireOpenSsl(EVP_PKEY_derive_init(hkdf) == 1 && EVP_PKEY_CTX_set_hkdf_md(hkdf, EVP_sha256()) == 1 &&
                       EVP_PKEY_CTX_set1_hkdf_salt(hkdf, salt.data(), static_cast<int>(salt.size())) == 1 &&
                       EVP_PKEY_CTX_set1_hkdf_key(hkdf, shared, static_cast<int>(sharedSize)) == 1 &&
                       EVP_PKEY_CTX_add1_hkdf_info(hkdf, reinterpret_cast<const unsigned char*>(info.data()),
                                                   static_cast<int>(info.size())) == 1 &&
                       EVP_PKEY_derive(hkdf, key, &keySize) == 1,
                   "hkdf");
    EVP_PKEY_CTX_free(hkdf);
    // AES-256-GCM, the tag at the end.
    const std::size_t bodySize = sealed.size() - 16;
    std::string plain(bodySize, '\0');
    EVP_CIPHER_CTX* gcm = EVP_CIPHER_CTX_new();
    int n = 0;
    int tail = 0;
    const bool opened =
        EVP_DecryptInit_ex(gcm, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(gcm, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) == 1 &&
        EVP_DecryptInit_ex(gcm, nullptr, nullptr, key, iv.data()) == 1 &&
        EVP_DecryptUpdate(gcm, reinterpret_cast<unsigned char*>(plain.data()), &n, sealed.data(),
                          static_cast<int>(bodySize)) == 1 &&
        EVP_CIPHER_CTX_ctrl(gcm, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(sealed.data() + bodySize)) == 1 &&
        EVP_DecryptFinal_ex(gcm, reinterpret_cast<unsigned char*>(plain.data()) + n, &tail) == 1;
    EVP_CIPHER_CTX_free(gcm);
    if (!opened) return false;
    // {"cbfBoxBase64":"..."}: the box between the third and the last quote.
    const std::size_t start = plain.find(":\"");
    const std::size_t end = plain.rfind('"');
    if (start == std::string::npos || end <= start + 2) return false;
    const auto box = decodeBase64(plain.substr(start + 2, end - start - 2));
    if (e.signedOffset + e.signedSize > box.size()) return false;
    // Both signatures.
    if (!verifyDer(signPublic->native(), box.data() + e.signedOffset, e.signedSize, e.boxSignatureDer)) return false;
    if (!verifyDer(signPublic->native(), reinterpret_cast<const unsigned char*>(e.entrySignedText.data()),
                   e.entrySignedText.size(), e.entrySignatureDer))
      return false;
    // The row, in its own transaction.
    check(sqlite3_exec(rawDb, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), rawDb);
    sqlite3_bind_text(insert, 1, e.feedId.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, e.entryId.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, e.publisherKeyDid.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, e.encryptedPayload.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 5, e.publishedAt);
    sqlite3_bind_int64(insert, 6, kNow);
    sqlite3_bind_int64(insert, 7, kNow);
    check(sqlite3_step(insert), rawDb);
    sqlite3_reset(insert);
    check(sqlite3_exec(rawDb, "COMMIT", nullptr, nullptr, nullptr), rawDb);
    return true;
  }
  int rawAll() {
    int applied = 0;
    for (const RawEntry& e : raw) applied += rawOne(e);
    return applied;
  }

  fs::path dir;
  std::unique_ptr<Vault> pub;
  std::unique_ptr<Vault> sub;
  feeds::Feed feed;
  std::vector<Json> envelopes;
  std::vector<RawEntry> raw;
  std::optional<crypto::PrivateKey> agreePrivate;
  std::optional<crypto::PublicKey> agreePublic;
  std::optional<crypto::PublicKey> signPublic;
  sqlite3* rawDb = nullptr;
  sqlite3_stmt* insert = nullptr;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_FeedEntryApply(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    f.resetOurs();
    state.ResumeTiming();
    benchmark::DoNotOptimize(f.applyAll());
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_FeedEntryApply)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RawCryptoAndInsert(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    f.resetRaw();
    state.ResumeTiming();
    benchmark::DoNotOptimize(f.rawAll());
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_RawCryptoAndInsert)->Unit(benchmark::kMillisecond)->Iterations(3);

// The process's CPU time: both sides run on this thread (the databases too), and a shared machine's
// other work then counts for neither.
double processCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// CPU seconds for the 1,000 entries on each side, the best of several rounds taken in turn; each
// round starts from an empty entry table.
std::pair<double, double> bestRoundSeconds(Fixture& f) {
  constexpr int kRounds = 9;
  auto timed = [](auto&& reset, auto&& run) {
    reset();
    const double start = processCpuSeconds();
    const int applied = run();
    const double took = processCpuSeconds() - start;
    if (applied != kEntries) throw std::runtime_error(fmt::format("{} of {} entries applied", applied, kEntries));
    return took;
  };
  double ours = 1e9;
  double raw = 1e9;
  for (int r = 0; r < kRounds; ++r) {
    ours = std::min(ours, timed([&] { f.resetOurs(); }, [&] { return f.applyAll(); }));
    raw = std::min(raw, timed([&] { f.resetRaw(); }, [&] { return f.rawAll(); }));
  }
  return {ours, raw};
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  Fixture& f = fixture();
  const auto [ours, raw] = bestRoundSeconds(f);
  fmt::print("feed entry apply: {:.1f} us CPU per entry, raw crypto and insert: {:.1f} us CPU per entry ({} entries)\n",
             ours * 1e6 / kEntries, raw * 1e6 / kEntries, kEntries);
  fmt::print("feed entry apply ratio vs raw crypto and insert: {:.2f}\n", raw > 0 ? ours / raw : 0.0);
  return 0;
}
