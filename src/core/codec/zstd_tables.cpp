/*
 * Converts the compact table descriptions found in Zstandard data into decoding tables, and writes
 * distributions back in the same form. readNCount fills an FseDistribution, which buildFseTable
 * spreads over cells indexed by decoder state. readHuffmanTree gets its weights either as plain
 * nibbles or through decodeFseWeights, which itself runs readNCount, buildFseTable and the
 * backward reader; buildHuffmanTable then derives the missing last weight and fills the lookup
 * table. Bad input is reported by exception, and an output argument may already be partly filled
 * by then.
 */
#include "core/codec/zstd_tables.h"

#include <stdexcept>

namespace obx::core::codec::zstd {

void corrupt(const std::string& message) { throw ZstdError(ZstdError::kCorruption, message); }
void unsupported(const std::string& message) { throw ZstdError(ZstdError::kUnsupported, message); }
void truncated(TruncatedTable::Part part, const std::string& message) { throw TruncatedTable(part, message); }

BitReaderReverse::BitReaderReverse(const std::uint8_t* data, std::size_t size) : start_(data), ptr_(data) {
  if (size == 0) throw std::range_error("BitReaderReverse: empty stream");
  std::uint8_t last = data[size - 1];
  if (last == 0) throw std::range_error("BitReaderReverse: invalid end marker");
  // The container holds the last 8 bytes, and consumed_ counts used bits from its top. The padding
  // zeros and the marker bit count as used from the start: a last byte of 0x80 gives 8 - 7 = 1,
  // while 0x01 gives 8 because that byte carries no data.
  if (size >= 8) {
    ptr_ = data + size - 8;
    container_ = load64(ptr_);
    consumed_ = 8 - static_cast<unsigned>(highBit(last));
  } else {
    // A short stream is gathered byte by byte, since an 8-byte load would run past it. The absent
    // high bytes count as consumed: 3 bytes ending in 0x05 give 8 - 2 + 40 = 46, leaving 18 bits
    // to read. ptr_ stays equal to start_, so reload() never loads from memory.
    container_ = 0;
    for (std::size_t i = 0; i < size; ++i) container_ |= static_cast<std::uint64_t>(data[i]) << (8 * i);
    consumed_ = 8 - static_cast<unsigned>(highBit(last)) + static_cast<unsigned>(8 - size) * 8;
  }
}

std::size_t readNCount(const std::uint8_t* data, std::size_t size, int maxSymbol, int maxLog, FseDistribution& out) {
  if (size == 0) truncated(TruncatedTable::Part::NCount, "FSE readNCount: truncated input");
  // Bits are read forward; reads past the end see zeros and are caught by the final size check.
  std::size_t bitPos = 0;
  // Returns 32 bits starting at any bit position. Off a byte boundary, the fifth byte supplies the
  // missing top bits; the test on shift avoids a shift by 32, which is undefined.
  auto bitsAt = [&](std::size_t pos) -> std::uint32_t {
    std::uint32_t v = 0;
    std::size_t byte = pos >> 3;
    for (int i = 0; i < 4; ++i) {
      if (byte + i < size) v |= static_cast<std::uint32_t>(data[byte + i]) << (8 * i);
    }
    std::uint32_t shift = pos & 7;
    std::uint32_t next = byte + 4 < size ? data[byte + 4] : 0;
    return static_cast<std::uint32_t>((v >> shift) | (shift ? (next << (32 - shift)) : 0));
  };
  int tableLog = static_cast<int>(bitsAt(0) & 15) + 5;
  if (tableLog > maxLog) corrupt("FSE readNCount: tableLog too large");
  bitPos = 4;
  out.tableLog = tableLog;
  out.counts.assign(maxSymbol + 1, 0);
  // One more than the probability still to be handed out, so a complete distribution ends at
  // exactly 1.
  int remaining = (1 << tableLog) + 1;
  int threshold = 1 << tableLog;
  int nbBits = tableLog + 1;
  int symbol = 0;
  bool previousZero = false;
  while (remaining > 1 && symbol <= maxSymbol) {
    if (previousZero) {
      // A zero count is followed by 2-bit flags giving how many more zeros come next; 3 means
      // three zeros and another flag. Five further zeros are therefore 3 then 2. Their entries
      // need no write because assign() already cleared them.
      for (;;) {
        std::uint32_t repeat = bitsAt(bitPos) & 3;
        bitPos += 2;
        symbol += static_cast<int>(repeat);
        if (symbol > maxSymbol + 1) corrupt("FSE readNCount: invalid zero repeat");
        if (repeat != 3) break;
        if (bitPos > size * 8 + 32)
          truncated(TruncatedTable::Part::NCount, "FSE readNCount: truncated input");
      }
      // A count must still follow the run, so symbol has to be a valid index before it is used
      // below.
      if (symbol > maxSymbol) corrupt("FSE readNCount: invalid zero repeat");
    }
    // Counts use a variable width: field values below max take one bit less. With tableLog 5 at
    // the start, remaining is 33, threshold 32 and max 30, so values 0 to 29 take 5 bits and 30 to
    // 33 take 6. The largest value, 33, is read as raw 63 and reduced by 30.
    int max = 2 * threshold - 1 - remaining;
    std::uint32_t bits = bitsAt(bitPos);
    int count;
    if (static_cast<int>(bits & (threshold - 1)) < max) {
      count = static_cast<int>(bits & (threshold - 1));
      bitPos += nbBits - 1;
    } else {
      count = static_cast<int>(bits & (2 * threshold - 1));
      if (count >= threshold) count -= max;
      bitPos += nbBits;
    }
    // The field stores the count plus one, so 0 stands for -1. A count of -1 still occupies one
    // cell, hence the absolute value in the subtraction.
    count -= 1;
    remaining -= count < 0 ? -count : count;
    out.counts[symbol++] = static_cast<std::int16_t>(count);
    previousZero = count == 0;
    if (remaining < 1) corrupt("FSE readNCount: invalid probability sum");
    // Keeps threshold at the largest power of two not above remaining, so fields narrow as
    // probability runs out. A first count of 4 with tableLog 5 leaves 29, which lowers threshold
    // to 16 and nbBits to 5.
    while (remaining < threshold) {
      --nbBits;
      threshold >>= 1;
    }
  }
  if (remaining != 1) corrupt("FSE readNCount: invalid probability sum");
  if (symbol > maxSymbol + 1) corrupt("FSE readNCount: corrupted header");
  // The description ends on a byte boundary, so 17 bits count as 3 bytes.
  std::size_t used = (bitPos + 7) >> 3;
  if (used > size) truncated(TruncatedTable::Part::NCount, "FSE readNCount: truncated input");
  out.counts.resize(symbol);
  return used;
}

// Mirrors readNCount step by step: both must update remaining, threshold and nbBits alike or the
// field widths drift apart. The table log is stored minus 5 in four bits, so it must be 5 to 20.
// Bytes are appended to out, and some may already be there when an exception is thrown.
void writeNCount(const FseDistribution& dist, std::vector<std::uint8_t>& out) {
  const int tableLog = dist.tableLog;
  std::uint64_t acc = static_cast<std::uint64_t>(tableLog - 5);
  int accBits = 4;
  auto flush = [&]() {
    while (accBits >= 8) {
      out.push_back(static_cast<std::uint8_t>(acc));
      acc >>= 8;
      accBits -= 8;
    }
  };
  // At most 7 bits stay pending after a flush, so the 64-bit accumulator has room for a 32-bit
  // value.
  auto put = [&](std::uint32_t value, int n) {
    acc |= static_cast<std::uint64_t>(value) << accBits;
    accBits += n;
    flush();
  };
  int remaining = (1 << tableLog) + 1;
  int threshold = 1 << tableLog;
  int nbBits = tableLog + 1;
  const int symbols = static_cast<int>(dist.counts.size());
  int symbol = 0;
  bool previousZero = false;
  while (symbol < symbols && remaining > 1) {
    // The first zero of a run was already written as an ordinary count, so only the rest are coded
    // here. For counts 4, 0, 0, 0, 0, 7 the remaining three zeros become the flags 3 and 0; the
    // closing flag below 3 is needed even when it is 0.
    if (previousZero) {
      int start = symbol;
      while (symbol < symbols && dist.counts[symbol] == 0) ++symbol;
      if (symbol == symbols) unsupported("FSE: invalid normalized counter");
      int zeros = symbol - start;
      while (zeros >= 3) {
        put(3, 2);
        zeros -= 3;
      }
      put(static_cast<std::uint32_t>(zeros), 2);
    }
    int count = dist.counts[symbol++];
    int max = 2 * threshold - 1 - remaining;
    remaining -= count < 0 ? -count : count;
    // Inverts the reader's mapping. With remaining 33, a count of 31 gives value 32, which becomes
    // 62 and takes 6 bits; the reader subtracts 30 again.
    int value = count + 1;
    if (value >= threshold) value += max;
    int bits = nbBits;
    if (value < max) --bits;
    put(static_cast<std::uint32_t>(value), bits);
    previousZero = count == 0;
    // Must come before the loop below, which would not end for a negative remaining once threshold
    // reached 0.
    if (remaining < 1) unsupported("FSE: invalid normalized sum");
    while (remaining < threshold) {
      --nbBits;
      threshold >>= 1;
    }
  }
  if (remaining != 1) unsupported("FSE: invalid normalized sum");
  if (accBits > 0) out.push_back(static_cast<std::uint8_t>(acc));
}

void buildFseTable(const FseDistribution& dist, FseTable& table) {
  const int tableLog = dist.tableLog;
  if (tableLog < 1 || tableLog > 15) corrupt("FSE: invalid tableLog");
  if (dist.counts.empty()) corrupt("FSE: invalid normalized counter");
  if (dist.counts.size() > 256) corrupt("FSE: symbol value out of range");
  const std::uint32_t size = 1u << tableLog;
  std::uint32_t sum = 0;
  for (std::int16_t c : dist.counts) {
    if (c < -1) corrupt("FSE: invalid normalized count");
    sum += c < 0 ? 1 : static_cast<std::uint32_t>(c);
  }
  if (sum != size) corrupt("FSE: invalid normalized sum");
  table.tableLog = tableLog;
  table.cells.assign(size, FseCell{0, 0, 0});
  std::uint16_t next[256];
  // Symbols with count -1 take single cells from the top down. Afterwards high is the last cell
  // open to the other symbols.
  std::uint32_t high = size - 1;
  const int symbols = static_cast<int>(dist.counts.size());
  for (int s = 0; s < symbols; ++s) {
    if (dist.counts[s] == -1) {
      table.cells[high--].symbol = static_cast<std::uint8_t>(s);
      next[s] = 1;
    } else {
      next[s] = static_cast<std::uint16_t>(dist.counts[s]);
    }
  }
  // Scatters each symbol's cells across the table. For 64 cells the step is 43, which is odd and
  // so visits every position once before returning to 0; positions above high are skipped because
  // they are taken.
  const std::uint32_t step = (size >> 1) + (size >> 3) + 3;
  const std::uint32_t mask = size - 1;
  std::uint32_t pos = 0;
  for (int s = 0; s < symbols; ++s) {
    for (int i = 0; i < dist.counts[s]; ++i) {
      table.cells[pos].symbol = static_cast<std::uint8_t>(s);
      do {
        pos = (pos + step) & mask;
      } while (pos > high);
    }
  }
  if (pos != 0) corrupt("FSE invalid decode table");
  // Numbers each symbol's cells from its count upwards and picks the bits that bring the next
  // state back into the table. With 64 cells and count 3, the numbers 3, 4 and 5 read 5, 4 and 4
  // bits from baselines 32, 0 and 16, covering states 0 to 63 without overlap.
  for (std::uint32_t u = 0; u < size; ++u) {
    FseCell& cell = table.cells[u];
    std::uint32_t state = next[cell.symbol]++;
    int nb = tableLog - highBit(state);
    cell.nbBits = static_cast<std::uint8_t>(nb);
    cell.baseline = static_cast<std::uint16_t>((state << nb) - size);
  }
}

void buildRleTable(std::uint8_t symbol, FseTable& table) {
  table.tableLog = 0;
  // The single cell reads no bits and returns to state 0, so the symbol repeats without consuming
  // input.
  table.cells.assign(1, FseCell{0, 0, symbol});
}

void buildHuffmanTable(const std::vector<std::uint8_t>& weights, HuffTable& table) {
  if (weights.empty() || weights.size() > 255) corrupt("Invalid Huffman weights");
  std::uint32_t total = 0;
  for (std::uint8_t w : weights) {
    if (w > 11) corrupt("Invalid Huffman weights");
    if (w) total += 1u << (w - 1);
  }
  if (total == 0) corrupt("Invalid Huffman weights");
  // A weight w stands for 2^(w-1) table cells, and the unsent last symbol fills the total up to
  // the next higher power of two. Weights 2 and 1 total 3, so maxBits is 2, rest is 1 and the last
  // weight is 1. A total that is already a power of two is doubled, so the last symbol gets half
  // the table.
  int maxBits = highBit(total) + 1;
  if (maxBits > 11) corrupt("Huffman invalid bit length");
  std::uint32_t rest = (1u << maxBits) - total;
  if (rest == 0 || (rest & (rest - 1)) != 0) corrupt("Invalid Huffman weights: cannot complete to power of 2");
  std::uint8_t lastWeight = static_cast<std::uint8_t>(highBit(rest) + 1);
  const std::size_t n = weights.size() + 1;
  table.maxBits = maxBits;
  table.cells.assign(std::size_t{1} << maxBits, HuffCell{0, 0});
  table.bitsOf.fill(0);
  // Canonical codes: lower weights (longer codes) first, symbols in order within a weight.
  std::uint32_t rankCount[13] = {};
  for (std::size_t s = 0; s < n; ++s) {
    std::uint8_t w = s < weights.size() ? weights[s] : lastWeight;
    rankCount[w]++;
  }
  std::uint32_t rankStart[13] = {};
  std::uint32_t next = 0;
  for (int w = 1; w <= maxBits; ++w) {
    rankStart[w] = next;
    next += rankCount[w] << (w - 1);
  }
  if (next != (1u << maxBits)) corrupt("Huffman invalid tree");
  for (std::size_t s = 0; s < n; ++s) {
    std::uint8_t w = s < weights.size() ? weights[s] : lastWeight;
    if (!w) continue;
    std::uint32_t span = 1u << (w - 1);
    std::uint8_t bits = static_cast<std::uint8_t>(maxBits + 1 - w);
    // A code shorter than maxBits owns every cell that begins with it, so a lookup works whatever
    // bits follow. With weights 2, 1, 1 the first symbol has a 1-bit code and fills cells 2 and 3.
    for (std::uint32_t i = 0; i < span; ++i) table.cells[rankStart[w] + i] = HuffCell{static_cast<std::uint8_t>(s), bits};
    rankStart[w] += span;
    table.bitsOf[s] = bits;
  }
}

std::vector<std::uint8_t> decodeFseWeights(const std::uint8_t* data, std::size_t size) {
  if (size < 2) corrupt("FSE-compressed weights: need at least 2 bytes");
  FseDistribution dist;
  std::size_t used = readNCount(data, size, 15, 7, dist);
  if (used >= size) corrupt("FSE-compressed weights: no stream after header");
  FseTable table;
  buildFseTable(dist, table);
  const std::uint8_t* stream = data + used;
  std::size_t streamSize = size - used;
  // Checked here so that the caller gets a corruption error instead of the reader's
  // std::range_error.
  if (stream[streamSize - 1] == 0) corrupt("FSE-compressed weights: invalid end marker");
  BitReaderReverse bits(stream, streamSize);
  const unsigned log = static_cast<unsigned>(table.tableLog);
  std::uint32_t state1 = static_cast<std::uint32_t>(bits.read(log));
  std::uint32_t state2 = static_cast<std::uint32_t>(bits.read(log));
  bits.reload();
  if (bits.overflowed()) corrupt("FSE-compressed weights: invalid state");
  std::vector<std::uint8_t> weights;
  // Emits the current state's symbol before reading the bits for the next one. The reload is
  // needed for overflowed(), which is true only once the reader has reached the start of the
  // stream.
  auto step = [&](std::uint32_t& state) {
    const FseCell& cell = table.cells[state];
    weights.push_back(cell.symbol);
    state = cell.baseline + static_cast<std::uint32_t>(bits.read(cell.nbBits));
    bits.reload();
  };
  for (;;) {
    // Bounds the output even when no input is consumed: a distribution giving one symbol all cells
    // reads 0 bits per step and would never overflow.
    if (weights.size() > 255) corrupt("Invalid Huffman weights");
    step(state1);
    // The number of weights is not stored; the stream ends when a state update needs more bits
    // than are left. The other state was loaded earlier and still holds one last symbol.
    if (bits.overflowed()) {
      weights.push_back(table.cells[state2].symbol);
      break;
    }
    step(state2);
    if (bits.overflowed()) {
      weights.push_back(table.cells[state1].symbol);
      break;
    }
  }
  if (weights.size() < 2) corrupt("FSE-compressed weights: need at least 2 weights");
  if (weights.size() > 255) corrupt("Invalid Huffman weights");
  return weights;
}

std::size_t readHuffmanTree(const std::uint8_t* data, std::size_t size, HuffTable& table) {
  if (size == 0) truncated(TruncatedTable::Part::HuffmanWeights, "Huffman weights truncated");
  std::uint8_t header = data[0];
  std::vector<std::uint8_t> weights;
  std::size_t used;
  // Plain form, two weights per byte with the high nibble first. A header of 130 means 3 weights
  // in 2 bytes, so 3 bytes are used in total and the final low nibble is ignored. Below 128, the
  // header is the byte size of the compressed form.
  if (header >= 128) {
    std::size_t count = header - 127;
    std::size_t bytes = (count + 1) / 2;
    if (1 + bytes > size) truncated(TruncatedTable::Part::HuffmanWeights, "Huffman weights truncated");
    weights.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      std::uint8_t b = data[1 + i / 2];
      weights[i] = (i % 2 == 0) ? (b >> 4) : (b & 15);
    }
    used = 1 + bytes;
  } else {
    if (1 + static_cast<std::size_t>(header) > size)
      truncated(TruncatedTable::Part::HuffmanWeights, "FSE-compressed weights truncated");
    weights = decodeFseWeights(data + 1, header);
    used = 1 + header;
  }
  buildHuffmanTable(weights, table);
  return used;
}

