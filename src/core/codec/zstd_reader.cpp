/*
 * Decompresses a run of Zstandard frames into one contiguous buffer, passing over skippable
 * frames. The dictionary is loaded once, and a single FrameDecoder then parses each frame's
 * header, makes room for output and decodes its blocks. In a compressed block the literals are
 * decoded first, then all sequences are unpacked into seqs_, and only then are literal runs and
 * matches written out. Entropy tables and repeat offsets stay in entropy_ from block to block, so
 * blocks must be decoded in stream order. Matches read back from output already written in the
 * frame or from the dictionary content.
 */
#include "core/codec/zstd_reader.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <limits>

#include "core/codec/xxhash64.h"
#include "core/codec/zstd_tables.h"

namespace obx::core::codec {
namespace {

using namespace zstd;

constexpr std::size_t kSlack = 32;  // room for copies that run a little past their end

// A sequence decoding cell: the FSE cell joined with the code's baseline and extra bits.
struct SeqCell {
  // The decoded value is base plus extraBits fresh bits; the next state is nextBase plus nbBits
  // fresh bits.
  std::uint32_t base;
  std::uint16_t nextBase;
  std::uint8_t nbBits;
  std::uint8_t extraBits;
};

struct SeqTable {
  int tableLog = -1;  // -1: none
  std::vector<SeqCell> cells;
};

enum class Field { LiteralLength, Offset, MatchLength };

// Checks each symbol before it indexes a code table, so the sequence loop can use the cells
// without range checks. An offset code stands for 2^code plus that many extra bits: code 5 covers
// 32 to 63.
void toSeqTable(const FseTable& fse, Field field, SeqTable& out) {
  out.tableLog = fse.tableLog;
  out.cells.resize(fse.cells.size());
  for (std::size_t i = 0; i < fse.cells.size(); ++i) {
    const FseCell& c = fse.cells[i];
    SeqCell& s = out.cells[i];
    s.nextBase = c.baseline;
    s.nbBits = c.nbBits;
    switch (field) {
      case Field::LiteralLength:
        if (c.symbol > kMaxLiteralLengthSymbol) corrupt("Invalid literals length code");
        s.base = kLiteralLengthCodes[c.symbol].baseline;
        s.extraBits = kLiteralLengthCodes[c.symbol].bits;
        break;
      case Field::MatchLength:
        if (c.symbol > kMaxMatchLengthSymbol) corrupt("Invalid match length code");
        s.base = kMatchLengthCodes[c.symbol].baseline;
        s.extraBits = kMatchLengthCodes[c.symbol].bits;
        break;
      case Field::Offset:
        if (c.symbol > kMaxOffsetSymbol) corrupt("FSE invalid symbol");
        s.base = 1u << c.symbol;
        s.extraBits = c.symbol;
        break;
    }
  }
}

// The tables are built on first use and shared afterwards; the language makes that initialisation
// thread-safe. The enumerator's value is the array index, so the order of Field and the order of t
// must change together.
const SeqTable& predefinedTable(Field field) {
  static const std::array<SeqTable, 3> tables = [] {
    std::array<SeqTable, 3> t;
    FseTable fse;
    buildFseTable(predefinedLiteralLengths(), fse);
    toSeqTable(fse, Field::LiteralLength, t[0]);
    buildFseTable(predefinedOffsets(), fse);
    toSeqTable(fse, Field::Offset, t[1]);
    buildFseTable(predefinedMatchLengths(), fse);
    toSeqTable(fse, Field::MatchLength, t[2]);
    return t;
  }();
  return tables[static_cast<int>(field)];
}

// Entropy state carried from block to block (and from a formatted dictionary into every frame).
struct Entropy {
  HuffTable huffman;
  bool hasHuffman = false;
  SeqTable ll, of, ml;
  // These starting values hold for frames without a formatted dictionary, which brings its own
  // three.
  std::uint32_t rep[3] = {1, 4, 8};
};

// The content pointer borrows the caller's bytes, which must outlive every decoder that uses this
// object.
struct Dictionary {
  const std::uint8_t* content = nullptr;
  std::size_t contentSize = 0;
  std::uint32_t id = 0;  // 0: not known
  bool formatted = false;
  Entropy entropy;
};

// Goes from the coded distribution to an FSE table and then to sequence cells. Returns the bytes
// consumed, which the caller adds to its position to find the next section.
std::size_t readSeqTableDescription(const std::uint8_t* p, std::size_t size, Field field, SeqTable& out) {
  int maxSymbol = field == Field::LiteralLength ? kMaxLiteralLengthSymbol
                  : field == Field::Offset      ? kMaxOffsetSymbol
                                                : kMaxMatchLengthSymbol;
  int maxLog = field == Field::LiteralLength ? kMaxLiteralLengthLog
               : field == Field::Offset      ? kMaxOffsetLog
                                             : kMaxMatchLengthLog;
  FseDistribution dist;
  std::size_t used = readNCount(p, size, maxSymbol, maxLog, dist);
  FseTable fse;
  buildFseTable(dist, fse);
  toSeqTable(fse, field, out);
  return used;
}

// Input that begins with the dictionary magic is parsed as ID, Huffman tree, three sequence
// tables, three repeat offsets and content. Anything else, including input shorter than 4 bytes,
// is taken whole as raw content, with the caller's ID or 0.
Dictionary loadDictionary(const ZstdDictionary& given) {
  Dictionary dict;
  const std::uint8_t* p = given.bytes.data();
  const std::size_t size = given.bytes.size();
  if (size >= 4 && load32(p) == kDictMagic) {
    if (size <= 8) corrupt("Dictionary too small");
    dict.formatted = true;
    dict.id = load32(p + 4);
    if (dict.id == 0) corrupt("Dictionary ID must be non-zero");
    if (given.id && *given.id != dict.id) unsupported("Provided dictionary ID does not match dictionary content");
    std::size_t pos = 8;
    try {
      pos += readHuffmanTree(p + pos, size - pos, dict.entropy.huffman);
    } catch (const TruncatedTable&) {
      corrupt("Dictionary Huffman table truncated");
    }
    dict.entropy.hasHuffman = true;
    auto table = [&](Field field, SeqTable& out) {
      if (pos >= size) corrupt("Dictionary entropy section truncated");
      try {
        pos += readSeqTableDescription(p + pos, size - pos, field, out);
      } catch (const TruncatedTable& e) {
        // Only a cut in the distribution itself gets the dictionary message; other truncations
        // pass on unchanged.
        if (e.part() == TruncatedTable::Part::NCount) corrupt("Dictionary entropy section truncated");
        throw;
      }
    };
    // Offsets come first here, whereas a block stores literal lengths first. Each call moves pos
    // to the start of the next table, so the three calls cannot be reordered.
    table(Field::Offset, dict.entropy.of);
    table(Field::MatchLength, dict.entropy.ml);
    table(Field::LiteralLength, dict.entropy.ll);
    if (size - pos < 12) corrupt("Dictionary entropy section truncated");
    for (int i = 0; i < 3; ++i) dict.entropy.rep[i] = load32(p + pos + 4 * i);
    pos += 12;
    dict.content = p + pos;
    dict.contentSize = size - pos;
    // The check has to wait until the content size is known: with 100 bytes of content a repeat
    // offset of 100 is accepted, while 101 would reach before its start.
    for (std::uint32_t r : dict.entropy.rep) {
      if (r == 0 || r > dict.contentSize) corrupt("Invalid dictionary repeat offset");
    }
  } else {
    dict.content = p;
    dict.contentSize = size;
    dict.id = given.id.value_or(0);
  }
  return dict;
}

// Copies exactly n bytes from src to dst in 8-byte steps; may write up to 7 bytes past dst + n (never
// reads past src + n + 7). Only for non-overlapping ranges at least 8 bytes apart.
inline void wildCopy8(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  // For n = 9 the loop runs twice and writes 16 bytes, 7 of them past the end.
  std::uint8_t* end = dst + n;
  do {
    std::memcpy(dst, src, 8);
    dst += 8;
    src += 8;
  } while (dst < end);
}

// One object serves all frames of an input. Per-frame state is set anew in decodeFrame, while
// literals_ and seqs_ keep their memory for reuse. The options and the dictionary are only
// referenced and must outlive the decoder.
class FrameDecoder {
 public:
  FrameDecoder(const ZstdDecompressOptions& options, const Dictionary* dict, std::uint64_t cap)
      : options_(options), dict_(dict), cap_(cap) {}

