/*
 * Builds real archives with the zip tool and with Python, reads them back through
 * unzipMicroAppBundle and hands the resulting files to stageMicroAppFiles. The helpers at the top
 * produce a manifest whose integrity matches a given page, an archive written by a Python snippet,
 * and the error an archive is refused with. Accepted archives are followed through to staging,
 * while refused ones are compared by field, code or reason text. The tests share no state except
 * the process's peak memory, and each one that writes files does so in its own ScratchDir. Running
 * them needs zip and python3 on the path.
 */
#include "core/microapps/micro_app_bundle.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "core/microapps/micro_app_signature.h"
#include "core/microapps/micro_app_test_support.h"

namespace obx::core::microapps {
namespace {

using namespace testing;

Bytes asBytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string manifestFor(const std::string& page, const std::function<void(Json&)>& change = {}) {
  Json m = validManifest(subresourceIntegrity(asBytesOf(page)));
  if (change) change(m);
  return m.dump();
}

// Runs a Python program that writes "out.zip" with the zipfile module in `dir`; answers its bytes.
Bytes pythonZip(const ScratchDir& dir, const std::string& body) {
  // Warnings are silenced because zipfile warns about duplicate names, which one test writes on
  // purpose. A bare ZipInfo defaults to stored, so deflated() sets the method on the entry itself.
  writeFile(dir / "make.py", "import zipfile, sys, warnings\nwarnings.simplefilter('ignore')\n"
                             "zf = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
                             "def deflated(name):\n"
                             "  z = zipfile.ZipInfo(name)\n"
                             "  z.compress_type = zipfile.ZIP_DEFLATED\n"
                             "  return z\n" +
                                 body + "\nzf.close()\n");
  run("python3 " + (dir / "make.py") + " " + (dir / "out.zip"));
  return readFile(dir / "out.zip");
}

// Hex keeps quotes, backslashes and newlines of the content from needing any escaping inside the
// Python source.
std::string pyBytes(const std::string& s) {
  std::string out = "bytes.fromhex('";
  out += util::hexEncode(asBytesOf(s));
  return out + "')";
}

// Returns the error so that callers can compare its parts. If nothing is thrown, the failure is
// recorded and an empty error returned, so the test goes on instead of ending at that point.
SdkManifestParseError unzipError(ByteView archive, const BundleLimits& limits = {}) {
  try {
    unzipMicroAppBundle(archive, limits);
  } catch (const SdkManifestParseError& e) {
    return e;
  }
  ADD_FAILURE() << "the archive was read";
  return SdkManifestParseError("", "");
}

TEST(MicroAppBundle, ZipToolStoredAndDeflatedEntries) {
  ScratchDir dir;
  // The run of 5000 equal characters makes the page shrink under -9, so the second pass really has
  // deflated data to read, while -0 stores every entry.
  const std::string page = std::string(kEntryHtml) + std::string(5000, 'x');
  writeFile(dir / "src/index.html", page);
  writeFile(dir / "src/js/app.js", "export const x = 1;\n");
  writeFile(dir / "src/manifest.json", manifestFor(page));
  for (const char* level : {"-0", "-9"}) {
    const std::string zipFile = dir / (std::string("b") + level + ".zip");
    // Changing into src first makes the entry names relative to it, which puts manifest.json at
    // the root of the archive.
    run("cd " + (dir / "src") + " && zip -q -r " + level + " " + zipFile + " manifest.json index.html js");
    const auto files = unzipMicroAppBundle(readFile(zipFile));
    ASSERT_EQ(files.size(), 3u) << level;  // the folder entry "js/" is skipped
    EXPECT_EQ(text(*files.find("index.html")), page);
    EXPECT_EQ(text(*files.find("js/app.js")), "export const x = 1;\n");
    const auto staged = stageMicroAppFiles(files, {}, std::nullopt, std::nullopt);
    EXPECT_TRUE(staged.ok) << staged.code;
    EXPECT_TRUE(staged.warnUnsigned);
  }
}

TEST(MicroAppBundle, Zip64NamesNormalisedAndTheLaterDuplicateWins) {
  ScratchDir dir;
  const std::string page = kEntryHtml;
  // Five entries go in and three files come out. The leading slash and backslash are dropped,
  // inner backslashes become slashes, both spellings of js/lib/app.js meet under one path, and
  // "//" leaves no name at all. force_zip64 makes zipfile add the Zip64 size fields even though
  // the page is tiny.
  const Bytes archive = pythonZip(
      dir, "zf.writestr(zipfile.ZipInfo('/manifest.json'), " + pyBytes(manifestFor(page)) + ")\n" +
               "with zf.open(deflated('\\\\index.html'), 'w', force_zip64=True) as f: f.write(" + pyBytes(page) +
               ")\n" + "zf.writestr('js\\\\lib\\\\app.js', b'first')\n" + "zf.writestr('js/lib/app.js', b'second')\n" +
               "zf.writestr('//', b'')\n");
  const auto files = unzipMicroAppBundle(archive);
  std::vector<std::string> paths;
  for (const auto& [path, bytes] : files.entries()) paths.push_back(path);
  // This is the order of the archive, not the alphabet, in which index.html would come first.
  EXPECT_EQ(paths, (std::vector<std::string>{"manifest.json", "index.html", "js/lib/app.js"}));
  EXPECT_EQ(text(*files.find("js/lib/app.js")), "second");
  const auto staged = stageMicroAppFiles(files, {}, std::nullopt, std::nullopt);
  EXPECT_TRUE(staged.ok) << staged.code;
}

TEST(MicroAppBundle, StagingRefusals) {
  const std::string page = kEntryHtml;
  const auto filesWith = [&](const std::string& manifestPath, const std::string& manifest, bool withPage = true) {
    MicroAppFiles files;
    files.set(manifestPath, asBytesOf(manifest));
    if (withPage) files.set("index.html", asBytesOf(page));
    return files;
  };
  struct Case {
    const char* name;
    MicroAppFiles files;
    const char* code;
    // An unset reason is compared too, so those cases also require the result to carry none.
    std::optional<std::string> reason;
  };
  std::vector<Case> cases;
  cases.push_back({"manifest in a sub-folder", filesWith("app/manifest.json", manifestFor(page)), kManifestParse,
                   "manifest.json missing from bundle"});
  cases.push_back({"not JSON", filesWith("manifest.json", "{"), kManifestParse, "manifest.json is not valid JSON"});
  cases.push_back({"bad member", filesWith("manifest.json", manifestFor(page, [](Json& m) { m["id"] = "A"; })),
                   kManifestParse, "micro-app id must match [a-z0-9-]+ slug pattern"});
  cases.push_back({"no entry page", filesWith("manifest.json", manifestFor(page), false), kEntryMissing, {}});
  // The manifest is made for a page of the same length that ends in "!", while the files hold the
  // original, so only the hash can tell them apart.
  cases.push_back({"page changed by one byte",
                   filesWith("manifest.json", manifestFor(page.substr(0, page.size() - 1) + "!")), kIntegrityMismatch,
                   {}});
  cases.push_back({"signed, from a file",
                   filesWith("manifest.json", manifestFor(page, [](Json& m) { m["signature"] = "c2ln"; })),
                   kSignatureInvalid, {}});
  cases.push_back({"installed", filesWith("manifest.json", manifestFor(page)), kAlreadyInstalled, {}});
  for (auto& c : cases) {
    // The callback answers true for one case alone. The others thus reach their own refusal
    // without being taken for an installed app.
    const auto result = stageMicroAppFiles(
        std::move(c.files), [&](const std::string& id) { return std::string(c.name) == "installed" && id == "demo-app"; },
        std::nullopt, std::nullopt);
    EXPECT_FALSE(result.ok) << c.name;
    EXPECT_EQ(result.code, c.code) << c.name;
    EXPECT_EQ(result.reason, c.reason) << c.name;
    EXPECT_EQ(result.toJson().value("code", ""), c.code);
  }
  // A file outside the app's folder does not stop the staging; installing it does.
  MicroAppFiles files = filesWith("manifest.json", manifestFor(page));
  files.set("../x.js", asBytesOf("x"));
  EXPECT_TRUE(stageMicroAppFiles(std::move(files), {}, std::nullopt, std::nullopt).ok);
}

TEST(MicroAppBundle, UnreadableArchivesAreManifestErrors) {
  // The bytes open with the signature of a zip local header but have no end record. The space
  // after \x04 matters, since a hex escape takes in every hex digit that follows it.
  const Bytes garbage = asBytesOf("PK\x03\x04 this is not a zip archive");
  const auto e = unzipError(garbage);
  EXPECT_EQ(e.field(), "bundle");
  EXPECT_EQ(e.code(), "manifest_parse");
  // No bytes at all read as an archive without files, which staging refuses for its missing manifest.
  const auto staged = stageMicroAppFiles(unzipMicroAppBundle(Bytes{}), {}, std::nullopt, std::nullopt);
  EXPECT_EQ(staged.reason, "manifest.json missing from bundle");
}

// Linux gives ru_maxrss in kilobytes. It is the peak since the process started and never falls, so
// tests that ran earlier in the same process count towards it. RUSAGE_SELF leaves out running
// children such as the Python script.
long maxResidentKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Zip bombs, written by a small Python program without inflating anything: a deflate stream of 1 GiB
// of zeros (one flushed block of 1 MiB repeated) declared honestly, the same stream declaring 100
// bytes, and 100,000 empty entries. The first is refused by its declared size, the second is stopped
// while inflating, the third before the table is built.
constexpr const char* kBombs = R"(import struct, sys, zlib
out = sys.argv[1]
def archive(entries):
    body, central, offset = [], [], 0
    for name, data, crc, size, method in entries:
        local = struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, method, 0, 0, crc, len(data), size, len(name), 0) + name
        central.append(struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, method, 0, 0, crc, len(data), size,
                                   len(name), 0, 0, 0, 0, 0, offset) + name)
        body += [local, data]
        offset += len(local) + len(data)
    central = b''.join(central)
    end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(entries) % 65536, len(entries) % 65536, len(central),
                      offset, 0)
    return b''.join(body) + central + end
