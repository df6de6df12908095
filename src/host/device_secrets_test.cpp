/*
 * Checks the silent secrets at three levels. The index and Base64 functions are tested directly,
 * DeviceSecrets runs over an in-memory store that fails on demand, and the bridge commands run
 * against a real keyring. In the last group secret-tool looks at the keyring from outside the
 * program, so a value is not merely confirmed by the code that wrote it. That group is skipped
 * unless OBX_IN_SESSION is set, and each test works in its own temporary directory.
 */
#include "host/device_secrets.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "core/util/encoding.h"
#include "host/config.h"
#include "host/startup.h"
#include "platform/fs/temp_dir_for_tests.h"
#include "platform/testing/fake_backend.h"

namespace obx::host {
namespace {

using platform::InvokeRequest;
using platform::Json;
using platform::testing::invokeAndWait;
using platform::testing_support::TempDir;

// A file that can't be opened reads as "", so comparing with "[]" also proves that the index file
// exists.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the code under test opens it.
  std::ofstream(path, std::ios::binary) << text;
}

TEST(SilentSecretIndex, ReadsOnlyWellFormedArraysAndWritesCompactly) {
  const std::vector<SilentSecretIndexEntry> two = {{"default-vault", "v1"}, {"share-dev-wrap", "v:2"}};
  // The first two texts parse to the same pairs: member order, an extra member and trailing JSON
  // whitespace make no difference. All later ones expect an empty list, "[]" because it has no
  // entries and the rest because they are refused whole. The last is a valid array followed by a
  // form feed, which JSON does not count as whitespace.
  const std::vector<std::pair<std::string, std::vector<SilentSecretIndexEntry>>> cases = {
      {R"([{"kind":"default-vault","vault_id":"v1"},{"kind":"share-dev-wrap","vault_id":"v:2"}])", two},
      {" [ {\"vault_id\":\"v1\",\"kind\":\"default-vault\",\"extra\":1},"
       "{\"kind\":\"share-dev-wrap\",\"vault_id\":\"v:2\"} ] \t\r\n",
       two},
      {"[]", {}},
      {"", {}},
      {R"({"kind":"default-vault","vault_id":"v1"})", {}},
      {"[1,2]", {}},
      {R"([{"kind":"default-vault"}])", {}},
      {R"([{"kind":"default-vault","vault_id":7}])", {}},
      {R"([{"kind":"default-vault","vault_id":"v1"}] x)", {}},
      {R"([{"kind":"default-vault","vault_id":"v1"}][])", {}},
      {"[{\"kind\":\"a\",\"vault_id\":\"b\"}]\f", {}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parseSilentSecretIndex(text), expected) << text;
  // The exact text matters, since later tests compare the index file character by character: kind
  // comes before vault_id, with no spaces.
  EXPECT_EQ(serializeSilentSecretIndex(two),
            R"([{"kind":"default-vault","vault_id":"v1"},{"kind":"share-dev-wrap","vault_id":"v:2"}])");
  EXPECT_EQ(serializeSilentSecretIndex({}), "[]");
}

TEST(SilentSecretPayload, RequiresCanonicalPadding) {
  EXPECT_EQ(decodeCanonicalBase64("AAAA").value(), Bytes(3, 0));
  EXPECT_EQ(decodeCanonicalBase64("").value(), Bytes{});
  // Y is 24 and Q is 16, so the byte is 24 * 4 + 16 / 16 = 97, the letter a, and the low four bits
  // of Q are zero.
  EXPECT_EQ(decodeCanonicalBase64("YQ==").value(), Bytes{'a'});
  // "AAA", "YQ" and "YWJj\n" fail on their lengths of 3, 2 and 5. The others have a valid length
  // and are left to the decoder: R is 17, so "YR==" has a non-zero trailing bit; "Y===" carries
  // only six bits; "YQ=A" and "YQ==YQ==" go on after padding; "a b=" contains a space.
  for (const char* bad : {"AAA", "YQ", "YR==", "Y===", "YQ=A", "YQ==YQ==", "a b=", "YWJj\n"}) {
    EXPECT_FALSE(decodeCanonicalBase64(bad).ok()) << bad;
  }
}

// A store that records its entries and can be told to fail.
class FakeStore : public SecretStore {
 public:
  Result<std::optional<Bytes>> read(const std::string& service, const std::string& account) override {
    // Each operation tests the flag before it touches entries, so a failing call leaves the map as
    // it was.
    if (failing) return fail("Platform secure storage failure: denied");
    auto found = entries.find(service + "|" + account);
    if (found == entries.end()) return std::optional<Bytes>();
    return std::optional<Bytes>(found->second);
  }
  Result<void> write(const std::string& service, const std::string& account, ByteView secret) override {
    if (failing) return fail("Platform secure storage failure: denied");
    entries[service + "|" + account] = Bytes(secret.begin(), secret.end());
    return {};
  }
  Result<bool> remove(const std::string& service, const std::string& account) override {
    // Worded differently from read and write, so the tests can tell that each store text is passed
    // on unchanged.
    if (failing) return fail("Couldn't access platform secure storage: no session");
    return entries.erase(service + "|" + account) != 0;
  }
  // Keyed by "service|account", which lets a test check the exact attributes DeviceSecrets built.
  std::map<std::string, Bytes> entries;
  bool failing = false;
};

TEST(DeviceSecrets, StoreFailuresAndBadPayloadsChangeNothing) {
  TempDir dir;
  FakeStore store;
  DeviceSecrets secrets(store, "app.test", dir.path());
  const std::string index = R"([{"kind":"k","vault_id":"v"}])";
  // The index names k and v although the store is empty, so a remove that went on after a store
  // failure would visibly change the file.
  writeFile(secrets.indexPath(), index);

  // The payload is refused before the store is called; the empty map on the next line confirms it.
  EXPECT_EQ(secrets.set("k", "w", "AAA").error(), kInvalidSilentSecretPayload);
  EXPECT_TRUE(store.entries.empty());

  store.failing = true;
  EXPECT_EQ(secrets.set("k", "w", "AAAA").error(), "Platform secure storage failure: denied");
  EXPECT_EQ(secrets.get("k", "v").error(), "Platform secure storage failure: denied");
  EXPECT_EQ(secrets.remove("k", "v").error(), "Couldn't access platform secure storage: no session");
  // Neither the failed set added w nor the failed remove dropped v.
  EXPECT_EQ(readFile(secrets.indexPath()), index);
  // Delete-all ignores store failures and still empties the index.
  EXPECT_EQ(secrets.removeAll().value(), (Json{{"ok", true}}));
  EXPECT_EQ(readFile(secrets.indexPath()), "[]");
}

TEST(DeviceSecrets, IndexWriteFailureDoesNotFailTheStore) {
  TempDir dir;
  FakeStore store;
  // With a regular file named obx, creating obx/device throws. writeIndex turns that into a failed
  // Result, and set ignores it.
  writeFile(dir.path() / "obx", "a file where the folder should be");
  DeviceSecrets secrets(store, "app.test", dir.path());
  EXPECT_EQ(secrets.set("k", "v", "AQID").value(), (Json{{"ok", true}}));
  // AQID decodes to the bytes 1, 2, 3, stored under the identifier plus its suffix and then
  // kind:vaultId.
  EXPECT_EQ(store.entries.at("app.test.silent-device-secret|k:v"), (Bytes{1, 2, 3}));
  // The index can't be opened and reads as empty, so there is nothing to erase and no write is
  // attempted.
  EXPECT_EQ(secrets.remove("k", "v").value(), (Json{{"ok", true}}));
}

// The real Secret Service of the test session (scripts/with-session), through the bridge.
class SilentSecretCommands : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from here with app still null. Otherwise the data directory variable is set
  // before the context is built, and the identifier is replaced before the context is moved into
  // the application.
  void SetUp() override {
    if (std::getenv("OBX_IN_SESSION") == nullptr) GTEST_SKIP() << "needs scripts/with-session (a test keyring)";
    setenv("OBX_DATA_DIR", dir.path().c_str(), 1);
    platform::AppBuilder builder;
    registerHost(builder, {"obx-vault"});
    platform::AppContext context = buildContext(nullptr);
    context.identifier = identifier;
    // The engine's device secrets; the page is not granted them.
    platform::testing::grantToMain(context.access, {"silent_device_secret_get", "silent_device_secret_set",
                                                    "silent_device_secret_delete", "silent_device_secret_delete_all"});
    app = std::move(builder.build(std::move(context), std::make_unique<platform::testing::FakeBackend>())).value();
  }
  void TearDown() override {
    // app is null after a skipped SetUp, and TearDown runs even then. Delete-all reaches only the
    // pairs named by the index, so a test that leaves other entries must clear them itself.
    if (app) invokeAndWait(*app, {"silent_device_secret_delete_all"});
    unsetenv("OBX_DATA_DIR");
  }

  platform::Reply call(const std::string& command, Json args = Json::object()) {
    return invokeAndWait(*app, InvokeRequest{command, std::move(args)});
  }
  std::string indexText() const { return readFile(dir.path() / "obx/device/silent-secret-index.json"); }
  // What `secret-tool` finds under the entry's attributes ("" when nothing).
  std::string lookup(const std::string& account) const {
    // The account is placed inside a single-quoted shell word, so it must not contain a single
    // quote.
    const std::string command =
        "secret-tool lookup service '" + identifier + ".silent-device-secret' account '" + account + "' 2>/dev/null";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[256];
      std::size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
      ::pclose(pipe);
    }
    return out;
  }

