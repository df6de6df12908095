// The signed catalogue through the command table, against a loopback HTTPS stand-in for the catalogue
// host and the code host (its certificate from a test authority made by openssl; the hosts reach it
// through the client's test routes, the allow-list's rules unchanged). Catalogue signatures are made
// by minisign keys: a bad second signature, documents that are not a list, a redirect off the list,
// a changed bundle, an installed app's hint and the sample's hint.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "app/running_program_for_tests.h"
#include "core/microapps/catalogue.h"
#include "core/microapps/micro_app_signature.h"
#include "core/microapps/micro_app_test_support.h"

namespace obx::app {
namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using platform::Json;
using namespace core::microapps::testing;

constexpr const char* kCatalogHost = "catalog.test";
constexpr const char* kCodeHost = "code.test";
// The same allow-list goes into the program's settings and into entry() below, so both judge a
// bundle address by the same rules. Of these three hosts only kCodeHost has a test route.
const core::microapps::BundleHosts kHosts{kCodeHost, "objects.usercontent.test", "api.code.test"};

// A test authority and one server certificate for every stand-in host, made by openssl.
struct TestAuthority {
  std::string caFile;
  std::string certFile;
  std::string keyFile;
  explicit TestAuthority(const ScratchDir& dir) {
    caFile = dir / "ca.pem";
    certFile = dir / "server.pem";
    keyFile = dir / "server.key";
    const std::string caKey = dir / "ca.key";
    // The basicConstraints and keyUsage extensions mark this certificate as one that may sign
    // others, which chain checking requires. -nodes leaves the key without a passphrase, so the
    // later commands run unattended.
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=obx-test-ca"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign"
        " -keyout " + caKey + " -out " + caFile + " 2>&1");
    // The client compares the host name with these names. elsewhere.test is included so that its
    // refusal in the redirect test cannot come from a certificate mismatch.
    writeFile(dir / "san.cnf", "subjectAltName=DNS:catalog.test,DNS:code.test,DNS:elsewhere.test\n");
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=catalog.test -keyout " + keyFile +
        " -out " + (dir / "server.csr") + " 2>&1");
    // The names are passed by -extfile at signing time because the request made above does not
    // carry them. -CAcreateserial makes the serial number file, which a new authority does not
    // have yet.
    run("openssl x509 -req -in " + (dir / "server.csr") + " -CA " + caFile + " -CAkey " + caKey +
        " -CAcreateserial -days 2 -extfile " + (dir / "san.cnf") + " -out " + certFile + " 2>&1");
  }
};

// Serves fixed answers by path over TLS on 127.0.0.1 until destroyed; counts the requests.
class FakeHttpsHost {
 public:
  // An empty location sends no Location header; redirects set it together with a 3xx status.
  struct Answer {
    unsigned status = 200;
    std::string body;
    std::string location;
  };

  explicit FakeHttpsHost(const TestAuthority& authority) {
    context_.use_certificate_chain_file(authority.certFile);
    context_.use_private_key_file(authority.keyFile, ssl::context::pem);
    acceptor_.open(tcp::v4());
    // Port 0 lets the system choose a free port, which port() reads back for the test routes.
    acceptor_.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    // Started last, once the context is loaded and the acceptor is listening, since serve() uses
    // both at once.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeHttpsHost() {
    // The order matters: the thread is usually blocked in accept, so the flag is set first, then a
    // throwaway connection wakes it, and serve() sees the flag and leaves. Without that connection
    // the join would wait forever.
    stopping_ = true;
    boost::system::error_code ec;
    tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }
  // The key is the host name followed directly by the path, such as "code.test/maker/...". Setting
  // a key again replaces its answer from the next request on; the lock is needed because the
  // server thread reads the map.
  void set(const std::string& hostAndPath, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[hostAndPath] = std::move(answer);
  }
  int requests() const { return requests_; }

 private:
  // Handles one connection at a time and one request per connection. Errors are kept in ec instead
  // of thrown, because an exception leaving this thread would end the whole test program.
  void serve() {
    while (!stopping_) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) continue;
      // Closing the socket may wait up to one second for unsent bytes, so that the end of an
      // answer is not lost when the stream goes out of scope.
      socket.set_option(boost::asio::socket_base::linger(true, 1), ec);
      beast::ssl_stream<tcp::socket> stream(std::move(socket), context_);
      stream.next_layer().non_blocking(false);
      stream.handshake(ssl::stream_base::server, ec);
      if (ec) continue;
      beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::read(stream, buffer, request, ec);
      if (ec) continue;
      // Counted after a whole request has been read and before it is answered. A failed handshake
      // or the destructor's wake-up connection therefore adds nothing, and a client that has its
      // answer finds the count already updated.
      ++requests_;
      // Any path without a set answer gets this 404.
      Answer answer{404, "", ""};
      {
        std::lock_guard lock(mutex_);
        const std::string key = std::string(request[http::field::host]) + std::string(request.target());
        if (const auto found = answers_.find(key); found != answers_.end()) answer = found->second;
      }
      http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
      if (!answer.location.empty()) response.set(http::field::location, answer.location);
      response.body() = answer.body;
      response.prepare_payload();
      http::write(stream, response, ec);
      stream.shutdown(ec);
    }
  }

  boost::asio::io_context io_;
  ssl::context context_{ssl::context::tls_server};
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::map<std::string, Answer> answers_;
};

