// A micro-app bundle (".obxapp", a ZIP archive) read into its files, and the checks that stage it for
// the user's consent.
//
// Reading is bounded before anything is inflated: an archive over 32 MiB, with more than 2,000
// entries, an entry declaring more than 16 MiB or all entries more than 64 MiB is refused; the real
// sizes are counted again while inflating (a size that lies stops the read at the limit). Every
// refusal, like an archive that does not read, is an `SdkManifestParseError` of field "bundle".
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/microapps/micro_app_manifest.h"
#include "core/util/bytes.h"

namespace obx::core::microapps {

struct BundleLimits {
  std::size_t maxArchiveBytes = 32u << 20;
  std::size_t maxEntries = 2000;
  std::size_t maxEntryBytes = 16u << 20;
  std::size_t maxTotalBytes = 64u << 20;
};

// The files of a bundle by relative path, in the order of the archive; a later entry of the same path
// replaces the earlier one's bytes in its place.
class MicroAppFiles {
 public:
  void set(std::string path, Bytes bytes);
  const Bytes* find(std::string_view path) const;
  const std::vector<std::pair<std::string, Bytes>>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<std::pair<std::string, Bytes>> entries_;
};

// Backslashes become slashes, then leading slashes go. Empty for a folder entry or a name left empty.
std::string normalizeBundlePath(std::string_view name);

MicroAppFiles unzipMicroAppBundle(ByteView archive, const BundleLimits& limits = {});

struct StagedMicroAppInstall {
  MicroAppManifest manifest;
  MicroAppFiles files;
  std::optional<nlohmann::json> signPubJwk;
  std::optional<std::string> displayName;
};

// The codes of a refused staging.
inline constexpr const char* kManifestParse = "manifest_parse";
inline constexpr const char* kEntryMissing = "entry_missing";
inline constexpr const char* kIntegrityMismatch = "integrity_mismatch";
inline constexpr const char* kSignatureInvalid = "signature_invalid";
inline constexpr const char* kAlreadyInstalled = "already_installed";

struct StagingResult {
  bool ok = false;
  std::optional<StagedMicroAppInstall> pending;
  bool warnUnsigned = false;
  std::string code;
  std::optional<std::string> field;
  std::optional<std::string> reason;

  static StagingResult refused(std::string code) { return StagingResult{false, std::nullopt, false, std::move(code), {}, {}}; }
  static StagingResult manifestError(const SdkManifestParseError& e) {
    return StagingResult{false, std::nullopt, false, kManifestParse, e.field(), e.reason()};
  }
  // {ok, manifest, displayName?, warnUnsigned} or {ok: false, code, field?, reason?}; never the files.
  nlohmann::json toJson() const;
};

// Checks a bundle's files in order: manifest, entry page, its integrity, the publisher signature (a
// signed bundle needs the key that came with it), then whether the id is installed already. Never
// throws for a bad bundle.
StagingResult stageMicroAppFiles(MicroAppFiles files, const std::function<bool(const std::string&)>& isInstalled,
                                 std::optional<nlohmann::json> signPubJwk, std::optional<std::string> displayName);

}  // namespace obx::core::microapps