c = zlib.compressobj(9, zlib.DEFLATED, -15)
block = c.compress(bytes(1 << 20)) + c.flush(zlib.Z_FULL_FLUSH)
stream = block * 1024 + c.flush(zlib.Z_FINISH)
crc = 0  # never reached: both archives are refused before the end of the stream
open(out + '/honest.zip', 'wb').write(archive([(b'zeros.bin', stream, crc, 1 << 30, 8)]))
open(out + '/lying.zip', 'wb').write(archive([(b'zeros.bin', stream, crc, 100, 8)]))
open(out + '/many.zip', 'wb').write(archive([(b'f%d' % i, b'', 0, 0, 0) for i in range(100000)]))
)";

TEST(MicroAppBundle, ZipBombsAreRefusedWithMemoryBounded) {
  ScratchDir dir;
  // Z_FULL_FLUSH ends the block on a byte boundary and forgets the earlier data, which is why the
  // script can repeat one compressed block 1024 times: 1024 times 1 MiB is the declared 1 << 30.
  writeFile(dir / "bombs.py", kBombs);
  run("python3 " + (dir / "bombs.py") + " " + dir.path.string());
  const Bytes honest = readFile(dir / "honest.zip");
  // Zeros deflate about a thousandfold, so the gigabyte takes roughly 1 MiB here. The check stops
  // the test if the archive itself came out large.
  ASSERT_LT(honest.size(), 8u << 20);
  EXPECT_EQ(unzipError(honest).reason(), "entry larger than 16 MiB");
  EXPECT_EQ(unzipError(readFile(dir / "lying.zip")).reason(), "entry larger than it declares");
  // The end record has 16 bits for the count, so 100,000 entries appear there as 34464, which is
  // over 2000 as well.
  EXPECT_EQ(unzipError(readFile(dir / "many.zip")).reason(), "bundle holds more than 2000 entries");
  // Nothing above was inflated whole: the process stays far below the gigabyte it would have taken.
  EXPECT_LT(maxResidentKb(), 400 * 1024);
}

