// A joining device's full LAN pull of a vault of 10,000 records: the handshake over HTTP to the host's
// LAN sync server (bridge requests answered from the host's vault on a thread of its own, as the
// program's core strand does), the sealed pull envelope fetched with the HTTP client and merged into
// an empty copy of the vault. Against the floor of that work: the same batch built, encoded, signed,
// opened and merged in process, plus its signed bytes sent once over a plain TCP socket on the same
// link. Both run alternately five times; each keeps its best run. Last line:
// "lan sync 10k items ratio vs raw link transfer and merge: X.XX" (ours / baseline; lower is better).
//
// The link is loopback, unless OBX_LAN_BENCH_HOST_ADDRESS names the host's address and
// OBX_LAN_BENCH_JOIN_NETNS a network namespace (a /proc/<pid>/ns/net path) from which it is reached:
// then the joining side's sockets (the HTTP client's and the raw socket's) are made while the thread is
// in that namespace, so every byte crosses the link between them (bench/lan_sync_bench_netns
// sets up two namespaces joined by a veth pair and runs it so).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/data/sql_host.h"
#include "core/data/vault_sql_client.h"
#include "core/keys/vault_did.h"
#include "core/sync/lan_sync_vault.h"
#include "core/sync/replica_sync.h"
#include "core/util/bounded_json.h"
#include "core/vaults/local_vault_index.h"
#include "host/lan_sync/lan_sync.h"
#include "platform/fs/app_data_dir.h"
#include "platform/net/http_client.h"
#include "platform/runtime.h"

namespace {

namespace fs = std::filesystem;
namespace asio = obx::platform::asio;
namespace lan = obx::host::lan_sync;
using namespace obx::core;
using obx::Bytes;
using obx::platform::SqlArg;
using Json = nlohmann::json;

constexpr int kItems = 10000;
constexpr std::int64_t kNow = 1734300000000;
const std::string kEnc(360, 'Q');
const std::string kWrap(64, 'W');
constexpr const char* kInsert =
    "INSERT INTO asset_items (id, cat, tit, enc, iv, uat, tat, arc, payload_cek_wrap_ciphertext, payload_cek_wrap_iv, "
    "stx) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Where the host listens and the joiner connects, and the namespace the joiner's sockets are made in.
struct Link {
  std::string hostAddress = "127.0.0.1";
  std::string joinNetns;  // empty: this process's own
};

Link linkFromEnvironment() {
  Link link;
  const char* address = std::getenv("OBX_LAN_BENCH_HOST_ADDRESS");
  const char* netns = std::getenv("OBX_LAN_BENCH_JOIN_NETNS");
  if (address != nullptr && *address != '\0') link.hostAddress = address;
  if (netns != nullptr && *netns != '\0') link.joinNetns = netns;
  return link;
}

int openNetns(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    std::abort();
  }
  return fd;
}

void enterNetns(int fd) {
  if (::setns(fd, CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "cannot enter a network namespace: %s\n", std::strerror(errno));
    std::abort();
  }
}

// Runs `work` on this thread inside the joiner's network namespace (if any), then comes back: the
// sockets it makes belong to that namespace.
template <typename Work>
auto asJoiner(const Link& link, Work work) -> decltype(work()) {
  if (link.joinNetns.empty()) return work();
  struct Back {
    int own = openNetns("/proc/thread-self/ns/net");
    ~Back() {
      enterNetns(own);
      ::close(own);
    }
  } back;
  const int joiner = openNetns(link.joinNetns);
  enterNetns(joiner);
  ::close(joiner);
  return work();
}