// A publisher key made by minisign, and its legacy (pure Ed25519) signatures.
struct MinisignPublisher {
  // A reference, not a copy: the scratch directory must outlive the publisher. The fixture
  // declares it first, so it is destroyed last.
  const ScratchDir& dir;
  std::string did;
  Json jwk;
  explicit MinisignPublisher(const ScratchDir& scratch) : dir(scratch) {
    // -W makes a key without a password, so that signing never stops to ask for one.
    run("minisign -G -W -p " + (dir / "publisher.pub") + " -s " + (dir / "publisher.key") + " >/dev/null 2>&1");
    const Bytes pub = util::base64Decode(secondLine(dir / "publisher.pub"));
    // The decoded line starts with minisign's algorithm and key id; the raw public key is its last
    // 32 bytes. Both the DID and the JWK are built from it, so the two forms in a catalogue entry
    // name the same key.
    const Bytes raw(pub.end() - 32, pub.end());
    did = didKeyFor(0xed, 0x01, raw);
    jwk = {{"kty", "OKP"}, {"crv", "Ed25519"}, {"x", util::base64UrlEncode(raw)}};
  }
  // Each call overwrites the same message and signature files, so calls must follow one another.
  // Only the final 64 bytes of the decoded line, the bare signature, are returned; the header in
  // front is minisign's own.
  std::string sign(const Bytes& message) const {
    writeFile(dir / "message.bin", text(message));
    run("minisign -S -l -s " + (dir / "publisher.key") + " -m " + (dir / "message.bin") + " -x " + (dir / "message.sig") +
        " >/dev/null 2>&1");
    const Bytes sig = util::base64Decode(secondLine(dir / "message.sig"));
    return util::base64Encode(Bytes(sig.end() - 64, sig.end()));
  }
  // The first line of minisign's files is a comment and the second holds the base64 data. For
  // "note\nABC\n", start is 5 and the result is "ABC", without the line break.
  static std::string secondLine(const std::string& file) {
    const std::string all = text(readFile(file));
    const auto start = all.find('\n') + 1;
    return all.substr(start, all.find('\n', start) - start);
  }
};

struct CatalogueProgram : ::testing::Test, testing::RunningProgram {
  CatalogueProgram() : testing::RunningProgram(false) {}
  // Members are destroyed in reverse order, so the directory with the keys and certificates goes
  // after everything that was built from it.
  ScratchDir scratch;
  std::optional<TestAuthority> authority;
  std::optional<FakeHttpsHost> host;
  std::optional<MinisignPublisher> publisher;
  std::string vaultId;

  void SetUp() override {
    // The skip ends SetUp here, leaving the optionals below empty; the test body is then not run.
    if (std::getenv("OBX_IN_SESSION") == nullptr) GTEST_SKIP() << "needs scripts/with-session (a test keyring)";
    // The authority comes first because the host's constructor loads the certificate files it
    // writes.
    authority.emplace(scratch);
    host.emplace(*authority);
    publisher.emplace(scratch);
    ASSERT_TRUE(start());
    vaultId = createHomeVault();
    ok("session.acknowledgeRecoveryKit");
    ok("features.setFeatureEnabled", {{"featureId", "microApps"}, {"enabled", true}});
    // Settings belong to the engine, so they are changed on the core strand. This comes after the
    // host is listening, since the routes need its port.
    onCore([this] {
      auto& settings = engine().microAppCatalogue();
      settings.catalogUrl = "https://catalog.test/micro-apps-catalog/catalog.json";
      settings.hosts = kHosts;
      // Trusts the test authority and sends three names to the loopback port. Names left out, such
      // as unknown.test and down.test, serve below as hosts that cannot be reached.
      settings.testRoutes = platform::HttpTestRoutes{
          authority->caFile, {{kCatalogHost, host->port()}, {kCodeHost, host->port()}, {"elsewhere.test", host->port()}}};
    });
  }
  // Also runs after a skipped SetUp, so stop() is called even when start() was not.
  void TearDown() override { stop(); }

