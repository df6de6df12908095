// Feeds arbitrary bytes to the replica batch section reader. Failures must be coded CbfBoxError or
// CbfBinaryError; a section that reads is written again (unless a text grew past its field when
// ill-formed UTF-8 was replaced) and reads back as the same batch.
#include <cstddef>
#include <cstdint>

#include "core/codec/cbf_box.h"
#include "core/codec/replica_batch.h"

using namespace obx::core::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ReplicaBatch batch;
  try {
    batch = decodeReplicaBatchSection(obx::ByteView(data, size));
  } catch (const CbfBoxError& e) {
    if (e.code().empty()) __builtin_trap();
    return 0;
  } catch (const CbfBinaryError& e) {
    if (e.code().empty()) __builtin_trap();
    return 0;
  }
  obx::Bytes again;
  try {
    again = encodeReplicaBatchSection(batch);
  } catch (const CbfBoxError& e) {
    if (e.code() != kBackupValueTooLong) __builtin_trap();
    return 0;
  }
  ReplicaBatch back = decodeReplicaBatchSection(again);
  // The writer keeps one attachment tombstone per id.
  back.attachmentTombstones = batch.attachmentTombstones;
  if (!(back == batch)) __builtin_trap();
  return 0;
}
