// Drives the CBF and wire readers over arbitrary bytes: the first byte chooses a sequence of reads.
// Every input must either read or fail with CbfBinaryError / WireBinaryError; views must stay
// inside the input.
#include <cstddef>
#include <cstdint>

#include "core/codec/cbf.h"

using namespace obx::core::codec;

namespace {

// Reads in case order from program % 14, wrapping after 13: program 12 runs cases 12, 13, 0, 1.
// The sum is an int, so it doesn't wrap at 256. A refused read throws and ends the sequence.
void readCbf(CbfReader& r, std::uint8_t program) {
  for (int step = 0; step < 64 && r.remaining() > 0; ++step) {
    switch ((program + step) % 14) {
      case 0: r.readU8(); break;
      case 1: r.readU16(); break;
      case 2: r.readU32(); break;
      case 3: r.readU64(); break;
      case 4: r.readI64(); break;
      case 5: r.readUtf8WithU16Len(); break;
      // Reading the last byte through a volatile keeps the access from being optimised away, so a
      // view running past the input can show up under a sanitizer.
      case 6: { auto v = r.readLengthPrefixedBytesU32(); volatile auto x = v.empty() ? 0 : v.back(); (void)x; } break;
      case 7: r.readUvarint(); break;
      case 8: readCbfCategory(r); break;
      case 9: uuidFromBytes(r.readBytes(16)); break;
      // Bits 0, 1 and 2 of program set strictness for text, integer and UUID: 5 gives Strict,
      // Lenient, Strict.
      case 10: r.readOptionalUtf8(program & 1 ? Presence::Strict : Presence::Lenient); break;
      case 11: r.readOptionalI64(program & 2 ? Presence::Strict : Presence::Lenient); break;
      case 12: r.readOptionalUuid(program & 4 ? Presence::Strict : Presence::Lenient); break;
      default: attachmentMimeFromCode(r.readU8()); break;
    }
  }
}

void readWire(WireReader& r, std::uint8_t program) {
  for (int step = 0; step < 64 && r.remaining() > 0; ++step) {
    switch ((program + step) % 8) {
      case 0: r.readU8(); break;
      case 1: r.readU16(); break;
      case 2: r.readU32(); break;
      case 3: r.readU64(); break;
      case 4: r.readUtf8(); break;
      case 5: r.readOptionalUtf8(); break;
      case 6: r.readUuid(); break;
      default: { auto v = r.readLengthPrefixedBytes(); volatile auto x = v.empty() ? 0 : v.back(); (void)x; } break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without a first byte there is no program, and size - 1 would wrap.
  if (size == 0) return 0;
  const std::uint8_t program = data[0];
  const obx::ByteView input(data + 1, size - 1);
  try {
    CbfReader r(input);
    readCbf(r, program);
  } catch (const CbfBinaryError&) {
  }
  // A separate try lets the wire pass start afresh on the same bytes even when the CBF pass threw.
  try {
    WireReader r(input);
    readWire(r, program);
  } catch (const WireBinaryError&) {
  }
  return 0;
}