  // A signed bundle of app `id`, made with the zip tool.
  Bytes bundle(const std::string& id, const std::string& marker = "") {
    const std::string page = kEntryHtml;
    // The hash must be taken from exactly the bytes written to index.html below, or the manifest
    // would not match its own page.
    Json m = validManifest(core::microapps::subresourceIntegrity(Bytes(page.begin(), page.end())));
    m["id"] = id;
    m["publisher"] = publisher->did;
    m["permissions"] = {"items:read:crypto", "items:list:note"};
    // Signed last, when id, publisher and permissions are final, because a later change to a
    // signed field would break the signature. The manifest is parsed first so that the bytes come
    // from the program's own signing routine.
    m["signature"] = publisher->sign(core::microapps::manifestSigningBytes(core::microapps::parseMicroAppManifest(m)));
    const std::string src = scratch / ("src-" + id);
    fs::remove_all(src);
    writeFile(src + "/manifest.json", m.dump());
    writeFile(src + "/index.html", page);
    // Neither the page hash nor the manifest signature covers this file. Two bundles that differ
    // only in the marker both verify, yet their archives have different hashes, which the
    // changed-bundle tests rely on.
    writeFile(src + "/notes.txt", "bundle " + marker + "\n");
    const std::string out = scratch / (id + ".obxapp");
    // zip adds to an archive that already exists, so an earlier bundle of the same id is removed
    // first.
    fs::remove(out);
    run("cd " + src + " && zip -q -r " + out + " manifest.json index.html notes.txt");
    return readFile(out);
  }

  std::string releaseUrl(const std::string& id) const {
    return "https://code.test/maker/" + id + "/releases/download/v1/" + id + ".obxapp";
  }
  std::string releasePath(const std::string& id) const {
    return "code.test/maker/" + id + "/releases/download/v1/" + id + ".obxapp";
  }

  // A signed catalogue entry for a bundle (`badSignature`: signed over other bytes).
  Json entry(const std::string& id, const Bytes& bundleBytes, bool badSignature = false) {
    // The signature "x" only fills the field so that the entry can be parsed; the real one
    // replaces it below, once the bytes to sign are known.
    Json e{{"id", id},
           {"name", "App " + id},
           {"description", "The " + id + " app"},
           {"publisherKeyDid", publisher->did},
           {"signPubJwk", publisher->jwk},
           {"catalogSignature", "x"},
           {"latestVersion", "1.0.0"},
           {"permissions", {"items:read:crypto"}},
           {"bundleIntegrity", core::microapps::subresourceIntegrity(bundleBytes)},
           {"bundleUrl", releaseUrl(id)}};
    auto parsed = core::microapps::parseMicroAppCatalogEntry(e, kHosts);
    // Only the parsed copy is altered. For app-two the signature covers "App app-two!" while the
    // entry still says "App app-two", so the entry stays well formed and fails on its signature
    // alone.
    if (badSignature) parsed.name += "!";
    e["catalogSignature"] = publisher->sign(core::microapps::catalogEntrySigningBytes(parsed));
    return e;
  }

  void serveCatalogue(const Json& document) {
    host->set("catalog.test/micro-apps-catalog/catalog.json", {200, document.dump(), ""});
  }
  void serveBundle(const std::string& id, const Bytes& bytes) {
    host->set(releasePath(id), {200, std::string(bytes.begin(), bytes.end()), ""});
  }
  Json catalogue() { return ok("microapps.fetchMicroAppCatalog", {{"vaultId", vaultId}}); }
  Json resolve(const Json& hint) {
    return ok("microapps.resolveMicroAppInstallHint", {{"vaultId", vaultId}, {"hint", hint}});
  }
};

TEST_F(CatalogueProgram, OnlyEntriesWhoseSignatureHoldsAreListed) {
  const Bytes one = bundle("app-one");
  // All three entries can share one bundle, which is never served, because listing judges the
  // entries without downloading what they point to.
  serveCatalogue(Json::array({entry("app-one", one), entry("app-two", one, true), entry("app-three", one)}));
  const Json listed = catalogue();
  ASSERT_EQ(listed["offline"], false) << listed.dump();
  // The bad signature drops its own entry only; the entries on either side stay, in their order.
  ASSERT_EQ(listed["entries"].size(), 2u);
  EXPECT_EQ(listed["entries"][0]["id"], "app-one");
  EXPECT_EQ(listed["entries"][1]["id"], "app-three");
  EXPECT_EQ(listed["entries"][0]["publisherKeyDid"], publisher->did);
}