// Indexed by code: a length is the baseline plus the value of the extra bits. Length 70 has code
// 25, baseline 64 and the value 6 in 6 bits.
const LengthCode kLiteralLengthCodes[36] = {
    {0, 0},     {1, 0},     {2, 0},     {3, 0},     {4, 0},     {5, 0},      {6, 0},      {7, 0},     {8, 0},
    {9, 0},     {10, 0},    {11, 0},    {12, 0},    {13, 0},    {14, 0},     {15, 0},     {16, 1},    {18, 1},
    {20, 1},    {22, 1},    {24, 2},    {28, 2},    {32, 3},    {40, 3},     {48, 4},     {64, 6},    {128, 7},
    {256, 8},   {512, 9},   {1024, 10}, {2048, 11}, {4096, 12}, {8192, 13},  {16384, 14}, {32768, 15}, {65536, 16}};

const LengthCode kMatchLengthCodes[53] = {
    {3, 0},     {4, 0},     {5, 0},     {6, 0},     {7, 0},      {8, 0},      {9, 0},      {10, 0},    {11, 0},
    {12, 0},    {13, 0},    {14, 0},    {15, 0},    {16, 0},     {17, 0},     {18, 0},     {19, 0},    {20, 0},
    {21, 0},    {22, 0},    {23, 0},    {24, 0},    {25, 0},     {26, 0},     {27, 0},     {28, 0},    {29, 0},
    {30, 0},    {31, 0},    {32, 0},    {33, 0},    {34, 0},     {35, 1},     {37, 1},     {39, 1},    {41, 1},
    {43, 2},    {47, 2},    {51, 3},    {59, 3},    {67, 4},     {83, 4},     {99, 5},     {131, 7},   {259, 8},
    {515, 9},   {1027, 10}, {2051, 11}, {4099, 12}, {8195, 13},  {16387, 14}, {32771, 15}, {65539, 16}};

