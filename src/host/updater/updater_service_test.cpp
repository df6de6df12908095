/*
 * Drives the updater commands end to end against a loopback server, with keys and signatures made
 * by the minisign tool, which must be on the path. The fixture signs one package in several ways,
 * serves a manifest and package from a map, and builds an application whose install target is a
 * scratch file. Tests change what is served and which public key is configured, then compare the
 * command results and the target's contents. The server runs on its own thread, so the map is
 * shared under a mutex.
 */
#include "host/updater/updater_service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/util/encoding.h"
#include "host/updater/minisign.h"
#include "platform/application.h"
#include "platform/browser/loopback_server.h"
#include "platform/testing/fake_backend.h"

namespace obx::host::updater {
namespace {

namespace fs = std::filesystem;
using platform::Json;
using platform::testing::invokeAndWait;

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string b64(const std::string& text) { return util::base64Encode(asBytes(text)); }

// Keys and signatures made by the minisign tool itself, over loopback HTTP.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's files;
    // remove_all clears leftovers from an earlier run with the same id.
    dir_ = fs::temp_directory_path() / ("obx-updater-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // -W makes a key without a password, so the signing commands below do not stop at a prompt.
    run("minisign -G -W -p " + (dir_ / "release.pub").string() + " -s " + (dir_ / "release.key").string());
    run("minisign -G -W -p " + (dir_ / "other.pub").string() + " -s " + (dir_ / "other.key").string());
    package_ = "#!/bin/sh\necho obx-vault 0.2.0\n";
    std::ofstream(dir_ / "package", std::ios::binary) << package_;
    run("minisign -S -s " + (dir_ / "release.key").string() + " -m " + (dir_ / "package").string() + " -x " +
        (dir_ / "package.minisig").string() + " -t 'obx-vault 0.2.0'");
    // -l asks for the legacy format, which signs the data itself and so takes the other branch in
    // verifyMinisign.
    run("minisign -S -l -s " + (dir_ / "release.key").string() + " -m " + (dir_ / "package").string() + " -x " +
        (dir_ / "package.legacy.minisig").string());
    // Signs the same package with the second key, so the signer is what differs in this case.
    run("minisign -S -s " + (dir_ / "other.key").string() + " -m " + (dir_ / "package").string() + " -x " +
        (dir_ / "package.other.minisig").string());
    target_ = dir_ / "obx-vault";
    std::ofstream(target_, std::ios::binary) << "old program";

    platform::LoopbackServerOptions options;
    options.token = "unused";
    // Called on the server's thread while the test thread may be in serve(), hence the lock.
    // Unknown paths answer 404.
    options.content = [this](std::string_view path) {
      std::lock_guard lock(mutex_);
      auto found = files_.find(std::string(path));
      if (found == files_.end()) return platform::WebResponse{404, {}, "missing"};
      return platform::WebResponse{200, {{"Content-Type", "application/octet-stream"}}, found->second};
    };
    server_ = std::make_unique<platform::LoopbackServer>(io_, std::move(options));
    // The port is known only after listening, and base() needs it to build the manifest's
    // addresses.
    port_ = server_->listen(std::nullopt).value();
    thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    // The order matters: the I/O thread is stopped and joined before the server is destroyed, so
    // no handler can run on a dead object.
    server_->close();
    work_.reset();
    io_.stop();
    thread_.join();
    server_.reset();
    fs::remove_all(dir_);
  }

  // ASSERT_EQ needs a function returning void, which is why this does not return the exit status.
  void run(const std::string& command) { ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command; }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void serve(const std::string& path, std::string body) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(body);
  }

  // Both architecture keys get the same entry, so the tests do not depend on the machine they are
  // built for.
  void serveRelease(const std::string& version, const std::string& packagePath, const std::string& signatureFile) {
    serve("/latest.json", Json{{"version", version},
                               {"notes", "Fixes."},
                               {"pub_date", "2026-12-01T00:00:00Z"},
                               {"platforms",
                                {{"linux-x86_64", {{"url", base() + packagePath}, {"signature", b64(readAll(dir_ / signatureFile))}}},
                                 {"linux-aarch64", {{"url", base() + packagePath}, {"signature", b64(readAll(dir_ / signatureFile))}}}}}}
                              .dump());
  }

  // Builds a fresh application with its own updater state, so releases from an earlier case are
  // unknown to it. The version is fixed at 0.1.5, which the offered versions are chosen around.
  std::unique_ptr<platform::Application> app(const std::string& publicKeyFile) {
    platform::AppBuilder builder;
    builder.service(makeUpdaterService(target_.string()));
    platform::AppContext context;
    context.windows.push_back(platform::WindowConfig{.label = "main"});
    context.package.versionText = "0.1.5";
    context.serviceSettings["updater"] = {{"endpoints", {base() + "/latest.json"}},
                                          {"pubkey", b64(readAll(dir_ / publicKeyFile))}};
    for (const char* command : {"check", "download", "install", "download_and_install"}) {
      context.access.grant(std::string("plugin:updater|") + command, platform::Grant{platform::Origin::Local, "main"});
    }
    return std::move(builder.build(std::move(context), std::make_unique<platform::testing::FakeBackend>())).value();
  }

