/*
 * Turns the bytes of a ZIP archive into a list of paths and contents, and decides whether those
 * files can be staged for installation. Unzipping checks the archive's size and entry count before
 * the library opens it, then the declared sizes, then the bytes really inflated, and throws at the
 * first breach. Staging takes such a list, parses its manifest, checks the entry page and the
 * signature, and reports a bad bundle as a result value. The staged files stay in memory and
 * travel inside that result.
 */
#include "core/microapps/micro_app_bundle.h"

#include <zip.h>

#include <algorithm>
#include <memory>

#include "core/microapps/micro_app_signature.h"
#include "core/util/bounded_json.h"
#include "core/util/encoding.h"

namespace obx::core::microapps {
namespace {


[[noreturn]] void refuse(const std::string& reason) { throw SdkManifestParseError("bundle", reason); }

// Little-endian: the bytes 50 4B 05 06 read as 0x06054b50. The caller must make sure that `at +
// width` lies within the bytes and that the width is at most 8.
std::uint64_t readLe(ByteView bytes, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(bytes[at + i]) << (8 * i);
  return v;
}

// The entry count of the end-of-central-directory record (ZIP64 when it says so), read before the
// ZIP library builds its table, so that a table of many entries is refused without building it.
std::optional<std::uint64_t> declaredEntryCount(ByteView archive) {
  // The record takes 22 bytes plus a trailing comment whose length field has 16 bits, so it starts
  // no further than 22 + 0xffff bytes from the end.
  constexpr std::size_t kEocd = 22;
  if (archive.size() < kEocd) return std::nullopt;
  const std::size_t lowest = archive.size() > kEocd + 0xffff ? archive.size() - kEocd - 0xffff : 0;
  // Searches backwards. The decrement sits in the condition, so the body first sees size - 22 and
  // last sees `lowest`; for an archive of exactly 22 bytes it runs once, with `at` 0.
  for (std::size_t at = archive.size() - kEocd + 1; at-- > lowest;) {
    if (readLe(archive, at, 4) != 0x06054b50) continue;
    // The record holds one count for this disk and one for the whole archive; taking the larger
    // keeps a small one from hiding the other.
    std::uint64_t count = std::max(readLe(archive, at + 8, 2), readLe(archive, at + 10, 2));
    // 0xffff says that the real count is in the ZIP64 record. Its 20-byte locator stands directly
    // before this record and holds the offset of the ZIP64 record at byte 8.
    if (count == 0xffff && at >= 20 && readLe(archive, at - 20, 4) == 0x07064b50) {
      const std::uint64_t zip64 = readLe(archive, at - 20 + 8, 8);
      // Written as a subtraction because `zip64 + 56` could wrap for a huge offset; the size test
      // before it keeps the subtraction itself from wrapping.
      if (archive.size() >= 56 && zip64 <= archive.size() - 56 && readLe(archive, static_cast<std::size_t>(zip64), 4) == 0x06064b50)
        count = std::max(readLe(archive, static_cast<std::size_t>(zip64) + 24, 8),
                         readLe(archive, static_cast<std::size_t>(zip64) + 32, 8));
    }
    return count;
  }
  return std::nullopt;
}

// Discarding closes the archive without writing anything back, which suits one that is only read.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The returned pointer is the address of `holder`, so it is good only as long as the caller's
// object; null means the text did not parse.
const Json* parseManifestJson(const Bytes& bytes, Json& holder) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // as a text decoder reads it
  auto parsed = util::parseBoundedJson(util::sanitizeUtf8(text));
  if (!parsed) return nullptr;
  holder = std::move(parsed.value);
  return &holder;
}

}  // namespace

void MicroAppFiles::set(std::string path, Bytes bytes) {
  for (auto& entry : entries_) {
    if (entry.first == path) {
      entry.second = std::move(bytes);
      return;
    }
  }
  entries_.emplace_back(std::move(path), std::move(bytes));
}

// The pointer is good at most until the next set(), which may move the list or replace the bytes.
const Bytes* MicroAppFiles::find(std::string_view path) const {
  for (const auto& entry : entries_)
    if (entry.first == path) return &entry.second;
  return nullptr;
}

// "\js\app.js" becomes "js/app.js", while "js/" is a folder entry and becomes empty.
std::string normalizeBundlePath(std::string_view name) {
  std::string path(name);
  std::replace(path.begin(), path.end(), '\\', '/');
  const auto first = path.find_first_not_of('/');
  if (first == std::string::npos) return {};
  path.erase(0, first);
  if (path.back() == '/') return {};
  return path;
}