TEST_F(CatalogueProgram, DocumentsThatAreNotAListAreOfflineAndAnEmptyListIsEmpty) {
  struct Case {
    const char* name;
    unsigned status;
    std::string body;
    bool offline;
  };
  const std::vector<Case> cases = {
      {"an object", 200, R"({"entries":[]})", true},
      {"not JSON", 200, "<html>", true},
      {"a server error", 503, "[]", true},
      {"an empty list", 200, "[]", false},
  };
  for (const auto& c : cases) {
    host->set("catalog.test/micro-apps-catalog/catalog.json", {c.status, c.body, ""});
    const Json listed = catalogue();
    EXPECT_EQ(listed["offline"], c.offline) << c.name;
    // The entries are an empty array in every case, so only the offline flag tells a failed fetch
    // from a catalogue with nothing in it.
    EXPECT_EQ(listed["entries"], Json::array()) << c.name;
  }
  onCore([this] { engine().microAppCatalogue().catalogUrl.clear(); });
  EXPECT_EQ(catalogue()["offline"], true) << "a build without a catalogue address";
  onCore([this] { engine().microAppCatalogue().catalogUrl = "https://unknown.test/catalog.json"; });
  EXPECT_EQ(catalogue()["offline"], true) << "an unreachable host";
}

TEST_F(CatalogueProgram, ACatalogueAppDownloadsStagesAndInstalls) {
  const Bytes bytes = bundle("app-one");
  const Json e = entry("app-one", bytes);
  serveBundle("app-one", bytes);
  const Json staged = ok("microapps.stageCatalogMicroApp", {{"vaultId", vaultId}, {"entry", e}});
  ASSERT_EQ(staged["ok"], true) << staged.dump();
  EXPECT_EQ(staged["displayName"], "App app-one");
  EXPECT_EQ(staged["warnUnsigned"], false);
  // These are the two permissions of the bundle's manifest, not the single one named in the
  // catalogue entry.
  EXPECT_EQ(staged["manifest"]["permissions"], Json({"items:read:crypto", "items:list:note"}));
  // The install command names no app: it takes whatever the stage command left waiting.
  const Json apps = ok("microapps.installStagedMicroApp", {{"vaultId", vaultId}})["apps"];
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0]["appId"], "app-one");

  Json forged = e;
  // Changed after signing, so the signature no longer fits. This is a command error, unlike a
  // failed download, which is a normal result with ok set to false.
  forged["permissions"] = {"items:list:note"};
  EXPECT_EQ(error("microapps.stageCatalogMicroApp", {{"vaultId", vaultId}, {"entry", forged}})["code"],
            "catalog_entry_invalid");
}

TEST_F(CatalogueProgram, DownloadsOffTheListOrChangedAreRefused) {
  const Bytes bytes = bundle("app-one");
  const Json e = entry("app-one", bytes);
  // Redirected to a host outside the allow-list: never fetched there.
  host->set(releasePath("app-one"), {302, "", "https://elsewhere.test/app-one.obxapp"});
  // The right bytes are waiting at the forbidden host, so following the redirect would have
  // succeeded; only the allow-list can explain the refusal.
  host->set("elsewhere.test/app-one.obxapp", {200, std::string(bytes.begin(), bytes.end()), ""});
  const int before = host->requests();
  EXPECT_EQ(ok("microapps.stageCatalogMicroApp", {{"vaultId", vaultId}, {"entry", e}}),
            (Json{{"ok", false}, {"code", "bundle_fetch_failed"}}));
  // One request more is the redirect answer itself. A second would mean that the forbidden host
  // had been contacted.
  EXPECT_EQ(host->requests(), before + 1);
  // A redirect within the list is followed.
  host->set(releasePath("app-one"), {302, "", releaseUrl("app-moved")});
  host->set(releasePath("app-moved"), {200, std::string(bytes.begin(), bytes.end()), ""});
  EXPECT_EQ(ok("microapps.stageCatalogMicroApp", {{"vaultId", vaultId}, {"entry", e}})["ok"], true);
  // Clears the staged app so that the next attempt starts with nothing waiting.
  ok("microapps.dropStagedMicroApp");
  // Another signed bundle at the same address: its manifest verifies, the file's hash does not.
  serveBundle("app-one", bundle("app-one", "changed"));
  // The entry still carries the hash of the first bundle, which the rebuilt archive cannot match.
  EXPECT_EQ(ok("microapps.stageCatalogMicroApp", {{"vaultId", vaultId}, {"entry", e}}),
            (Json{{"ok", false}, {"code", "bundle_integrity_mismatch"}}));
  host->set(releasePath("app-one"), {404, "", ""});
  EXPECT_EQ(ok("microapps.stageCatalogMicroApp", {{"vaultId", vaultId}, {"entry", e}}),
            (Json{{"ok", false}, {"code", "bundle_fetch_failed"}}));
}

