/*
 * Drives the assemblies with hand-cut chunks, a virtual clock and a store that only records, so
 * time-outs take no real time. Each test or case builds its own fixture, which opens message "m1"
 * with a 10-byte and a 4-byte attachment in chunks of 4. Chunks then go in out of order, repeated,
 * altered or not at all. The results are read from the recorded states, the returned files and the
 * errors thrown to the caller.
 */
#include "core/nearby/nearby_bulk.h"

#include <gtest/gtest.h>

#include "core/nearby/pxp_error.h"
#include "core/nearby/simulated_audio.h"

namespace obx::core::nearby {
namespace nearby_bulk_test {

struct Stored {
  std::string state;
  NearbyBulkProgress progress;
  std::optional<std::string> code;
};

codec::BulkAttachmentRef refOf(const std::string& id, const Bytes& bytes, std::uint32_t chunkSize) {
  codec::BulkAttachmentRef ref;
  ref.refId = id;
  ref.fileName = id + ".bin";
  ref.mimeType = "application/octet-stream";
  ref.sizeBytes = bytes.size();
  ref.chunkSize = chunkSize;
  // Rounded up: 10 bytes in chunks of 4 give 13 / 4 = 3, and 4 bytes give 7 / 4 = 1.
  ref.chunkCount = static_cast<std::uint32_t>((bytes.size() + chunkSize - 1) / chunkSize);
  ref.plaintextSha256 = codec::sha256Hex(bytes);
  return ref;
}

Bytes chunkOf(const Bytes& bytes, std::uint32_t index, std::uint32_t chunkSize) {
  // The last chunk is cut at the end of the data: index 2 of 10 bytes covers 8 to 10, two bytes.
  // The index must lie within the data.
  const std::size_t begin = index * chunkSize;
  return Bytes(bytes.begin() + static_cast<long>(begin),
               bytes.begin() + static_cast<long>(std::min<std::size_t>(bytes.size(), begin + chunkSize)));
}

struct Fixture {
  // The members are ready before this body runs, whatever their place below. The bytes must be
  // filled before refOf, which hashes them.
  Fixture() {
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(i);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 3);
    assemblies.startNearbyBulkAssembly("v1", "m1", {refOf("a", a, 4), refOf("b", b, 4)});
  }
  std::shared_ptr<VirtualPxpClock> clock = std::make_shared<VirtualPxpClock>();
  // Declared before the assemblies, whose callback writes here, so it is built first and destroyed
  // last.
  std::vector<Stored> stored;
  NearbyBulkAssemblies assemblies{clock, NearbyBulkStore{[this](const std::string&, const std::string&,
                                                                const std::string& state, const NearbyBulkProgress& p,
                                                                const std::optional<std::string>& code) {
                                    stored.push_back({state, p, code});
                                  }}};
  Bytes a = Bytes(10);  // 3 chunks
  Bytes b = Bytes(4);   // 1 chunk
};

TEST(NearbyBulkAssembly, AssemblesOnceEveryChunkArrivedCountingRepeatsOnce) {
  Fixture f;
  ASSERT_EQ(f.stored.size(), 1u);
  EXPECT_EQ(f.stored[0].state, "awaiting_chunks");
  EXPECT_EQ(f.stored[0].progress.totalChunks, 4);
  EXPECT_EQ(f.stored[0].progress.attachmentCount, 2);
  // The last and shortest chunk goes first, so a chunk's place must come from its index and not
  // from its arrival.
  f.assemblies.addNearbyBulkChunk("m1", "a", 2, chunkOf(f.a, 2, 4));
  const auto again = f.assemblies.addNearbyBulkChunk("m1", "a", 2, chunkOf(f.a, 2, 4));
  EXPECT_EQ(again.receivedChunks, 1);
  f.assemblies.addNearbyBulkChunk("m1", "a", 0, chunkOf(f.a, 0, 4));
  f.assemblies.addNearbyBulkChunk("m1", "b", 0, chunkOf(f.b, 0, 4));
  // "b" is whole by now, but nothing is handed out until "a" is too.
  EXPECT_EQ(f.assemblies.getNearbyBulkAttachments("m1"), std::nullopt);
  const auto last = f.assemblies.addNearbyBulkChunk("m1", "a", 1, chunkOf(f.a, 1, 4));
  EXPECT_TRUE(last.complete);
  EXPECT_EQ(f.stored.back().state, "complete");
  EXPECT_EQ(f.stored.back().progress.receivedChunks, 4);
  const auto files = f.assemblies.getNearbyBulkAttachments("m1");
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].fileName, "a.bin");
  EXPECT_EQ((*files)[0].sizeBytes, 10u);
  // Complete assemblies outlive the 600 s: they wait for the inbox.
  asio::io_context io;
  // The condition never holds, so the run goes on to its time limit, past the 600,000 ms.
  runVirtual(io, *f.clock, [] { return false; }, 700'000);
  EXPECT_TRUE(f.assemblies.getNearbyBulkAttachments("m1"));
  f.assemblies.discardNearbyBulkAssembly("m1");
  EXPECT_EQ(f.assemblies.getNearbyBulkAttachments("m1"), std::nullopt);
}