  // Declared before app, so it is destroyed after it and the directory outlasts the application.
  TempDir dir;
  // The process id keeps concurrent test runs from sharing entries in the same keyring.
  const std::string identifier = "app.obx-vault.test" + std::to_string(::getpid());
  std::unique_ptr<platform::Application> app;
};

TEST_F(SilentSecretCommands, RefuseBadArgumentsBeforeTouchingTheStore) {
  struct Case {
    InvokeRequest request;
    std::string error;
  };
  // The first five requests fail on their arguments: a missing key, a null, a number, or raw bytes
  // in place of an object. The last two carry well-typed arguments and fail in decoding, "AAA" by
  // its length and "AB==" because B is 1, which leaves a trailing bit set.
  const std::vector<Case> cases = {
      {{"silent_device_secret_get", Json{{"vaultId", "v"}}},
       "invalid args `kind` for command `silent_device_secret_get`: command silent_device_secret_get missing "
       "required key kind"},
      {{"silent_device_secret_get", Json{{"kind", "k"}, {"vaultId", nullptr}}},
       "invalid args `vaultId` for command `silent_device_secret_get`: invalid type: null, expected a string"},
      {{"silent_device_secret_set", Json{{"kind", "k"}, {"vaultId", "v"}, {"secretB64", 12}}},
       "invalid args `secretB64` for command `silent_device_secret_set`: invalid type: integer `12`, expected a "
       "string"},
      {{"silent_device_secret_set", Json{{"kind", "k"}, {"vaultId", "v"}}},
       "invalid args `secretB64` for command `silent_device_secret_set`: command silent_device_secret_set missing "
       "required key secretB64"},
      {{"silent_device_secret_delete", platform::RawBytes{"x"}},
       "invalid args `kind` for command `silent_device_secret_delete`: command silent_device_secret_delete expected "
       "a value for key kind but the IPC call used a bytes payload"},
      {{"silent_device_secret_set", Json{{"kind", "k"}, {"vaultId", "v"}, {"secretB64", "AAA"}}},
       "Invalid silent secret payload."},
      {{"silent_device_secret_set", Json{{"kind", "k"}, {"vaultId", "v"}, {"secretB64", "AB=="}}},
       "Invalid silent secret payload."},
  };
  for (const Case& c : cases) {
    auto reply = invokeAndWait(*app, c.request);
    EXPECT_FALSE(reply.ok) << c.error;
    EXPECT_EQ(reply.value, Json(c.error));
  }
  EXPECT_EQ(lookup("k:v"), "");
  // Has to come before delete-all, which creates the folder when it writes an empty index.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "obx"));
  // Delete-all takes no arguments: raw bytes are fine.
  EXPECT_TRUE(invokeAndWait(*app, {"silent_device_secret_delete_all", platform::RawBytes{"x"}}).ok);
}