TEST_F(CatalogueProgram, HintsResolveToAnInstalledRouteOrAStagedInstall) {
  const Bytes bytes = bundle("app-one");
  // The sample's entry carries app-one's hash, and nothing is served at its release address. A
  // download would get a 404, so success below means that none was tried.
  serveCatalogue(Json::array({entry("app-one", bytes), entry("obx-app-hello", bytes)}));
  serveBundle("app-one", bytes);

  const Json missing = resolve({{"requiredMicroAppId", "app-nine"}});
  EXPECT_EQ(missing, (Json{{"ok", false}, {"code", "not_in_catalog"}}));

  // The sample is staged from the program's own files, not downloaded.
  const int before = host->requests();
  const Json hello = resolve({{"requiredMicroAppId", "obx-app-hello"}, {"sessionRef", "abc"}});
  ASSERT_EQ(hello["ok"], true) << hello.dump();
  EXPECT_EQ(hello["staged"], true);
  EXPECT_EQ(hello["entry"]["id"], "obx-app-hello");
  EXPECT_EQ(hello["pending"]["manifest"]["id"], "obx-app-hello");
  EXPECT_EQ(hello["pending"]["displayName"], "App obx-app-hello");
  EXPECT_EQ(host->requests(), before + 1) << "only the catalogue";

  const Json staged = resolve({{"requiredMicroAppId", "app-one"}, {"sessionRef", "a b&c"}});
  ASSERT_EQ(staged["staged"], true) << staged.dump();
  ok("microapps.installStagedMicroApp", {{"vaultId", vaultId}});
  // Installed: resolved without any request.
  const int installed = host->requests();
  // The session reference is form-encoded into the route: in "a b&c" the space becomes + and the
  // ampersand %26, giving "a+b%26c".
  EXPECT_EQ(resolve({{"requiredMicroAppId", "app-one"}, {"sessionRef", "a b&c"}}),
            (Json{{"ok", true}, {"alreadyInstalled", true}, {"resumePath", "/apps/app-one?s=a+b%26c"}}));
  EXPECT_EQ(host->requests(), installed);

  // A hint's own catalogue address, and one that cannot be reached.
  host->set("catalog.test/other.json", {200, "[]", ""});
  EXPECT_EQ(resolve({{"requiredMicroAppId", "app-two"}, {"catalogUrl", " https://catalog.test/other.json "}})["code"],
            "not_in_catalog") << "the hint's address, trimmed";
  // down.test has no route. A catalogue that cannot be fetched answers offline, while one that was
  // read but lacks the app answers not_in_catalog.
  EXPECT_EQ(resolve({{"requiredMicroAppId", "app-two"}, {"catalogUrl", "https://down.test/c.json"}})["code"], "offline");

  // app-one is already installed, yet the plain http address still fails the command: the hint is
  // checked before the installed app is looked up.
  EXPECT_EQ(error("microapps.resolveMicroAppInstallHint",
                  {{"vaultId", vaultId}, {"hint", {{"requiredMicroAppId", "app-one"}, {"catalogUrl", "http://catalog.test/"}}}})["code"],
            "manifest_parse");
  ok("features.setFeatureEnabled", {{"featureId", "microApps"}, {"enabled", false}});
  // The switch also comes before the installed app, which would otherwise have given its route.
  EXPECT_EQ(resolve({{"requiredMicroAppId", "app-one"}})["code"], "feature_disabled");
  // The feature is still off here, so the answer shows that a missing vault is reported ahead of a
  // disabled feature.
  EXPECT_EQ(ok("microapps.resolveMicroAppInstallHint", {{"vaultId", nullptr}, {"hint", {{"requiredMicroAppId", "app-one"}}}})["code"],
            "locked");
}

TEST_F(CatalogueProgram, AHintWhoseBundleFailsIsInstallFailed) {
  const Bytes bytes = bundle("app-one");
  serveCatalogue(Json::array({entry("app-one", bytes)}));
  // The entry was signed over the first archive's hash, and this rebuilt one differs in its
  // marker. Staging directly reports bundle_integrity_mismatch for this; resolving a hint reports
  // the broader install_failed.
  serveBundle("app-one", bundle("app-one", "changed"));
  EXPECT_EQ(resolve({{"requiredMicroAppId", "app-one"}}), (Json{{"ok", false}, {"code", "install_failed"}}));
}

}  // namespace
}  // namespace obx::app