fs::path freshDir(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / fmt::format("obx-lan-bench-{}-{}", name, ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// One device of the vault: its folder, SQL client, metadata and the sync services over them, the
// writer role held.
struct Device {
  Device(const fs::path& dir, const keys::VaultKeyDidKeys& keys, const std::string& vaultId, const std::string& deviceId)
      : dir(dir), service(obx::platform::vaultDatabasesFolder(dir)), files(dir), keys(keys) {
    meta.upsertVaultMeta(vaultId, {{"vaultId", vaultId},
                                   {"displayName", "Bench"},
                                   {"saltHex", "00112233445566778899aabbccddeeff"},
                                   {"createdAt", 1},
                                   {"keyDid", keys.keyDid},
                                   {"keyDidSignPublicKeyJwkJson", keys.signPublicKeyJwk.dump()},
                                   {"syncDeviceId", deviceId}});
    writer.setVaultDatabasePathResolver(
        [this](std::string_view id) { return (this->dir / "obx" / "vaults" / (std::string(id) + ".db")).string(); });
    writer.acquire(vaultId);
  }
  ~Device() { client.closeActiveVaultDb(); }
  fs::path dir;
  obx::platform::SqlService service;
  obx::platform::SqlTransactions transactions{service};
  data::PlatformSqlHost host{service, transactions};
  obx::platform::FsService files;
  data::AppDataLayout layout{files};
  data::VaultSqlClient client{host, layout};
  const keys::VaultKeyDidKeys& keys;
  vaults::VaultMetaStore meta{client, [] { return kNow; }};
  events::VaultEventBus bus;
  events::WriterElection writer{bus};
  data::BlobStore blobs{layout};
  sync::SyncServices services{client, meta, bus, writer, nullptr, &blobs, [] { return kNow; },
                              [] { return std::string("00000000-0000-4000-8000-0000000000aa"); },
                              [this]() -> const keys::VaultKeyDidKeys* { return &this->keys; }};
};

void fillSource(Device& source, const std::string& vaultId) {
  auto s = source.client.openVaultDb(vaultId);
  s.withTransaction([&] {
    for (int i = 0; i < kItems; ++i)
      s.execute(kInsert, {fmt::format("{:08x}-4f89-41d3-9a0c-{:012x}", 7, i), i % 7 == 0 ? "credential" : "note",
                          fmt::format("Item number {}", i), kEnc, "aXYxMjM0NTY3ODk=", kNow + i, nullptr,
                          i % 5 == 0 ? SqlArg(kNow) : SqlArg(), kWrap, "d3JhcGl2MTIz", fmt::format("Item number {}", i)});
  });
}

template <typename T>
T waitFor(std::future<T> done) {
  if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready) throw std::runtime_error("timed out");
  return done.get();
}

Json bodyOf(const obx::platform::HttpResponse& response, const char* what) {
  if (!response.ok()) throw std::runtime_error(fmt::format("{} answered {}", what, response.status));
  obx::util::JsonParse parsed = obx::util::parseBoundedJson(response.body);
  if (!parsed) throw std::runtime_error(fmt::format("{} answered no JSON", what));
  return std::move(parsed.value);
}

asio::awaitable<obx::platform::HttpResponse> exchange(obx::platform::HttpRequest request) {
  request.plainHttp = obx::platform::PlainHttp::AnyHost;
  obx::Result<obx::platform::HttpResponse> answer = co_await obx::platform::httpRequest(std::move(request));
  if (!answer) throw std::runtime_error(answer.error());
  co_return std::move(answer).value();
}

// The host: its LAN sync server on loopback (network thread) and its vault on a "core" thread.
struct Host {
  Host(Device& owner, const std::string& vaultId, const Link& link) : device(owner) {
    lan::LanSyncOptions options;
    options.bindAddress = link.hostAddress;
    options.defaultPort = 0;
    options.detectAddress = [address = link.hostAddress] { return std::optional<std::string>(address); };
    // Port 0 is not reported back: take a free one first.
    {
      asio::io_context probe;
      asio::ip::tcp::acceptor acceptor(probe, asio::ip::tcp::endpoint(asio::ip::make_address_v4(link.hostAddress), 0));
      options.defaultPort = acceptor.local_endpoint().port();
    }
    state = std::make_shared<lan::LanSyncState>(options);
    session = sync::createLanSyncHostVaultSession(device.services, vaultId, std::string("123456"), true);
    netThread = std::thread([this] { net.run(); });
    coreThread = std::thread([this] { core.run(); });
    lan::LanSyncEmitter emitter = [this](const std::string&, const Json& request) -> obx::Result<void> {
      asio::post(core, [this, request] {
        lan::LanSyncBridgeAnswer answer;
        try {
          answer.result = sync::handleLanSyncBridgeOperation(device.services, &*session, request.value("op", ""),
                                                             request.value("payload", Json()));
        } catch (const std::exception& error) {
          answer.error = error.what();
        }
        (void)lan::answerLanSyncBridgeRequest(*state, request.value("requestId", ""), std::move(answer));
      });
      return {};
    };
    baseUrl = waitFor(asio::co_spawn(net, start(emitter), asio::use_future));
  }
  // The server's base URL.
  asio::awaitable<std::string> start(lan::LanSyncEmitter emitter) {
    obx::Result<Json> started = co_await lan::startLanSyncServer(state, net, session->seed.sessionId,
                                                                 session->pairingCode, std::nullopt, emitter);
    if (!started) throw std::runtime_error(started.error());
    co_return started.value().at("httpBaseUrl").get<std::string>();
  }
  ~Host() {
    waitFor(asio::co_spawn(net, lan::stopLanSyncServer(state), asio::use_future));
    netGuard.reset();
    coreGuard.reset();
    netThread.join();
    coreThread.join();
  }
  Device& device;
  asio::io_context net;
  asio::io_context core;
  asio::executor_work_guard<asio::io_context::executor_type> netGuard = asio::make_work_guard(net);
  asio::executor_work_guard<asio::io_context::executor_type> coreGuard = asio::make_work_guard(core);
  std::shared_ptr<lan::LanSyncState> state;
  std::optional<sync::LanSyncHostVaultSession> session;
  std::string baseUrl;
  std::thread netThread;
  std::thread coreThread;
};

// The joiner's whole pull, as "sync.runLanSyncClient" runs it without "push".
asio::awaitable<std::int64_t> pullAll(Device& joiner, const std::string& vaultId, codec::LanSyncSessionPayload offer) {
  sync::LanSyncJoin join = sync::beginLanSyncJoin(joiner.services, vaultId, offer);
  obx::platform::HttpRequest handshake;
  handshake.method = "POST";
  handshake.url = offer.httpBaseUrl + "/sync/lan/v1/handshake";
  handshake.headers = {{"Content-Type", "application/json"}};
  handshake.body = sync::lanSyncHandshakeBody(joiner.services, join, std::string("123456")).dump();
  const Json answer = bodyOf(co_await exchange(std::move(handshake)), "handshake");
  sync::acceptLanSyncHandshakeAnswer(joiner.services, join, answer);
  obx::platform::HttpRequest pull;
  pull.url = offer.httpBaseUrl + "/sync/lan/v1/batch?sinceWatermark=0";
  pull.headers = {{"Authorization", "Bearer " + answer.value("sessionToken", "")}};
  pull.maxBytes = 512ull << 20;
  Json envelope = bodyOf(co_await exchange(std::move(pull)), "pull");
  co_return sync::mergeLanSyncPull(joiner.services, join, std::move(envelope)).pulledItems;
}

double oursSeconds(Host& host, const fs::path& targetDir, const keys::VaultKeyDidKeys& keys, const std::string& vaultId,
                   const Link& link) {
  Device joiner(targetDir, keys, vaultId, "00000000-0000-4000-8000-000000000002");
  const codec::LanSyncSessionPayload offer = sync::lanSyncSessionOffer(*host.session, host.baseUrl);
  const auto start = std::chrono::steady_clock::now();
  const std::int64_t pulled = asJoiner(link, [&] {
    asio::io_context io;
    auto done = asio::co_spawn(io, pullAll(joiner, vaultId, offer), asio::use_future);
    io.run();
    return done.get();
  });
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (pulled != kItems) throw std::runtime_error(fmt::format("the pull merged {} records", pulled));
  return elapsed.count();
}

// Seconds for building, signing, opening and merging the batch in process, plus sending its signed
// bytes over a plain TCP socket on the same link to a reader that takes them all.
double baselineSeconds(Device& source, const fs::path& targetDir, const keys::VaultKeyDidKeys& keys,
                       const std::string& vaultId, const Link& link) {
  Device target(targetDir, keys, vaultId, "00000000-0000-4000-8000-000000000003");
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address_v4(link.hostAddress), 0));
  const auto endpoint = acceptor.local_endpoint();
  const auto start = std::chrono::steady_clock::now();
  const auto batch = sync::buildReplicaBatch(source.services, vaultId);
  const Bytes signedBytes = sync::signReplicaBatch(source.services, vaultId, sync::encodeReplicaBatch(batch));
  std::size_t received = 0;
  std::thread reader([&] {
    asio::ip::tcp::socket peer = acceptor.accept();
    std::vector<char> buffer(1 << 16);
    boost::system::error_code error;
    for (;;) {
      const std::size_t n = peer.read_some(asio::buffer(buffer), error);
      received += n;
      if (error) break;
    }
  });
  asJoiner(link, [&] {
    asio::io_context joinerIo;
    asio::ip::tcp::socket socket(joinerIo);
    socket.connect(endpoint);
    asio::write(socket, asio::buffer(signedBytes));
    socket.shutdown(asio::ip::tcp::socket::shutdown_send);
    return 0;
  });
  reader.join();
  const auto opened = sync::openSignedReplicaBatch(target.services, vaultId, signedBytes);
  const auto result = sync::mergeReplicaBatch(target.services, vaultId, opened);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (received != signedBytes.size()) throw std::runtime_error("the socket lost bytes");
  if (result.upsertedItems != kItems) throw std::runtime_error("the merge wrote the wrong row count");
  return elapsed.count();
}