namespace {
// Does not check that the counts fill 2^log cells; buildFseTable does that when it is given the
// result.
FseDistribution makeDist(int log, std::initializer_list<int> counts) {
  FseDistribution d;
  d.tableLog = log;
  for (int c : counts) d.counts.push_back(static_cast<std::int16_t>(c));
  return d;
}
}  // namespace

const FseDistribution& predefinedLiteralLengths() {
  static const FseDistribution d = makeDist(6, {4, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 2, 2,
                                                2, 2, 2, 2, 2, 2, 2, 3, 2, 1, 1, 1, 1, 1, -1, -1, -1, -1});
  return d;
}
const FseDistribution& predefinedMatchLengths() {
  static const FseDistribution d =
      makeDist(6, {1, 4, 3, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                   1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1, -1, -1});
  return d;
}
const FseDistribution& predefinedOffsets() {
  // Covers codes 0 to 28 only, fewer than kMaxOffsetSymbol allows, so larger offset codes need
  // another distribution.
  static const FseDistribution d =
      makeDist(5, {1, 1, 1, 1, 1, 1, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1});
  return d;
}

int literalLengthCode(std::uint32_t length) {
  static const std::uint8_t small[64] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                         16, 16, 17, 17, 18, 18, 19, 19, 20, 20, 20, 20, 21, 21, 21, 21,
                                         22, 22, 22, 22, 22, 22, 22, 22, 23, 23, 23, 23, 23, 23, 23, 23,
                                         24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24};
  if (length < 64) return small[length];
  // From 64 on, each code spans one power of two: 64 gives 25 and 65536 gives 35, the last entry.
  // Lengths of 131072 or more would fall outside kLiteralLengthCodes.
  return highBit(length) + 19;
}

int matchLengthCode(std::uint32_t length) {
  // `length` is the match length (at least 3).
  static const std::uint8_t small[128] = {
      0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25,
      26, 27, 28, 29, 30, 31, 32, 32, 33, 33, 34, 34, 35, 35, 36, 36, 36, 36, 37, 37, 37, 37, 38, 38, 38, 38,
      38, 38, 38, 38, 39, 39, 39, 39, 39, 39, 39, 39, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40,
      40, 40, 41, 41, 41, 41, 41, 41, 41, 41, 41, 41, 41, 41, 41, 41, 41, 41, 42, 42, 42, 42, 42, 42, 42, 42,
      42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42};
  // The lookup works on the length minus 3. A match of 200 gives 197, whose high bit 7 leads to
  // code 43, with baseline 131 and 69 left for the 7 extra bits.
  std::uint32_t v = length - 3;
  if (v < 128) return small[v];
  return highBit(v) + 36;
}

}  // namespace obx::core::codec::zstd