TEST(MicroAppBundle, LimitsOnArchiveEntriesAndTotal) {
  ScratchDir dir;
  const Bytes archive = pythonZip(dir, "for i in range(3): zf.writestr('f%d' % i, bytes(1000))\n");
  // The limits are archive bytes, entries, bytes per entry and bytes in total. Three entries of
  // 1000 bytes meet the last three exactly, so reaching a limit is allowed.
  EXPECT_NO_THROW(unzipMicroAppBundle(archive, BundleLimits{1 << 20, 3, 1000, 3000}));
  // The message gives whole MiB rounded down, so a limit of 100 bytes reads as 0.
  EXPECT_EQ(unzipError(archive, BundleLimits{100, 3, 1000, 3000}).reason(), "bundle larger than 0 MiB");
  EXPECT_NE(unzipError(archive, BundleLimits{1 << 20, 2, 1000, 3000}).reason().find("more than 2 entries"),
            std::string::npos);
  EXPECT_NE(unzipError(archive, BundleLimits{1 << 20, 3, 999, 3000}).reason().find("entry larger"), std::string::npos);
  // Two entries make 2000 bytes, and the third would bring the total to 3000, one over the limit.
  EXPECT_NE(unzipError(archive, BundleLimits{1 << 20, 3, 1000, 2999}).reason().find("expands beyond"),
            std::string::npos);
}

}  // namespace
}  // namespace obx::core::microapps