TEST(NearbyBulkAssembly, RefusalsAndFailures) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> act;
    const char* thrown;  // code or message thrown to the caller; empty for none
    const char* storedCode;
  };
  const std::vector<Case> cases = {
      {"one chunk missing after 600 s",
       [](Fixture& f) {
         f.assemblies.addNearbyBulkChunk("m1", "a", 0, chunkOf(f.a, 0, 4));
         asio::io_context io;
         // One millisecond short of the limit the assembly must still be there; the next run
         // passes it.
         runVirtual(io, *f.clock, [] { return false; }, 599'999);
         EXPECT_TRUE(f.assemblies.isActive("m1"));
         runVirtual(io, *f.clock, [] { return false; }, 700'000);
       },
       "", "bulk_incomplete"},
      {"unknown message", [](Fixture& f) { f.assemblies.addNearbyBulkChunk("m2", "a", 0, {1}); }, "bulk_not_active", nullptr},
      {"unknown reference", [](Fixture& f) { f.assemblies.addNearbyBulkChunk("m1", "c", 0, {1}); }, "bulk_unknown_ref", nullptr},
      {"index past the count", [](Fixture& f) { f.assemblies.addNearbyBulkChunk("m1", "b", 1, {1}); }, "bulk_incomplete", nullptr},
      {"changed bytes",
       [](Fixture& f) {
         f.assemblies.addNearbyBulkChunk("m1", "b", 0, chunkOf(f.b, 0, 4));
         f.assemblies.addNearbyBulkChunk("m1", "a", 0, chunkOf(f.a, 0, 4));
         f.assemblies.addNearbyBulkChunk("m1", "a", 1, chunkOf(f.a, 1, 4));
         Bytes wrong = chunkOf(f.a, 2, 4);
         // The length stays right, so only the hash can tell: byte 8 of "a" turns from 8 into 9.
         // The check runs when the last chunk completes the set, so this call is the one that
         // throws.
         wrong[0] ^= 1;
         f.assemblies.addNearbyBulkChunk("m1", "a", 2, wrong);
       },
       "Bulk attachment hash mismatch.", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::string thrown;
    try {
      c.act(f);
    } catch (const core::Error& error) {
      // A PxpError is compared by its code, any other error by its message, as the table's third
      // column expects.
      thrown = dynamic_cast<const PxpError*>(&error) ? error.code() : error.what();
    }
    EXPECT_EQ(thrown, c.thrown);
    // A null storedCode leaves the stored state unchecked. A stored failure must also have dropped
    // the assembly.
    if (c.storedCode) {
      EXPECT_EQ(f.stored.back().state, "failed");
      EXPECT_EQ(f.stored.back().code, std::optional<std::string>(c.storedCode));
      EXPECT_FALSE(f.assemblies.isActive("m1"));
    }
  }
  // The code is chosen from the wording, so rewording an error can change what the inbox shows.
  EXPECT_EQ(nearbyBulkFailureCode("Bulk attachment hash mismatch."), "bulk_hash_mismatch");
  EXPECT_EQ(nearbyBulkFailureCode("Bulk attachment is incomplete."), "bulk_incomplete");
  EXPECT_EQ(nearbyBulkFailureCode("Bulk ready attachment count mismatch."), "webrtc_failed");
}

}  // namespace nearby_bulk_test
}  // namespace obx::core::nearby