// The pull envelope's own JSON reading, on an envelope-sized body (for the profile).
void BM_PullEnvelopeParse(benchmark::State& state) {
  Json envelope{{"v", 1}, {"ciphertext", std::string(6u << 20, 'A')}};
  const std::string text = envelope.dump();
  for (auto _ : state) benchmark::DoNotOptimize(obx::util::parseBoundedJson(text));
}
BENCHMARK(BM_PullEnvelopeParse);

}  // namespace

int main(int argc, char** argv) {
  // As the program sets it up.
  obx::platform::configureProcessAllocator();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const keys::VaultKeyDidKeys keys = keys::generateRandomVaultKeyDid();
  const std::string vaultId = vaults::deriveVaultIdFromKeyDid(keys.keyDid);
  const Link link = linkFromEnvironment();
  const fs::path sourceDir = freshDir("host");
  double ours = 1e9, baseline = 1e9;
  {
    Device source(sourceDir, keys, vaultId, "00000000-0000-4000-8000-000000000001");
    fillSource(source, vaultId);
    for (int round = 0; round < 5; ++round) {
      const fs::path joinDir = freshDir(fmt::format("join-{}", round));
      {
        Host host(source, vaultId, link);
        ours = std::min(ours, oursSeconds(host, joinDir, keys, vaultId, link));
      }
      fs::remove_all(joinDir);
      const fs::path rawDir = freshDir(fmt::format("raw-{}", round));
      baseline = std::min(baseline, baselineSeconds(source, rawDir, keys, vaultId, link));
      fs::remove_all(rawDir);
    }
  }
  fs::remove_all(sourceDir);
  std::printf("lan sync 10k items over %s: ours %.1f ms, in-process batch and merge plus raw TCP %.1f ms\n",
              link.joinNetns.empty() ? "loopback" : ("the link to " + link.hostAddress).c_str(), ours * 1000,
              baseline * 1000);
  std::printf("lan sync 10k items ratio vs raw link transfer and merge: %.2f\n", ours / baseline);
  return 0;
}