TEST_F(SilentSecretCommands, StoreReadDeleteThroughTheKeyring) {
  const Json okTrue{{"ok", true}};
  // Asking for a pair that was never stored is a successful reply with null, not an error.
  EXPECT_EQ(call("silent_device_secret_get", {{"kind", "default-vault"}, {"vaultId", "v1"}}).value,
            (Json{{"secretB64", nullptr}}));

  // A 32-byte secret round-trips unchanged; the store holds the raw bytes under service and account.
  const std::string secret = "0123456789abcdefghijklmnopqrstuv";
  // The explicit 32 leaves out the string's terminating zero.
  const std::string secretB64 = util::base64Encode(ByteView(reinterpret_cast<const std::uint8_t*>(secret.data()), 32));
  // 32 bytes make 11 groups of three, the last one short, and 11 * 4 = 44 characters.
  ASSERT_EQ(secretB64.size(), 44u);
  auto set = call("silent_device_secret_set", {{"kind", "default-vault"}, {"vaultId", "v1"}, {"secretB64", secretB64}});
  ASSERT_TRUE(set.ok) << set.value;
  EXPECT_EQ(set.value, okTrue);
  EXPECT_EQ(lookup("default-vault:v1"), secret);
  EXPECT_EQ(call("silent_device_secret_get", {{"kind", "default-vault"}, {"vaultId", "v1"}}).value,
            (Json{{"secretB64", secretB64}}));

  // Three zero bytes; a second set replaces the secret and keeps one index entry; colons go through.
  EXPECT_EQ(call("silent_device_secret_set", {{"kind", "share-dev-wrap"}, {"vaultId", "a:b"}, {"secretB64", "AAAA"}})
                .value,
            okTrue);
  // Zero bytes come back as AAAA, so they are neither cut off at the first zero nor taken for a
  // missing entry.
  EXPECT_EQ(call("silent_device_secret_get", {{"kind", "share-dev-wrap"}, {"vaultId", "a:b"}}).value,
            (Json{{"secretB64", "AAAA"}}));
  EXPECT_EQ(call("silent_device_secret_set", {{"kind", "default-vault"}, {"vaultId", "v1"}, {"secretB64", "c2Vjb25k"}})
                .value,
            okTrue);
  // The eight characters c2Vjb25k carry six bytes, which have fully replaced the earlier 32.
  EXPECT_EQ(lookup("default-vault:v1"), "second");
  EXPECT_EQ(call("silent_device_secret_set", {{"kind", "default-vault"}, {"vaultId", "v3"}, {"secretB64", "dGhyZWU="}})
                .value,
            okTrue);
  // Four sets gave three entries: the second set of v1 added nothing and left it in first place,
  // and v3 went to the end.
  EXPECT_EQ(indexText(),
            R"([{"kind":"default-vault","vault_id":"v1"},{"kind":"share-dev-wrap","vault_id":"a:b"},)"
            R"({"kind":"default-vault","vault_id":"v3"}])");

  // Delete keeps the order of the others; deleting again (no credential) still answers ok.
  EXPECT_EQ(call("silent_device_secret_delete", {{"kind", "share-dev-wrap"}, {"vaultId", "a:b"}}).value, okTrue);
  EXPECT_EQ(lookup("share-dev-wrap:a:b"), "");
  EXPECT_EQ(indexText(), R"([{"kind":"default-vault","vault_id":"v1"},{"kind":"default-vault","vault_id":"v3"}])");
  // The store now reports that nothing was removed, which is not an error, and the index has no
  // such pair left to drop.
  EXPECT_EQ(call("silent_device_secret_delete", {{"kind", "share-dev-wrap"}, {"vaultId", "a:b"}}).value, okTrue);

  // Delete-all removes what the index names, and only that.
  const std::string other = "printf kept | secret-tool store --label=other service '" + identifier +
                            ".silent-device-secret' account 'kept:x'";
  // This entry has the same service attribute but is stored behind the program's back, so the
  // index doesn't name it. It would vanish if delete-all cleared by service alone.
  ASSERT_EQ(std::system(other.c_str()), 0);
  EXPECT_EQ(call("silent_device_secret_delete_all").value, okTrue);
  EXPECT_EQ(lookup("default-vault:v1"), "");
  EXPECT_EQ(lookup("default-vault:v3"), "");
  EXPECT_EQ(lookup("kept:x"), "kept");
  EXPECT_EQ(indexText(), "[]");
  // Cleared by hand, because the delete-all in TearDown finds an empty index and would leave it in
  // the keyring.
  ASSERT_EQ(std::system(("secret-tool clear service '" + identifier + ".silent-device-secret' account 'kept:x'").c_str()),
            0);
}