  // Decodes one frame starting at data[pos] (after its magic); returns the input position after it.
  std::size_t decodeFrame(const std::uint8_t* data, std::size_t size, std::size_t pos, ZstdBytes& out,
                          std::size_t& outPos);

 private:
  void ensureCapacity(ZstdBytes& out, std::size_t needed);
  [[noreturn]] void overrun() const;
  void decodeCompressedBlock(const std::uint8_t* p, std::size_t size, ZstdBlockTrace& trace);
  std::size_t decodeLiterals(const std::uint8_t* p, std::size_t size, ZstdBlockTrace& trace);
  void decodeHuffmanStream(const std::uint8_t* p, std::size_t size, std::uint8_t* dst, std::size_t count);
  void decodeSequences(const std::uint8_t* p, std::size_t size, ZstdBlockTrace& trace);
  std::size_t readSeqMode(int mode, const std::uint8_t* p, std::size_t size, Field field, SeqTable& table);
  void copyMatch(std::size_t offset, std::size_t length);

  const ZstdDecompressOptions& options_;
  const Dictionary* dict_;
  std::uint64_t cap_;

  Entropy entropy_;
  std::vector<std::uint8_t> literals_;
  struct DecodedSequence {
    std::uint32_t litLength;
    std::uint32_t matchLength;
    std::uint32_t offset;
  };
  std::vector<DecodedSequence> seqs_;
  // Literals of the current block not yet written out lie from litPtr_ up to litEnd_, inside
  // literals_.
  const std::uint8_t* litPtr_ = nullptr;
  const std::uint8_t* litEnd_ = nullptr;

