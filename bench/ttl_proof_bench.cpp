// Checking a pass's in-person proof in a verifier's vault of 10,000 pass slices: the whole check (frame
// and box read, the holder's key as the engine keeps it once resolved from its did:key, the signature,
// the replay memory, the slice and pass rows, the slice's fields opened, the delegation) beside a bare OpenSSL P-256 ECDSA
// verify of the same box's signature over the same bytes, in the same run. Last line:
// "ttl proof verify ratio vs raw ecdsa verify: X.XX" (check time / raw verify time).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "core/codec/artifacts.h"
#include "core/codec/cbf_box.h"
#include "core/codec/message_wire.h"
#include "core/data/sql_host.h"
#include "core/data/vault_sql_client.h"
#include "core/keys/vault_did.h"
#include "core/programs/issuance_payload.h"
#include "core/programs/program_values.h"
#include "core/programs/ttl_proof.h"

namespace {

namespace fs = std::filesystem;
using namespace obx::core;
using namespace obx::core::data;
using namespace obx::core::programs;

constexpr int kSlices = 10000;
constexpr const char* kVaultId = "v1ttlbench";
constexpr std::int64_t kNow = 1'734'300'000'000;

fs::path freshDir() {
  fs::path dir = fs::temp_directory_path() / fmt::format("obx-ttl-proof-bench-{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

struct ClientRig {
  explicit ClientRig(const fs::path& dir) : service(dir), files(dir) {}
  obx::platform::SqlService service;
  obx::platform::SqlTransactions transactions{service};
  PlatformSqlHost host{service, transactions};
  obx::platform::FsService files;
  AppDataLayout layout{files};
  VaultSqlClient client{host, layout};
};

std::string issuanceIdOf(int i) { return fmt::format("{:08x}-8b86-4d01-b42d-{:012x}", i * 7919, i); }

struct Fixture {
  Fixture() : dir(freshDir()), rig(dir), session(rig.client.openVaultDb(kVaultId)) {
    // The verifier's slices: one program, kSlices passes, each a slice item with a verifier-display field.
    session.withTransaction([&] {
      insertProgram(session, {"p1", "Gym", "membership", "membership-pass", "did:key:zIssuer", "", 0, 0}, kNow);
      for (int i = 0; i < kSlices; ++i) {
        const std::string id = issuanceIdOf(i);
        const std::string item = fmt::format("item-{}", i);
        const auto sealed = sealIssuancePayloadAtRest(
            vaultKey, {{"notes", "Tier", "verifier_display", fmt::format("Gold {}", i)}}, kRoleVerifierSlice);
        session.execute("INSERT INTO asset_items (id, cat, tit, enc, iv, uat) VALUES ('" + item +
                        "', 'program', 'Pass', '" + sealed.ciphertext + "', '" + sealed.iv + "', 1)");
        ProgramIssuance issuance;
        issuance.issuanceId = id;
        issuance.programId = "p1";
        issuance.programKind = "membership";
        issuance.issuerKeyDid = "did:key:zIssuer";
        issuance.holderKeyDid = i == kSlices / 2 ? holder.keyDid : fmt::format("did:key:zHolder{}", i);
        insertProgramIssuance(session, issuance, kNow);
        CustodyBinding binding;
        binding.id = fmt::format("b-{}", i);
        binding.assetItemId = item;
        binding.attestationId = id;
        binding.issuerKeyDid = "did:key:zIssuer";
        binding.custodyRole = std::string(kRoleVerifierSlice);
        insertCustodyBinding(session, binding, kNow);
      }
      insertVerifierDelegation(session, {"d1", "p1", verifier.keyDid, {"redeem"}, std::nullopt, std::nullopt, 0}, kNow);
    });
    // The holder's proof of the pass in the middle, as its QR code carries it.
    codec::IssuanceTtlProofArtifact artifact;
    artifact.issuanceId = issuanceIdOf(kSlices / 2);
    artifact.holderKeyDid = holder.keyDid;
    artifact.iat = kNow;
    artifact.exp = kNow + kIssuanceTtlProofLifetimeMs;
    artifact.nonce = obx::Bytes(16, 5);
    codec::CbfSealOptions seal;
    seal.payloadKind = codec::kBoxPayloadIssuanceTtlProof;
    seal.sign = codec::CbfSigner{*holder.signPrivateKey, holder.keyDid};
    box = codec::sealCbfBox(codec::createCbfCrypto(), codec::encodeIssuanceTtlProofArtifact(artifact), seal);
    frame = codec::encodeIssuanceTtlProofWireFrame(box);
    // What a bare verify needs, prepared outside the timing: the signed bytes, the DER signature, the key.
    const auto header = codec::parseCbfBoxHeader(box);
    signedBytes.assign(header.signedBytes.begin(), header.signedBytes.end());
    derSignature = crypto::ecdsaRawToDer(*header.signature);
    publicKey = crypto::PublicKey::fromJwk(holder.signPublicKeyJwk);
  }
  ~Fixture() {
    rig.client.closeActiveVaultDb();
    fs::remove_all(dir);
  }

  bool checkOnce() {
    replay.clear();
    const auto result = verifyIssuanceTtlProofInVault(session, vaultKey, verifier.keyDid, frame, kNow + 1, replay, &keys);
    return result.ok && result.canRedeem && result.programName == fmt::format("Gold {}", kSlices / 2);
  }
  bool rawVerifyOnce() const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, publicKey->native()) == 1 &&
                    EVP_DigestVerify(ctx, derSignature.data(), derSignature.size(), signedBytes.data(),
                                     signedBytes.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
  }

  keys::AesKey vaultKey = keys::importVaultKey(keys::generateVaultKeyMaterial().view());
  keys::VaultKeyDidKeys holder = keys::generateRandomVaultKeyDid();
  keys::VaultKeyDidKeys verifier = keys::generateRandomVaultKeyDid();
  fs::path dir;
  ClientRig rig;
  VaultDbSession session;
  TtlProofReplayMemory replay;
  TtlProofKeyCache keys;
  obx::Bytes box, frame, signedBytes, derSignature;
  std::optional<crypto::PublicKey> publicKey;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_TtlProofCheck(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.checkOnce());
}
BENCHMARK(BM_TtlProofCheck)->Unit(benchmark::kMicrosecond);

void BM_RawEcdsaVerify(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.rawVerifyOnce());
}
BENCHMARK(BM_RawEcdsaVerify)->Unit(benchmark::kMicrosecond);

// Seconds per call of each side, the best of several rounds taken in turn (the machine is shared).
template <typename Ours, typename Raw>
std::pair<double, double> bestSecondsPerCall(Ours&& ours, Raw&& raw) {
  constexpr int kRounds = 15;
  constexpr int kPerRound = 40;
  auto timeRound = [](auto& run) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPerRound; ++i) benchmark::DoNotOptimize(run());
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count() / kPerRound;
  };
  double bestOurs = 1e9;
  double bestRaw = 1e9;
  for (int r = 0; r < kRounds; ++r) {
    bestOurs = std::min(bestOurs, timeRound(ours));
    bestRaw = std::min(bestRaw, timeRound(raw));
  }
  return {bestOurs, bestRaw};
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  Fixture& f = fixture();
  if (!f.checkOnce() || !f.rawVerifyOnce()) {
    fmt::print(stderr, "the proof did not pass both checks\n");
    return 1;
  }
  const auto [ours, raw] = bestSecondsPerCall([&] { return f.checkOnce(); }, [&] { return f.rawVerifyOnce(); });
  fmt::print("ttl proof check: {:.1f} us, raw ecdsa verify: {:.1f} us ({} slices)\n", ours * 1e6, raw * 1e6, kSlices);
  fmt::print("ttl proof verify ratio vs raw ecdsa verify: {:.2f}\n", raw > 0 ? ours / raw : 0.0);
  return 0;
}
