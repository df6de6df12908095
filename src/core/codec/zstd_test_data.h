// Test inputs for the Zstandard codec tests: generated text, JSON-like vault dumps, random and
// repetitive bytes, plus libzstd and zstd-tool helpers used as the reference implementation.
#pragma once

#include <zdict.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/codec/zstd_reader.h"

namespace obx::core::codec::testdata {

inline ZstdBytes fromString(const std::string& s) { return ZstdBytes(s.begin(), s.end()); }

// Word-like text that repeats a small vocabulary, the same for a given seed. The final resize cuts
// to the exact size, possibly in the middle of a word. The modulus 18 must match the number of
// words.
inline ZstdBytes text(std::size_t size, unsigned seed = 1) {
  static const char* words[] = {"the", "vault", "keeps", "records", "sealed", "with", "a", "key", "and",
                                "every", "device", "syncs", "its", "share", "of", "notes", "contacts", "inbox"};
  std::mt19937 rng(seed);
  std::string out;
  while (out.size() < size) {
    out += words[rng() % 18];
    out += (rng() % 11 == 0) ? ".\n" : " ";
  }
  out.resize(size);
  return fromString(out);
}

// Records with identical keys but varying values, so long matches alternate with short literal
// stretches. The text is cut at exactly size bytes and the array is never closed, so it is not
// valid JSON as a whole.
inline ZstdBytes jsonDump(std::size_t size, unsigned seed = 2) {
  static const char* kinds[] = {"login", "note", "card", "identity", "file", "contact"};
  std::mt19937 rng(seed);
  std::string out = "[";
  for (int id = 1; out.size() < size; ++id) {
    out += "{\"id\":" + std::to_string(id) + ",\"kind\":\"" + kinds[rng() % 6] + "\",\"title\":\"Item " +
           std::to_string(rng() % 5000) + "\",\"updatedAt\":" + std::to_string(1700000000 + rng() % 9000000) +
           ",\"favourite\":" + (rng() % 3 == 0 ? "true" : "false") + ",\"tags\":[\"t" + std::to_string(rng() % 40) +
           "\"],\"secret\":\"";
    for (int i = 0; i < 12; ++i) out.push_back("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"[rng() % 62]);
    out += "\"},\n";
  }
  out.resize(size);
  return fromString(out);
}

// Keeps the low 8 bits of each draw, which leaves a compressor almost nothing to shorten.
inline ZstdBytes randomBytes(std::size_t size, unsigned seed = 3) {
  std::mt19937 rng(seed);
  ZstdBytes out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Mixes three kinds of runs, each 1 to 300 bytes long: one repeated byte, a repeated copy of
// earlier output, and a fixed 9-byte pattern. The last run is cut to fit.
inline ZstdBytes repetitive(std::size_t size, unsigned seed = 4) {
  std::mt19937 rng(seed);
  ZstdBytes out;
  while (out.size() < size) {
    const std::size_t run = 1 + rng() % 300;
    const auto kind = rng() % 3;
    if (kind == 0) {
      out.insert(out.end(), run, static_cast<std::uint8_t>(rng()));
    } else if (kind == 1 && out.size() > 16) {
      // Repeats 8 bytes from anywhere in the output so far, giving matches at near and far
      // distances. The start is at most size - 9, so the highest index read is size - 2 and lies
      // within data already written.
      const std::size_t from = rng() % (out.size() - 8);
      for (std::size_t i = 0; i < run; ++i) out.push_back(out[from + i % 8]);
    } else {
      for (std::size_t i = 0; i < run; ++i) out.push_back(static_cast<std::uint8_t>("abcabcabd"[i % 9]));
    }
  }
  out.resize(size);
  return out;
}

inline ZstdBytes concat(std::initializer_list<ZstdBytes> parts) {
  ZstdBytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The dictionary is borrowed, not copied, and must outlive the call that uses these settings; null
// means none.
struct OracleParams {
  int level = 3;
  bool checksum = false;
  const ZstdBytes* dictionary = nullptr;
  bool dictId = true;
  bool contentSize = true;
};

inline ZstdBytes oracleCompress(const ZstdBytes& src, const OracleParams& p) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, p.level);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, p.checksum ? 1 : 0);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_dictIDFlag, p.dictId ? 1 : 0);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, p.contentSize ? 1 : 0);
  if (p.dictionary) ZSTD_CCtx_loadDictionary(cctx, p.dictionary->data(), p.dictionary->size());
  // ZSTD_compressBound gives the worst-case size, so incompressible input still fits in a single
  // call.
  ZstdBytes out(ZSTD_compressBound(src.size()));
  const std::size_t n = ZSTD_compress2(cctx, out.data(), out.size(), src.data(), src.size());
  // Freed before the error check so that the throw cannot leak the context.
  ZSTD_freeCCtx(cctx);
  if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