TEST_F(SilentSecretCommands, MalformedIndexIsRewrittenAndDeleteOfUnknownPairDropsIt) {
  const auto indexPath = dir.path() / "obx/device/silent-secret-index.json";
  // Valid JSON, but an object where an array is required, so it reads as empty. The set that
  // follows writes a list holding only its own pair, and "old" disappears.
  writeFile(indexPath, R"({"kind":"default-vault","vault_id":"old"})");
  EXPECT_EQ(call("silent_device_secret_set", {{"kind", "k"}, {"vaultId", "v"}, {"secretB64", "AQ=="}}).value,
            (Json{{"ok", true}}));
  EXPECT_EQ(indexText(), R"([{"kind":"k","vault_id":"v"}])");

  // A pair named by the index whose credential went away outside the program.
  writeFile(indexPath, R"([{"kind":"k","vault_id":"v"},{"kind":"gone","vault_id":"x"}])");
  // The keyring has no gone:x, yet the command answers ok and the index loses the pair, while k
  // and v stay.
  EXPECT_EQ(call("silent_device_secret_delete", {{"kind", "gone"}, {"vaultId", "x"}}).value, (Json{{"ok", true}}));
  EXPECT_EQ(indexText(), R"([{"kind":"k","vault_id":"v"}])");

  // With no file there is nothing to walk, but delete-all still writes "[]".
  std::filesystem::remove(indexPath);
  EXPECT_EQ(call("silent_device_secret_delete_all").value, (Json{{"ok", true}}));
  EXPECT_EQ(indexText(), "[]");
  // AQ== decodes to the single byte 1: A gives 0 and Q, 16, supplies the lowest bit.
  EXPECT_EQ(lookup("k:v"), "\x01");  // not named by the (missing) index: left alone
  // The index is "[]" by now, so TearDown would not remove this entry.
  ASSERT_EQ(std::system(("secret-tool clear service '" + identifier + ".silent-device-secret' account 'k:v'").c_str()),
            0);
}

}  // namespace
}  // namespace obx::host