MicroAppFiles unzipMicroAppBundle(ByteView archive, const BundleLimits& limits) {
  const auto mib = [](std::size_t n) { return std::to_string(n >> 20) + " MiB"; };
  if (archive.size() > limits.maxArchiveBytes) refuse("bundle larger than " + mib(limits.maxArchiveBytes));
  // Finding no record is not a refusal here; the library then decides whether the archive is
  // readable.
  if (auto count = declaredEntryCount(archive); count && *count > limits.maxEntries)
    refuse("bundle holds more than " + std::to_string(limits.maxEntries) + " entries");

  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the buffer with the caller and the library reads it in place, so `archive` must
  // outlive `zip`.
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  if (!source) refuse("not a readable ZIP archive");
  std::unique_ptr<zip_t, ZipCloser> zip(zip_open_from_source(source, ZIP_RDONLY, &error));
  zip_error_fini(&error);
  if (!zip) {
    // A successful open hands the source to the archive, a failed one leaves it with the caller,
    // so it is freed on this path alone.
    zip_source_free(source);
    refuse("not a readable ZIP archive");
  }
  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  if (count < 0) refuse("not a readable ZIP archive");
  // Checked again because this is the count the loop below runs to, and the search above may have
  // found none.
  if (static_cast<std::uint64_t>(count) > limits.maxEntries)
    refuse("bundle holds more than " + std::to_string(limits.maxEntries) + " entries");

  // Declared sizes first: nothing is inflated for an archive that announces too much.
  struct Item {
    zip_uint64_t index;
    std::string path;
    std::uint64_t size;
  };
  std::vector<Item> items;
  std::uint64_t declaredTotal = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) ||
        !(st.valid & ZIP_STAT_SIZE))
      refuse("not a readable ZIP archive");
    std::string path = normalizeBundlePath(st.name);
    // Folder entries are skipped before the size checks and add nothing to the total.
    if (path.empty()) continue;
    if (st.size > limits.maxEntryBytes) refuse("entry larger than " + mib(limits.maxEntryBytes));
    // With the default limits the sum stays at or below 64 + 16 = 80 MiB before it is refused, so
    // it cannot wrap.
    declaredTotal += st.size;
    if (declaredTotal > limits.maxTotalBytes) refuse("bundle expands beyond " + mib(limits.maxTotalBytes));
    items.push_back({static_cast<zip_uint64_t>(i), std::move(path), st.size});
  }

  MicroAppFiles files;
  std::uint64_t total = 0;
  Bytes chunk(64 * 1024);
  for (auto& item : items) {
    std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(zip.get(), item.index, 0));
    if (!file) refuse("not a readable ZIP archive");
    Bytes bytes;
    // The declared size is still only a claim, so at most 1 MiB is set aside up front and the rest
    // grows with real data.
    bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(item.size, 1u << 20)));
    while (true) {
      const zip_int64_t n = zip_fread(file.get(), chunk.data(), chunk.size());
      if (n < 0) refuse("not a readable ZIP archive");
      if (n == 0) break;
      // What the entry really holds is bounded by what it declared, which is within the limits.
      if (bytes.size() + static_cast<std::uint64_t>(n) > item.size) refuse("entry larger than it declares");
      total += static_cast<std::uint64_t>(n);
      if (total > limits.maxTotalBytes) refuse("bundle expands beyond " + mib(limits.maxTotalBytes));
      bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
    }
    // Two entries of the same path both count towards the total, although the later one replaces
    // the earlier one's bytes.
    files.set(std::move(item.path), std::move(bytes));
  }
  return files;
}

Json StagingResult::toJson() const {
  if (!ok) {
    Json out = {{"ok", false}, {"code", code}};
    if (field) out["field"] = *field;
    if (reason) out["reason"] = *reason;
    return out;
  }
  // Reads `pending` without testing it, so a result may be marked ok only when `pending` is set.
  Json out = {{"ok", true}, {"manifest", pending->manifest.toJson()}, {"warnUnsigned", warnUnsigned}};
  if (pending->displayName) out["displayName"] = *pending->displayName;
  return out;
}

// The order of the checks decides the code: a bundle with several faults reports only the first.
StagingResult stageMicroAppFiles(MicroAppFiles files, const std::function<bool(const std::string&)>& isInstalled,
                                 std::optional<Json> signPubJwk, std::optional<std::string> displayName) {
  MicroAppManifest manifest;
  try {
    const Bytes* bytes = files.find("manifest.json");
    if (!bytes) throw SdkManifestParseError("manifest", "manifest.json missing from bundle");
    Json holder;
    const Json* json = parseManifestJson(*bytes, holder);
    if (!json) throw SdkManifestParseError("manifest", "manifest.json is not valid JSON");
    manifest = parseMicroAppManifest(*json);
  } catch (const SdkManifestParseError& e) {
    return StagingResult::manifestError(e);
  }
  // Normalised like the archive's names, so an entry path written with a leading slash or with
  // backslashes still finds its file.
  const Bytes* entry = files.find(normalizeBundlePath(manifest.entry.path));
  if (!entry) return StagingResult::refused(kEntryMissing);
  if (!checkSubresourceIntegrity(*entry, manifest.entry.integrity)) return StagingResult::refused(kIntegrityMismatch);
  bool warnUnsigned = false;
  if (manifest.signature) {
    // A missing key, a publisher that is not a did:key, one with nothing after the 8 characters of
    // "did:key:", and a signature that does not verify share one code.
    if (!signPubJwk || manifest.publisher.rfind("did:key:", 0) != 0 || manifest.publisher.size() <= 8 ||
        !verifyMicroAppBundleSignature(manifestSigningBytes(manifest), *manifest.signature, *signPubJwk,
                                       manifest.publisher))
      return StagingResult::refused(kSignatureInvalid);
  } else {
    // An unsigned bundle is not refused; the flag goes out with the result so that the user can be
    // warned.
    warnUnsigned = true;
  }
  // An empty function skips this check. It comes last, so a broken bundle reports its own fault
  // even when its id is installed.
  if (isInstalled && isInstalled(manifest.id)) return StagingResult::refused(kAlreadyInstalled);
  StagingResult result;
  result.ok = true;
  result.warnUnsigned = warnUnsigned;
  // `entry` points into `files`, so the checks that read it have to be finished before this move.
  result.pending = StagedMicroAppInstall{std::move(manifest), std::move(files), std::move(signPubJwk), std::move(displayName)};
  return result;
}

}  // namespace obx::core::microapps