// Decodes with libzstd; throws on error.
inline ZstdBytes oracleDecompress(const ZstdBytes& frame, const ZstdBytes* dictionary = nullptr,
                                  std::size_t capacity = 64u << 20) {
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  if (dictionary) ZSTD_DCtx_loadDictionary(dctx, dictionary->data(), dictionary->size());
  const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  // A declared content size shrinks the output buffer from the 64 MiB default. When the size is
  // unknown or not below capacity, capacity stays the limit and a larger result ends in an error.
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR && declared < capacity) {
    capacity = static_cast<std::size_t>(declared);
  }
  ZstdBytes out(capacity);
  const std::size_t n = ZSTD_decompressDCtx(dctx, out.data(), out.size(), frame.data(), frame.size());
  ZSTD_freeDCtx(dctx);
  if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

// A dictionary trained by libzstd on generated JSON-like records.
inline ZstdBytes trainedDictionary(std::size_t capacity = 4096) {
  std::vector<ZstdBytes> samples;
  // Seeds 100 to 399 make every sample different, and also distinct from jsonDump's default seed
  // of 2.
  for (unsigned i = 0; i < 300; ++i) samples.push_back(jsonDump(300, 100 + i));
  ZstdBytes joined;
  std::vector<std::size_t> sizes;
  for (const auto& s : samples) {
    // The trainer expects all samples back to back in one buffer, with their sizes in the same
    // order.
    joined.insert(joined.end(), s.begin(), s.end());
    sizes.push_back(s.size());
  }
  ZstdBytes dict(capacity);
  const std::size_t n =
      ZDICT_trainFromBuffer(dict.data(), dict.size(), joined.data(), sizes.data(), static_cast<unsigned>(sizes.size()));
  if (ZDICT_isError(n)) throw std::runtime_error(ZDICT_getErrorName(n));
  // Training may fill less than the requested capacity, so only the bytes it reports are kept.
  dict.resize(n);
  return dict;
}

// A scratch directory for zstd-tool runs, removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "obx-zstd-XXXXXX").string();
    // mkdtemp creates the directory and overwrites the X characters in place, so it needs the
    // string's own writable buffer. If it fails, the constructor throws and the destructor does
    // not run, leaving nothing to remove.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, since an exception
    // leaving a destructor would end the program.
    std::filesystem::remove_all(path_, ec);
  }
  // Only joins the paths; no file is created.
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Replaces any existing content. The stream closes on return, so a tool started afterwards sees
// the data.
inline void writeFile(const std::filesystem::path& path, const ZstdBytes& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// The whole file (empty when it cannot be read), in one read: byte by byte through a stream iterator
// it cost seconds per megabyte in the sanitizer build.
inline ZstdBytes readFile(const std::filesystem::path& path) {
  // Opening at the end makes tellg() return the file size, which is why the read must first seek
  // back to 0.
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) return {};
  ZstdBytes out(static_cast<std::size_t>(f.tellg()));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  // Drops the unread tail if fewer bytes arrived than the size promised.
  out.resize(static_cast<std::size_t>(f.gcount()));
  return out;
}

// Runs the zstd tool (arguments are fixed by the tests, paths come from TempDir); returns its exit code.
inline int runZstdTool(const std::string& args) { return std::system(("zstd -q -f " + args + " 2>/dev/null").c_str()); }

}  // namespace obx::core::codec::testdata