  // Output of the frame being decoded.
  std::uint8_t* out_ = nullptr;
  std::size_t op_ = 0;          // write position in out_
  std::size_t frameStart_ = 0;  // position of the frame's first byte in out_
  std::size_t blockLimit_ = 0;  // the current block may not write past this
  bool limitedBySize_ = false;  // blockLimit_ is the end of the declared content
  // Once the frame has produced more than this many bytes, no match may reach further back than
  // this.
  std::uint64_t window_ = 0;
  const std::uint8_t* dictContent_ = nullptr;
  std::size_t dictSize_ = 0;
};

// Doubles the buffer so that repeated growth stays cheap, but stops doubling at the cap plus one
// block and slack; a larger need still wins. The division by 4 keeps the ceiling's sum from
// overflowing. Growth can move the storage, so pointers into it must be taken again after a call.
void FrameDecoder::ensureCapacity(ZstdBytes& out, std::size_t needed) {
  if (out.size() >= needed) return;
  const std::size_t ceiling = cap_ > std::numeric_limits<std::size_t>::max() / 4
                                  ? std::numeric_limits<std::size_t>::max() / 4
                                  : static_cast<std::size_t>(cap_) + kBlockMax + kSlack;
  out.resize(std::max(needed, std::min(out.size() * 2, ceiling)));
}

// The same limit serves two rules, and limitedBySize_ tells which one was broken: the declared
// content size or the block maximum.
void FrameDecoder::overrun() const {
  if (limitedBySize_) corrupt("Frame content size mismatch");
  corrupt("Block size exceeds maximum");
}

// Expects pos to be no greater than size. Lengths are tested as size - pos < n, which cannot wrap
// as pos + n could, and every test precedes the read it covers. outPos is updated only when the
// whole frame has been accepted.
std::size_t FrameDecoder::decodeFrame(const std::uint8_t* data, std::size_t size, std::size_t pos, ZstdBytes& out,
                                      std::size_t& outPos) {
  if (size - pos < 2) corrupt("Frame header truncated");
  const std::uint8_t fhd = data[pos++];
  if (fhd & 0x10) corrupt("Unused bit set in frame header");
  if (fhd & 0x08) corrupt("Reserved bit set in frame header");
  const int fcsFlag = fhd >> 6;
  const bool single = (fhd >> 5) & 1;
  const bool checksum = (fhd >> 2) & 1;
  const int didFlag = fhd & 3;
  std::uint64_t window = 0;
  if (!single) {
    if (pos >= size) corrupt("Frame header truncated (window descriptor)");
    const std::uint8_t wd = data[pos++];
    // The upper five bits give a power of two and the lower three add eighths of it. A byte of
    // 0x51 gives 2^20 plus one eighth, 1179648 bytes.
    const int windowLog = 10 + (wd >> 3);
    const std::uint64_t base = std::uint64_t{1} << windowLog;
    window = base + (base / 8) * (wd & 7);
  }
  static constexpr int kDidBytes[4] = {0, 1, 2, 4};
  std::uint32_t dictId = 0;
  if (const int n = kDidBytes[didFlag]) {
    if (size - pos < static_cast<std::size_t>(n)) corrupt("Frame header truncated (dictionary ID)");
    for (int i = 0; i < n; ++i) dictId |= static_cast<std::uint32_t>(data[pos + i]) << (8 * i);
    pos += n;
  }
  static constexpr int kFcsBytes[4] = {0, 2, 4, 8};
  // Flag 0 means a one-byte size in a single-segment frame and no size otherwise. A single-segment
  // frame therefore has a content size in every case, which the window assignment below depends
  // on.
  const int fcsBytes = fcsFlag == 0 ? (single ? 1 : 0) : kFcsBytes[fcsFlag];
  std::optional<std::uint64_t> contentSize;
  if (fcsBytes) {
    if (size - pos < static_cast<std::size_t>(fcsBytes)) corrupt("Frame header truncated (content size)");
    std::uint64_t v = 0;
    for (int i = 0; i < fcsBytes; ++i) v |= static_cast<std::uint64_t>(data[pos + i]) << (8 * i);
    pos += fcsBytes;
    // The two-byte form is stored with 256 subtracted, so a field of 0 means 256 bytes and 65535
    // means 65791.
    if (fcsBytes == 2) v += 256;
    if (fcsBytes == 8 && v > (std::uint64_t{1} << 53) - 1) unsupported("Content size exceeds safe integer range");
    contentSize = v;
  }
  // A single-segment frame has no window descriptor: its whole content is the window. The window
  // maximum is not applied to it, but the output cap still is.
  if (single) window = *contentSize;
  if (!single && window > kZstdMaxWindowSize) unsupported("Window size exceeds maximum");

  // Dictionary.
  if (dictId != 0 && dict_ == nullptr) unsupported("Dictionary frame requires dictionary option");
  // A dictionary whose ID is 0 is accepted for whatever ID the frame names. A frame that names
  // none still uses the dictionary if one was given.
  if (dictId != 0 && dict_->id != 0 && dictId != dict_->id) corrupt("Dictionary ID mismatch");
  // Tables from an earlier frame must not be visible to repeat modes or treeless literals in this
  // one. A formatted dictionary supplies starting tables and repeat offsets; a raw one supplies
  // only content.
  entropy_ = Entropy{};
  dictContent_ = nullptr;
  dictSize_ = 0;
  if (dict_) {
    if (dict_->formatted) entropy_ = dict_->entropy;
    dictContent_ = dict_->content;
    dictSize_ = dict_->contentSize;
  }

  // Output: bounded by the cap before anything is allocated.
  const std::uint64_t produced = outPos;
  // The cap covers the output of all frames together. With a cap of 1000 and 900 bytes produced, a
  // declared size of 100 passes and 101 fails. The inner minimum keeps the subtraction from
  // wrapping.
  if (contentSize && *contentSize > cap_ - std::min<std::uint64_t>(cap_, produced)) {
    unsupported("Decompressed size exceeds maxSize");
  }
  if (contentSize) {
    // Pre-size to the declared content, but never beyond what the remaining input could produce.
    const std::uint64_t inputBound = ((size - pos) / 3 + 1) * kBlockMax;
    // With 30 input bytes left, at most 11 blocks' worth is reserved here, however large the
    // declared size; the block loop grows the buffer further if needed.
    ensureCapacity(out, outPos + static_cast<std::size_t>(std::min(*contentSize, inputBound)) + kSlack);
  }
  window_ = window;
  frameStart_ = outPos;
  op_ = outPos;

  std::size_t index = 0;
  for (;;) {
    if (size - pos < 3) corrupt("Block header truncated");
    // The three bytes are little-endian: bit 0 marks the last block, bits 1 and 2 give the type
    // and the rest the size. A value of 37 is a last block of type 2 with size 4.
    const std::uint32_t bh = data[pos] | (data[pos + 1] << 8) | (data[pos + 2] << 16);
    const std::size_t blockStart = pos;
    pos += 3;
    const bool last = bh & 1;
    const int type = (bh >> 1) & 3;
    const std::size_t bsize = bh >> 3;
    if (type == 3) corrupt("Reserved block type");
    if (bsize > kBlockMax) corrupt("Block size exceeds maximum");
    // A block writes at most 128 KiB, and never past a declared content size.
    blockLimit_ = op_ + kBlockMax;
    limitedBySize_ = false;
    // With 5000 bytes declared and 4000 already written, this block may add no more than 1000.
    if (contentSize && frameStart_ + *contentSize < blockLimit_) {
      blockLimit_ = frameStart_ + static_cast<std::size_t>(*contentSize);
      limitedBySize_ = true;
    }
    // Room for a full block and its slack is made before decoding, so the copy loops need no
    // growth checks. out_ is fetched afterwards because the buffer may have moved.
    ensureCapacity(out, blockLimit_ + kSlack);
    out_ = out.data();
    ZstdBlockTrace trace;
    trace.index = index;
    trace.type = type;
    trace.size = bsize;
    trace.last = last;
    trace.inputOffset = blockStart;
    trace.outputStart = op_ - frameStart_;
    if (type == 0) {
      if (size - pos < bsize) corrupt("Raw literals truncated");
      if (bsize > blockLimit_ - op_) overrun();
      std::memcpy(out_ + op_, data + pos, bsize);
      op_ += bsize;
      pos += bsize;
    } else if (type == 1) {
      if (size - pos < 1) corrupt("RLE literals truncated");
      if (bsize > blockLimit_ - op_) overrun();
      // The size field counts output bytes here; the input holds just the one byte to repeat.
      std::memset(out_ + op_, data[pos], bsize);
      op_ += bsize;
      pos += 1;
    } else {
      if (size - pos < bsize) corrupt("Compressed block truncated");
      decodeCompressedBlock(data + pos, bsize, trace);
      pos += bsize;
    }
    trace.outputEnd = op_ - frameStart_;
    // The callback runs before the cap, the final size and the checksum are tested, so a frame
    // whose blocks were reported can still be rejected.
    if (options_.onBlockDecoded) options_.onBlockDecoded(trace);
    // Catches frames that declare no size; the excess is at most one block because blockLimit_
    // held during decoding.
    if (op_ > cap_) unsupported("Decompressed size exceeds maxSize");
    ++index;
    if (last) break;
  }
  const std::size_t frameSize = op_ - frameStart_;
  // Only too little output can show up here, since blockLimit_ already stopped blocks from
  // exceeding the declared size.
  if (contentSize && *contentSize != frameSize) corrupt("Frame content size mismatch");
  if (checksum) {
    if (size - pos < 4) corrupt("Content checksum truncated");
    // With validation off the four bytes must still be present and are skipped, or the next frame
    // would be looked for in the wrong place. The hash covers this frame's output alone.
    if (options_.validateChecksum) {
      const std::uint32_t expected = load32(data + pos);
      const auto actual = static_cast<std::uint32_t>(XxHash64::hash(out_ + frameStart_, frameSize));
      if (expected != actual) corrupt("Content checksum mismatch");
    }
    pos += 4;
  }
  outPos = op_;
  return pos;
}

// The literals section comes first because its length tells where the sequences start. If it fills
// the block there are no sequences, and the block's output is the literals alone.
void FrameDecoder::decodeCompressedBlock(const std::uint8_t* p, std::size_t size, ZstdBlockTrace& trace) {
  std::size_t used = decodeLiterals(p, size, trace);
  if (used < size) {
    decodeSequences(p + used, size - used, trace);
  } else {
    trace.sequenceCount = 0;
  }
  // Literals left after the last sequence.
  const std::size_t rest = static_cast<std::size_t>(litEnd_ - litPtr_);
  if (rest > blockLimit_ - op_) overrun();
  std::memcpy(out_ + op_, litPtr_, rest);
  op_ += rest;
  litPtr_ = litEnd_;
}

// Type 0 is raw, 1 is one repeated byte, 2 is Huffman-coded with its own tree, and 3 reuses the
// previous tree. Returns the length of the whole section, header included, and leaves litPtr_ and
// litEnd_ around the regenerated bytes.
std::size_t FrameDecoder::decodeLiterals(const std::uint8_t* p, std::size_t size, ZstdBlockTrace& trace) {
  if (size < 1) corrupt("Literals section header truncated");
  const int type = p[0] & 3;
  const int sizeFormat = (p[0] >> 2) & 3;
  trace.literalsType = type;
  std::uint8_t* lit = nullptr;
  // The buffer only grows, and lit is set after the resize because that may move it. The slack
  // lets sequence execution read literals in 16-byte steps beyond their end.
  auto literalBuffer = [&](std::size_t n) {
    if (literals_.size() < n + kSlack) literals_.resize(n + kSlack);
    lit = literals_.data();
  };
  if (type == 0 || type == 1) {
    std::size_t header;
    std::size_t regen;
    // In the one-byte header the upper format bit belongs to the size, so formats 0 and 2 are the
    // same and sizes reach 31.
    if (sizeFormat == 0 || sizeFormat == 2) {
      header = 1;
      regen = p[0] >> 3;
    } else if (sizeFormat == 1) {
      if (size < 2) corrupt("Literals section header truncated");
      header = 2;
      // Bytes 0x14 and 0x02 give 1 + (2 << 4) = 33 literals.
      regen = (p[0] >> 4) + (static_cast<std::size_t>(p[1]) << 4);
    } else {
      if (size < 3) corrupt("Literals section header truncated");
      header = 3;
      regen = (p[0] >> 4) + (static_cast<std::size_t>(p[1]) << 4) + (static_cast<std::size_t>(p[2]) << 12);
    }
    if (regen > kBlockMax) corrupt("Invalid literals section header");
    trace.literalsRegenerated = regen;
    trace.literalsStreams = 0;
    literalBuffer(regen);
    if (type == 0) {
      if (size - header < regen) corrupt("Raw literals truncated");
      std::memcpy(lit, p + header, regen);
      trace.literalsCompressed = regen;
      litPtr_ = lit;
      litEnd_ = lit + regen;
      return header + regen;
    }
    if (size - header < 1) corrupt("RLE literals truncated");
    std::memset(lit, p[header], regen);
    trace.literalsCompressed = 1;
    litPtr_ = lit;
    litEnd_ = lit + regen;
    return header + 1;
  }
  // Huffman-coded literals.
  std::size_t header;
  std::size_t regen;
  std::size_t compressed;
  int streams = sizeFormat == 0 ? 1 : 4;
  // Formats 0 and 1 both have 10-bit sizes and differ only in the number of streams. Format 2 has
  // 14-bit sizes and format 3 has 18-bit sizes.
  if (sizeFormat <= 1) {
    if (size < 3) corrupt("Literals section header truncated");
    const std::uint32_t h = p[0] | (p[1] << 8) | (p[2] << 16);
    header = 3;
    regen = (h >> 4) & 0x3FF;
    compressed = (h >> 14) & 0x3FF;
  } else if (sizeFormat == 2) {
    if (size < 4) corrupt("Literals section header truncated");
    const std::uint32_t h = load32(p);
    header = 4;
    regen = (h >> 4) & 0x3FFF;
    compressed = h >> 18;
  } else {
    if (size < 5) corrupt("Literals section header truncated");
    const std::uint32_t h = load32(p);
    header = 5;
    regen = (h >> 4) & 0x3FFFF;
    // The first four bytes hold the low 10 bits of this size, and the fifth byte supplies the
    // upper 8.
    compressed = (h >> 22) | (static_cast<std::size_t>(p[4]) << 10);
  }
  if (regen > kBlockMax) corrupt("Invalid literals section header");
  if (compressed > size - header) corrupt("Invalid literals compressed size");
  trace.literalsRegenerated = regen;
  trace.literalsCompressed = compressed;
  trace.literalsStreams = streams;
  literalBuffer(regen);
  const std::uint8_t* src = p + header;
  std::size_t srcSize = compressed;
  if (type == 2) {
    // The compressed size includes the tree, so the streams get only what remains. Decoding into
    // entropy_ keeps the tree for later blocks of type 3.
    const std::size_t treeSize = readHuffmanTree(src, srcSize, entropy_.huffman);
    entropy_.hasHuffman = true;
    src += treeSize;
    srcSize -= treeSize;
  } else if (!entropy_.hasHuffman) {
    corrupt("Treeless literals without previous Huffman table");
  }
  if (streams == 1) {
    decodeHuffmanStream(src, srcSize, lit, regen);
  } else {
    // Six bytes of jump table plus at least one byte for each of the four streams.
    if (srcSize < 10) corrupt("4-stream mode requires at least 10 bytes");
    const std::size_t s1 = src[0] | (src[1] << 8);
    const std::size_t s2 = src[2] | (src[3] << 8);
    const std::size_t s3 = src[4] | (src[5] << 8);
    const std::size_t total = srcSize - 6;
    if (s1 + s2 + s3 > total) {
      corrupt("Invalid jump table in 4-stream literals: total=" + std::to_string(total) + " s1=" + std::to_string(s1) +
              " s2=" + std::to_string(s2) + " s3=" + std::to_string(s3));
    }
    const std::size_t s4 = total - s1 - s2 - s3;
    // The first three streams yield a quarter of the literals, rounded up, and the fourth the
    // rest: 10 literals split as 3, 3, 3 and 1. With 5 the first three would already yield 6, so
    // that size is refused.
    const std::size_t per = (regen + 3) / 4;
    if (regen < 3 * per) corrupt("Huffman literals size mismatch");
    const std::uint8_t* q = src + 6;
    decodeHuffmanStream(q, s1, lit, per);
    decodeHuffmanStream(q + s1, s2, lit + per, per);
    decodeHuffmanStream(q + s1 + s2, s3, lit + 2 * per, per);
    decodeHuffmanStream(q + s1 + s2 + s3, s4, lit + 3 * per, regen - 3 * per);
  }
  litPtr_ = lit;
  litEnd_ = lit + regen;
  return header + compressed;
}

// The stream is read from its last byte backwards, and the highest set bit of that byte marks the
// end, which is why it cannot be zero. Exactly count symbols must use up exactly all bits; too few
// and too many are both errors.
void FrameDecoder::decodeHuffmanStream(const std::uint8_t* p, std::size_t size, std::uint8_t* dst, std::size_t count) {
  if (size == 0) corrupt("Huffman stream truncated");
  if (p[size - 1] == 0) corrupt("Huffman invalid end marker");
  BitReaderReverse bits(p, size);
  const HuffTable& table = entropy_.huffman;
  const HuffCell* cells = table.cells.data();
  const unsigned maxBits = static_cast<unsigned>(table.maxBits);
  std::size_t i = 0;
  // Four symbols of at most 11 bits fit between reloads.
  while (count - i >= 4 && bits.bitsLeft() >= 64) {
    bits.reload();
    for (int k = 0; k < 4; ++k) {
      const HuffCell c = cells[bits.peek(maxBits)];
      dst[i++] = c.symbol;
      bits.skip(c.nbBits);
    }
  }
  // Near the end each symbol gets its own reload and check. Having some bits left does not prove
  // that the last code fits, so overflow is tested again after the loop.
  while (i < count) {
    bits.reload();
    if (bits.bitsLeft() <= 0) corrupt("Huffman stream truncated");
    const HuffCell c = cells[bits.peek(maxBits)];
    dst[i++] = c.symbol;
    bits.skip(c.nbBits);
  }
  bits.reload();
  if (bits.overflowed()) corrupt("Huffman stream truncated");
  if (!bits.finished()) corrupt("Huffman stream did not end cleanly");
}

// Mode 0 takes the predefined table, 1 a table of one symbol, 2 a table stored in the block, and 3
// keeps the current one. The table passed in belongs to entropy_, so the choice made here is what
// a later repeat picks up. Returns the bytes consumed.
std::size_t FrameDecoder::readSeqMode(int mode, const std::uint8_t* p, std::size_t size, Field field,
                                      SeqTable& table) {
  switch (mode) {
    case 0:
      table = predefinedTable(field);
      return 0;
    case 1: {
      if (size < 1) corrupt("Sequences section truncated");
      FseTable fse;
      buildRleTable(p[0], fse);
      toSeqTable(fse, field, table);
      return 1;
    }
    case 2: {
      if (size < 1) corrupt("Sequences section truncated");
      try {
        return readSeqTableDescription(p, size, field, table);
      } catch (const TruncatedTable& e) {
        if (e.part() == TruncatedTable::Part::NCount) corrupt("Sequences section truncated");
        throw;
      }
    }
    default:
      // A log of -1 means that neither an earlier block of this frame nor a dictionary has set the
      // table.
      if (table.tableLog < 0) corrupt("Repeat_Mode without previous table");
      return 0;
  }
}

// The caller must have checked that length fits the block. The offset must not be 0, or the search
// for a period below would not end; decodeSequences keeps to this, as new offsets are at least 4 -
// 3 = 1 and a repeat offset reduced to 0 is rejected.
void FrameDecoder::copyMatch(std::size_t offset, std::size_t length) {
  const std::size_t inFrame = op_ - frameStart_;
  if (offset > inFrame) {
    // The match starts in the dictionary content and may run on into the frame's output.
    const std::size_t back = offset - inFrame;
    if (back > dictSize_) corrupt("Invalid history read");
    // With 10 bytes in the frame, offset 15 and length 8, the last 5 dictionary bytes are copied
    // first. op_ then stands at 15, so the same offset points to the frame's first byte for the
    // remaining 3.
    const std::size_t fromDict = std::min(back, length);
    std::memcpy(out_ + op_, dictContent_ + dictSize_ - back, fromDict);
    op_ += fromDict;
    length -= fromDict;
    if (length == 0) return;
  }
  std::uint8_t* dst = out_ + op_;
  const std::uint8_t* src = dst - offset;
  op_ += length;
  if (offset >= 16) {
    // Non-overlapping 16-byte steps; the slack past the block absorbs the overrun.
    std::uint8_t* end = dst + length;
    do {
      std::memcpy(dst, src, 16);
      dst += 16;
      src += 16;
    } while (dst < end);
  } else if (offset >= 8) {
    wildCopy8(dst, src, length);
  } else {
    // A short repeating pattern: lay down its first bytes one by one, then copy 8 bytes at a time
    // from a distance that is a multiple of the pattern's period.
    std::size_t period = offset;
    while (period < 8) period += offset;
    // Offset 3 gives a period of 9 and offset 1 a period of 8. Once that many bytes are laid down,
    // source and destination are at least 8 apart and each 8-byte step reads finished bytes.
    const std::size_t head = std::min(length, period);
    for (std::size_t i = 0; i < head; ++i) dst[i] = src[i];
    if (length > head) wildCopy8(dst + head, dst + head - period, length - head);
  }
}

// Works in two passes, unpacking every sequence before executing the first, so that match sources
// further ahead are known for prefetching. Needs at least one byte, which decodeCompressedBlock
// makes sure of.
void FrameDecoder::decodeSequences(const std::uint8_t* p, std::size_t size, ZstdBlockTrace& trace) {
  std::size_t pos = 0;
  std::size_t nbSeq = p[0];
  // A first byte below 128 is the count itself. Bytes 129 and 5 give 256 + 5 = 261, and 255, 1, 0
  // give 1 + 0x7F00 = 32513.
  if (nbSeq < 128) {
    pos = 1;
  } else if (nbSeq < 255) {
    if (size < 2) corrupt("Sequences section too short");
    nbSeq = ((nbSeq - 128) << 8) + p[1];
    pos = 2;
  } else {
    if (size < 3) corrupt("Sequences section too short");
    nbSeq = p[1] + (static_cast<std::size_t>(p[2]) << 8) + 0x7F00;
    pos = 3;
  }
  trace.sequenceCount = nbSeq;
  // A count of 0 must end the section; tables and repeat offsets then stay as they were for the
  // next block.
  if (nbSeq == 0) {
    if (pos != size) corrupt("Sequences section truncated");
    return;
  }
  if (pos >= size) corrupt("Sequences section truncated");
  const std::uint8_t modes = p[pos++];
  if (modes & 3) corrupt("Reserved bits set in sequences modes");
  const int llMode = modes >> 6;
  const int ofMode = (modes >> 4) & 3;
  const int mlMode = (modes >> 2) & 3;
  // The descriptions follow one another without stored lengths, so each table can be found only
  // after the one before it is parsed.
  pos += readSeqMode(llMode, p + pos, size - pos, Field::LiteralLength, entropy_.ll);
  pos += readSeqMode(ofMode, p + pos, size - pos, Field::Offset, entropy_.of);
  pos += readSeqMode(mlMode, p + pos, size - pos, Field::MatchLength, entropy_.ml);
  trace.llMode = llMode;
  trace.ofMode = ofMode;
  trace.mlMode = mlMode;
  trace.llLog = entropy_.ll.tableLog;
  trace.ofLog = entropy_.of.tableLog;
  trace.mlLog = entropy_.ml.tableLog;
  if (pos >= size) corrupt("Sequences bitstream empty");

  BitReaderReverse bits(p + pos, size - pos);
  const SeqCell* ll = entropy_.ll.cells.data();
  const SeqCell* of = entropy_.of.cells.data();
  const SeqCell* ml = entropy_.ml.cells.data();
  // The first states are read in the order literal length, offset, match length, but the updates
  // in the loop go literal length, match length, offset. The format fixes both orders.
  std::uint32_t llState = static_cast<std::uint32_t>(bits.read(static_cast<unsigned>(entropy_.ll.tableLog)));
  std::uint32_t ofState = static_cast<std::uint32_t>(bits.read(static_cast<unsigned>(entropy_.of.tableLog)));
  std::uint32_t mlState = static_cast<std::uint32_t>(bits.read(static_cast<unsigned>(entropy_.ml.tableLog)));
  bits.reload();
  if (bits.overflowed()) corrupt("FSE invalid state");
  std::uint32_t rep[3] = {entropy_.rep[0], entropy_.rep[1], entropy_.rep[2]};
  const std::uint64_t window = window_;
  const std::size_t blockStart = op_;
  seqs_.resize(nbSeq);
  for (std::size_t n = 0; n < nbSeq; ++n) {
    const SeqCell lc = ll[llState];
    const SeqCell oc = of[ofState];
    const SeqCell mc = ml[mlState];
    // After a reload at most 7 bits are consumed: an offset of up to 24 extra bits and two lengths of
    // up to 16 fit before the next one.
    std::uint32_t offset;
    // Values from 4 upwards are new offsets, stored with 3 added: code 2 with extra bits 01 is 4 +
    // 1 - 3 = 2. A new offset pushes the older two down and drops the last.
    if (oc.extraBits > 1) {
      offset = oc.base + static_cast<std::uint32_t>(bits.read(oc.extraBits)) - 3;
      if (oc.extraBits > 24) bits.reload();
      rep[2] = rep[1];
      rep[1] = rep[0];
      rep[0] = offset;
    } else {
      // Offset_Value 1 to 3: a repeat offset, shifted by one when the literal length is 0.
      const std::uint32_t value = oc.base + static_cast<std::uint32_t>(bits.read(oc.extraBits));
      // With rep at 10, 20, 30, value 3 selects 30 after literals, but rep[0] - 1 = 9 when the
      // literal length is 0. Value 1 likewise changes from 10 to 20.
      const std::uint32_t index = value - 1 + (lc.base == 0 ? 1 : 0);
      if (index == 0) {
        offset = rep[0];
      } else {
        if (index == 3) {
          offset = rep[0] - 1;
          if (offset == 0) corrupt("Invalid match offset: repeat1-1 is 0");
        } else {
          offset = rep[index];
        }
        // The offset used moves to the front. From 10, 20, 30, index 1 gives 20, 10, 30 and leaves
        // the third alone, while index 2 gives 30, 10, 20.
        if (index != 1) rep[2] = rep[1];
        rep[1] = rep[0];
        rep[0] = offset;
      }
    }
    // The extra bits are stored as offset, match length, literal length, so these reads must keep
    // that order.
    const std::size_t matchLength = mc.base + static_cast<std::uint32_t>(bits.read(mc.extraBits));
    const std::size_t litLength = lc.base + static_cast<std::uint32_t>(bits.read(lc.extraBits));
    bits.reload();
    // The stream holds no state update after the last sequence; reading one would take bits that
    // are not there.
    if (n + 1 < nbSeq) {
      // At most 9 + 9 + 8 bits.
      llState = lc.nextBase + static_cast<std::uint32_t>(bits.read(lc.nbBits));
      mlState = mc.nextBase + static_cast<std::uint32_t>(bits.read(mc.nbBits));
      ofState = oc.nextBase + static_cast<std::uint32_t>(bits.read(oc.nbBits));
      bits.reload();
    }
    if (bits.overflowed()) corrupt("FSE invalid state");

    seqs_[n] = DecodedSequence{static_cast<std::uint32_t>(litLength), static_cast<std::uint32_t>(matchLength), offset};
  }
  // Execute: literals, then the match. Match sources a few sequences ahead are prefetched, since far
  // matches otherwise stall on memory.
  constexpr std::size_t kAhead = 8;
  std::uint8_t* const out = out_;
  std::size_t ahead = op_;  // output position where sequence `n + kAhead` starts
  for (std::size_t k = 0; k < kAhead && k < nbSeq; ++k) ahead += seqs_[k].litLength + seqs_[k].matchLength;
  for (std::size_t n = 0; n < nbSeq; ++n) {
    if (n + kAhead < nbSeq) {
      const DecodedSequence& s = seqs_[n + kAhead];
      const std::size_t at = ahead + s.litLength;
      // The offset has not yet been checked against the history, so these two tests keep the
      // hinted address within the output buffer. Skipping the hint changes only speed, not the
      // result.
      if (s.offset <= at && at - s.offset < blockLimit_) __builtin_prefetch(out + at - s.offset);
      ahead += s.litLength + s.matchLength;
    }
    const std::size_t litLength = seqs_[n].litLength;
    const std::size_t matchLength = seqs_[n].matchLength;
    const std::size_t offset = seqs_[n].offset;
    // Both buffers have slack for 16-byte steps past the end.
    if (litLength > static_cast<std::size_t>(litEnd_ - litPtr_)) corrupt("Literals overrun while executing sequence");
    // Literals and match are tested together before either is written, so the wide copies can
    // overrun only into the slack. op_ never exceeds blockLimit_, which keeps the subtraction from
    // wrapping.
    if (litLength + matchLength > blockLimit_ - op_) overrun();
    {
      std::uint8_t* dst = out + op_;
      const std::uint8_t* src = litPtr_;
      // The first 16 bytes are copied whatever the length, which spares short runs a loop. A run
      // of 20 writes 32 bytes, but op_ moves on by 20 and later output overwrites the surplus.
      std::memcpy(dst, src, 16);
      if (litLength > 16) {
        std::uint8_t* end = dst + litLength;
        dst += 16;
        src += 16;
        do {
          std::memcpy(dst, src, 16);
          dst += 16;
          src += 16;
        } while (dst < end);
      }
    }
    op_ += litLength;
    litPtr_ += litLength;
    const std::size_t inFrame = op_ - frameStart_;
    // The whole dictionary is reachable until the output exceeds the window. With a window of 1024
    // and a 500-byte dictionary, the reach is 1500 after 1000 bytes and 1024 after 1025.
    const std::uint64_t reach = inFrame <= window ? inFrame + dictSize_ : window;
    if (offset > reach) {
      corrupt("Invalid match offset: offset=" + std::to_string(offset) + " maxReachBack=" + std::to_string(reach) +
              " produced=" + std::to_string(op_ - blockStart) +
              " history=" + std::to_string(blockStart - frameStart_ + dictSize_) + " window=" + std::to_string(window));
    }
    copyMatch(offset, matchLength);
  }
  // Unused bits mean that the sequence count and the bitstream disagree.
  if (!bits.finished()) corrupt("Sequences bitstream did not end cleanly");
  // The next compressed block continues from these values; raw and RLE blocks in between leave
  // them alone.
  entropy_.rep[0] = rep[0];
  entropy_.rep[1] = rep[1];
  entropy_.rep[2] = rep[2];
}

}  // namespace

// Output of successive frames is appended to the same buffer and counted against one cap. Empty
// input is an error, but input made up only of skippable frames yields an empty result.
ZstdBytes zstdDecompress(ZstdByteView data, const ZstdDecompressOptions& options) {
  if (data.empty()) corrupt("Empty input");
  std::optional<Dictionary> dict;
  if (options.dictionary) dict = loadDictionary(*options.dictionary);
  const std::uint64_t cap = options.maxSize.value_or(kZstdDefaultMaxOutput);
  FrameDecoder decoder(options, dict ? &*dict : nullptr, cap);
  ZstdBytes out;
  std::size_t outPos = 0;
  std::size_t pos = 0;
  const std::uint8_t* p = data.data();
  const std::size_t size = data.size();
  while (pos < size) {
    if (size - pos < 4) corrupt("Truncated input");
    const std::uint32_t magic = load32(p + pos);
    // The low four bits are masked off, so sixteen magic values mark a skippable frame.
    if ((magic & 0xFFFFFFF0u) == 0x184D2A50u) {
      if (size - pos < 8) corrupt("Skippable frame: truncated header");
      const std::uint32_t skip = load32(p + pos + 4);
      if (size - pos - 8 < skip) corrupt("Skippable frame: truncated payload");
      pos += 8 + static_cast<std::size_t>(skip);
      continue;
    }
    if (magic != kFrameMagic) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%08x", magic);
      corrupt(std::string("Invalid zstd magic: 0x") + hex);
    }
    pos = decoder.decodeFrame(p, size, pos + 4, out, outPos);
  }
  // While decoding, the buffer is longer than the output because of slack and early growth; this
  // cuts it to the bytes produced.
  out.resize(outPos);
  return out;
}

}  // namespace obx::core::codec
