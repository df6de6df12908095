// Feeds arbitrary bytes to the backup container reader: header and table, section hashes and the
// full decode. Failures must be CbfBoxError or CbfBinaryError carrying a code.
#include <cstddef>
#include <cstdint>

#include "core/codec/backup_container.h"
#include "core/codec/backup_signature.h"
#include "core/codec/cbf_box.h"

using namespace obx::core::codec;

namespace {

template <typename Fn>
void expectCodedFormatError(Fn&& fn) {
  try {
    fn();
  } catch (const CbfBoxError& e) {
    if (e.code().empty()) __builtin_trap();
  } catch (const CbfBinaryError& e) {
    if (e.code().empty()) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const obx::ByteView input(data, size);
  expectCodedFormatError([&] {
    const BackupContainerHeader header = readBackupContainerHeader(input);
    (void)hashBackupSections(input, header);
  });
  expectCodedFormatError([&] { (void)decodeBackupContainer(input); });
  return 0;
}