  fs::path dir_;
  fs::path target_;
  std::string package_;
  platform::asio::io_context io_;
  // Keeps io_.run() from returning while the server is idle. It takes its executor from io_, so
  // io_ must be declared first.
  platform::asio::executor_work_guard<platform::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  std::unique_ptr<platform::LoopbackServer> server_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::map<std::string, std::string> files_;
};

TEST_F(UpdaterTest, InstallsOnlyAPackageWhoseSignatureVerifies) {
  struct Case {
    const char* name;
    std::string packageBody;
    const char* signatureFile;
    const char* publicKey;
    std::string error;  // empty: installs
  };
  const std::vector<Case> cases = {
      {"tampered package", package_ + "rm -rf ~\n", "package.minisig", "release.pub",
       "the update's signature does not verify"},
      {"signed by another key", package_, "package.other.minisig", "release.pub", "the update was signed with another key"},
      {"configured with another key", package_, "package.minisig", "other.pub", "the update was signed with another key"},
      {"legacy signature", package_, "package.legacy.minisig", "release.pub", ""},
      {"prehashed signature", package_, "package.minisig", "release.pub", ""},
  };
  for (const Case& c : cases) {
    // Put back for each case, since an earlier one may have installed the package over it.
    std::ofstream(target_, std::ios::binary | std::ios::trunc) << "old program";
    serve("/pkg", c.packageBody);
    serveRelease("0.2.0", "/pkg", c.signatureFile);
    auto updater = app(c.publicKey);
    auto checked = invokeAndWait(*updater, {"plugin:updater|check"});
    ASSERT_TRUE(checked.ok) << c.name << ": " << checked.value;
    EXPECT_EQ(checked.value["version"], "0.2.0");
    EXPECT_EQ(checked.value["currentVersion"], "0.1.5");
    EXPECT_EQ(checked.value["body"], "Fixes.");
    auto installed = invokeAndWait(*updater, {"plugin:updater|download_and_install",
                                              Json{{"rid", checked.value["rid"]}, {"onEvent", "update-progress"}}});
    if (c.error.empty()) {
      EXPECT_TRUE(installed.ok) << c.name << ": " << installed.value;
      EXPECT_EQ(readAll(target_), package_) << c.name;
      // Adding the owner's execute bit changes nothing, which means it was already set. The old
      // file was written without it, so it must come from the install.
      EXPECT_TRUE(fs::status(target_).permissions() == (fs::status(target_).permissions() | fs::perms::owner_exec));
    } else {
      EXPECT_FALSE(installed.ok) << c.name;
      EXPECT_EQ(installed.value, c.error) << c.name;
      EXPECT_EQ(readAll(target_), "old program") << c.name;
      // A refused download must leave nothing behind: the rid is still known, but install finds no
      // verified package under it.
      auto install = invokeAndWait(*updater, {"plugin:updater|install", Json{{"rid", checked.value["rid"]}}});
      EXPECT_EQ(install.value, "the update has not been downloaded and verified") << c.name;
      EXPECT_EQ(readAll(target_), "old program") << c.name;
    }
  }
}

TEST_F(UpdaterTest, OffersOnlyNewerVersions) {
  serve("/pkg", package_);
  auto updater = app("release.pub");
  // Covers equal, lower and pre-release versions; 0.1.5-rc.1 sorts before 0.1.5. One application
  // serves all three because check fetches the manifest anew each time.
  for (const char* version : {"0.1.5", "0.1.4", "0.1.5-rc.1"}) {
    serveRelease(version, "/pkg", "package.minisig");
    auto checked = invokeAndWait(*updater, {"plugin:updater|check"});
    EXPECT_TRUE(checked.ok) << version;
    EXPECT_TRUE(checked.value.is_null()) << version;
  }
  serve("/latest.json", "{not json");
  EXPECT_EQ(invokeAndWait(*updater, {"plugin:updater|check"}).value, "the release manifest is not valid JSON");
  // The version has to be newer here, or check would return null before it looks for the platform
  // entry.
  serveRelease("0.1.6", "/pkg", "package.minisig");
  EXPECT_EQ(invokeAndWait(*updater, {"plugin:updater|check", Json{{"target", "darwin-universal"}}}).value,
            "the release manifest has no package for darwin-universal");
}

TEST(Minisign, RefusesMalformedInput) {
  EXPECT_FALSE(parseMinisignPublicKey("not base64!").ok());
  // Valid Base64 on both levels, but the inner line gives 3 bytes where a key needs 42.
  EXPECT_FALSE(parseMinisignPublicKey(b64("untrusted comment: x\nAAAA\n")).ok());
  // A default key is enough, because a text of one line is refused before the key is used.
  MinisignPublicKey key;
  EXPECT_EQ(verifyMinisign(key, b64("untrusted comment: x\n"), asBytes("data")).error(),
            "the update signature is not a minisign signature");
}

}  // namespace
}  // namespace obx::host::updater
