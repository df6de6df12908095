/*
 * Writes Zstandard frames. zstdCompress resolves the dictionary, emits the frame header and cuts
 * the input into blocks. Levels 0 and 1 store blocks raw or, at 1, as RLE; from level 2 Planner
 * turns a block into sequences and literals, which buildSequences and buildLiterals encode in the
 * cheapest form they find. FSE encoding works from the decoding table: findFsePath searches it for
 * states that yield the wanted symbols. Repeat offsets, the Huffman table and the FSE tables carry
 * over between blocks and change only when a compressed block is written.
 */
#include "core/codec/zstd_writer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>

#include "core/codec/xxhash64.h"
#include "core/codec/zstd_tables.h"

namespace obx::core::codec {
namespace {

using namespace zstd;

constexpr std::size_t kHistoryMax = 131072;  // history kept between blocks
// Upper bound on match distance, tested in Planner::search. It equals kHistoryMax, so the history
// hashed for a block reaches exactly as far back as its first position may refer.
constexpr std::uint32_t kMaxDistance = 131072;
constexpr int kHashBits = 16;
// Marks the end of a hash chain, an empty result in lowestIn, and a planner that has not hashed
// anything yet.
constexpr std::uint32_t kNoPos = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kNoCost = std::numeric_limits<std::uint64_t>::max() / 4;

// Block headers are 24-bit little-endian values. Higher bits of v are dropped, so the value must
// stay below 2^24.
void put24(ZstdBytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
}

void putLe(ZstdBytes& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Forward bit writer for streams the reader consumes backwards: the last bits written are read first.
class BitWriter {
 public:
  explicit BitWriter(ZstdBytes& out) : out_(out) {}
  // Fewer than 8 bits are pending on entry, because the loop below flushes whole bytes, so up to
  // 57 new bits fit in the accumulator. Bits of value above the requested width are masked off. A
  // width of 0 writes nothing, which lets callers pass codes without extra bits.
  void add(std::uint64_t value, unsigned bits) {
    if (bits == 0) return;
    acc_ |= (value & ((std::uint64_t{1} << bits) - 1)) << count_;
    count_ += bits;
    while (count_ >= 8) {
      out_.push_back(static_cast<std::uint8_t>(acc_));
      acc_ >>= 8;
      count_ -= 8;
    }
  }
  // Appends the end marker and the last partial byte.
  void close() {
    // The marker is a single 1 bit above the data, so the final byte is never zero and the reader
    // finds the start of the data below its highest set bit. With 7 bits pending, the marker
    // completes a byte and add() already flushes it, leaving nothing for the next line.
    add(1, 1);
    if (count_ > 0) out_.push_back(static_cast<std::uint8_t>(acc_));
    acc_ = 0;
    count_ = 0;
  }

 private:
  ZstdBytes& out_;
  std::uint64_t acc_ = 0;
  unsigned count_ = 0;
};

// ---------------------------------------------------------------------------------------------
// FSE encoding through the decoding table.

// States of a table grouped by symbol, and for every symbol the first of its states at or after each
// table position.
struct FseIndex {
  // Borrowed, not copied: the table must outlive the index.
  const FseTable* table = nullptr;
  std::vector<std::vector<std::uint16_t>> statesOf;
  std::vector<std::uint16_t> nextOf;  // [symbol * (size + 1) + position]
  std::size_t stride = 0;
  explicit FseIndex(const FseTable& t) : table(&t) {
    int maxSymbol = 0;
    for (const FseCell& c : t.cells) maxSymbol = std::max<int>(maxSymbol, c.symbol);
    statesOf.resize(maxSymbol + 1);
    // Scanning cells in order keeps each symbol's list of states ascending.
    for (std::size_t s = 0; s < t.cells.size(); ++s) statesOf[t.cells[s].symbol].push_back(static_cast<std::uint16_t>(s));
    stride = t.cells.size() + 1;
    nextOf.assign(statesOf.size() * stride, 0);
    for (std::size_t sym = 0; sym < statesOf.size(); ++sym) {
      std::uint16_t* row = nextOf.data() + sym * stride;
      std::uint16_t next = static_cast<std::uint16_t>(t.cells.size());
      row[t.cells.size()] = next;
      for (std::size_t pos = t.cells.size(); pos-- > 0;) {
        if (t.cells[pos].symbol == sym) next = static_cast<std::uint16_t>(pos);
        row[pos] = next;
      }
    }
  }
  bool has(std::uint8_t symbol) const { return symbol < statesOf.size() && !statesOf[symbol].empty(); }
  // First state of `symbol` at or after `pos` (the table size when there is none).
  std::uint32_t next(std::uint8_t symbol, std::uint32_t pos) const { return nextOf[symbol * stride + pos]; }
};

// A path through the decoding table: the state for every symbol, and the bits it costs (the initial
// state's table log plus every update but the last).
struct FsePath {
  // One entry per symbol, in emission order. The bits to write between entries k and k + 1 are
  // states[k + 1] minus the baseline of states[k].
  std::vector<std::uint16_t> states;
  std::uint64_t bits = 0;
};

// Finds the path that emits `symbols` in order. Working backwards, a state is reachable at i when it
// holds symbol i and its successor range (baseline to baseline + 2^nbBits - 1) holds a state reachable
// at i + 1; for the last symbol every state holding it is reachable (with `lastNeedsBits`, only those
// that read at least one bit: a stream of Huffman weights ends by running out of bits on its last
// state). The path starts at the lowest reachable state and always moves to the lowest reachable
// successor. Reachable sets are bitsets over the table; the set at i depends only on symbol i and the
// set at i + 1, so the step is cached on that pair.
bool findFsePath(const FseIndex& index, const std::uint8_t* symbols, std::size_t m, bool lastNeedsBits,
                 FsePath* path) {
  const FseTable& t = *index.table;
  if (m == 0) return false;
  for (std::size_t i = 0; i < m; ++i) {
    if (!index.has(symbols[i])) return false;
  }
  // A Set has 8 words of 64 bits, so the table may have at most 512 states, which is a table log
  // of 9.
  const std::uint32_t size = static_cast<std::uint32_t>(t.cells.size());
  // Distinct reachable sets are kept once; every position refers to its set by index.
  using Set = std::array<std::uint64_t, 8>;
  struct SetHash {
    std::size_t operator()(const Set& s) const {
      std::uint64_t h = 0x9E3779B97F4A7C15ull;
      for (std::uint64_t w : s) h = (h ^ w) * 0xFF51AFD7ED558CCDull + (h >> 29);
      return static_cast<std::size_t>(h);
    }
  };
  std::vector<Set> pool;
  std::unordered_map<Set, std::uint32_t, SetHash> interned;
  // Returns the pool index of an equal set, adding the set when it is new. Equal sets thus share
  // one index, which lets the step cache below use the index as part of its key. Adding can
  // reallocate the pool and invalidate references into it.
  auto intern = [&](const Set& s) -> std::uint32_t {
    auto [it, inserted] = interned.emplace(s, static_cast<std::uint32_t>(pool.size()));
    if (inserted) pool.push_back(s);
    return it->second;
  };
  std::vector<std::uint32_t> rowOf(m);
  {
    Set last{};
    bool any = false;
    for (std::uint16_t s : index.statesOf[symbols[m - 1]]) {
      if (lastNeedsBits && t.cells[s].nbBits == 0) continue;
      last[s >> 6] |= std::uint64_t{1} << (s & 63);
      any = true;
    }
    if (!any) return false;
    rowOf[m - 1] = intern(last);
  }
  // Per state: the words and mask of its successor range.
  struct Range {
    std::uint16_t word;
    std::uint16_t count;
    std::uint64_t mask;
  };
  std::vector<Range> ranges(size);
  for (std::uint32_t s = 0; s < size; ++s) {
    const FseCell& c = t.cells[s];
    const std::uint32_t lo = c.baseline;
    const std::uint32_t hi = std::min<std::uint32_t>(size, lo + (1u << c.nbBits));
    const std::uint32_t width = hi - lo;
    // Example: baseline 32 with nbBits 4 covers states 32 to 47, giving word 0 and a mask of 16
    // ones shifted left by 32. A width of 64 is handled apart because shifting a 64-bit value by
    // 64 is undefined.
    if ((lo & 63) + width <= 64) {
      ranges[s] = Range{static_cast<std::uint16_t>(lo >> 6), 1,
                        (width == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << width) - 1)) << (lo & 63)};
    } else {
      // Aligned blocks wider than a word cover whole words.
      ranges[s] = Range{static_cast<std::uint16_t>(lo >> 6), static_cast<std::uint16_t>((width + 63) / 64),
                        ~std::uint64_t{0}};
    }
  }
  // The set at i depends only on symbol i and the set at i + 1.
  std::unordered_map<std::uint64_t, std::uint32_t> steps;
  for (std::size_t i = m - 1; i-- > 0;) {
    // Symbol in the upper half, set index in the lower half, so distinct pairs cannot collide.
    // Long runs of repeated symbols usually settle on a few sets and are then answered from the
    // cache.
    const std::uint64_t key = (static_cast<std::uint64_t>(symbols[i]) << 32) | rowOf[i + 1];
    auto hit = steps.find(key);
    if (hit != steps.end()) {
      rowOf[i] = hit->second;
      continue;
    }
    // This reference points into the pool and must not be used after the intern call at the end of
    // the step, which may move the pool's storage.
    const Set& next = pool[rowOf[i + 1]];
    Set cur{};
    bool found = false;
    for (std::uint16_t s : index.statesOf[symbols[i]]) {
      const Range& r = ranges[s];
      bool live = false;
      for (std::uint32_t w = 0; w < r.count && !live; ++w) live = (next[r.word + w] & r.mask) != 0;
      if (live) {
        cur[s >> 6] |= std::uint64_t{1} << (s & 63);
        found = true;
      }
    }
    // No state holding this symbol can lead to the rest of the sequence, so no path exists through
    // this table.
    if (!found) return false;
    rowOf[i] = intern(cur);
    steps.emplace(key, rowOf[i]);
  }
  auto row = [&](std::size_t i) { return pool[rowOf[i]].data(); };
  // Scans the half-open range [lo, hi) word by word. The first span only runs to the next word
  // boundary, after which lo is a multiple of 64. For lo = 70 and hi = 80, it tests bits 6 to 15
  // of word 1.
  auto lowestIn = [&](const std::uint64_t* bits, std::uint32_t lo, std::uint32_t hi) -> std::uint32_t {
    while (lo < hi) {
      const std::uint32_t w = lo >> 6;
      const std::uint32_t offset = lo & 63;
      const std::uint32_t span = std::min<std::uint32_t>(64 - offset, hi - lo);
      const std::uint64_t mask = span == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << span) - 1) << offset;
      if (const std::uint64_t hit = bits[w] & mask) return (w << 6) + static_cast<std::uint32_t>(__builtin_ctzll(hit));
      lo += span;
    }
    return kNoPos;
  };
  path->states.resize(m);
  // The backward pass returned early on any empty set, so row(0) has at least one state here. By
  // construction each state in a row also has a successor in the next row, so the walk below does
  // not dead-end.
  std::uint32_t state = lowestIn(row(0), 0, size);
  std::uint64_t bits = static_cast<std::uint64_t>(t.tableLog);
  for (std::size_t i = 0; i < m; ++i) {
    path->states[i] = static_cast<std::uint16_t>(state);
    // The last state is only emitted, never updated, so its nbBits are not counted.
    if (i + 1 == m) break;
    const FseCell& c = t.cells[state];
    bits += c.nbBits;
    state = lowestIn(row(i + 1), c.baseline, std::min<std::uint32_t>(size, c.baseline + (1u << c.nbBits)));
  }
  path->bits = bits;
  return true;
}

// Normalises a histogram to 2^log: every present symbol gets at least 1; excess is taken from the first
// largest value above 1, a shortfall goes to the largest fractional remainder (ties: larger value, then
// first), with remainders computed once.
bool normalizeCounts(const std::vector<std::uint32_t>& counts, int log, FseDistribution& out) {
  std::uint64_t total = 0;
  for (std::uint32_t c : counts) total += c;
  if (total == 0) return false;
  const std::int64_t target = std::int64_t{1} << log;
  out.tableLog = log;
  out.counts.assign(counts.size(), 0);
  std::vector<double> remainder(counts.size(), -1.0);
  std::int64_t sum = 0;
  for (std::size_t s = 0; s < counts.size(); ++s) {
    if (counts[s] == 0) continue;
    // Widened to 64 bits before the shift so that large counts do not overflow.
    const std::uint64_t scaled = static_cast<std::uint64_t>(counts[s]) << log;
    std::int64_t v = static_cast<std::int64_t>(scaled / total);
    // Taken before v is raised to 1, so a rare symbol keeps the fraction of its true share.
    remainder[s] = static_cast<double>(scaled % total) / static_cast<double>(total);
    if (v < 1) v = 1;
    out.counts[s] = static_cast<std::int16_t>(v);
    sum += v;
  }
  // Raising rare symbols to 1 can overshoot. For counts {14, 1, 1} and log 2 the shares are 3, 1
  // and 1, a sum of 5 against a target of 4, and one step gives {2, 1, 1}. If every count is
  // already 1 there is nothing to take, meaning more symbols than states, and the function fails.
  while (sum > target) {
    int best = -1;
    for (std::size_t s = 0; s < counts.size(); ++s) {
      if (out.counts[s] > 1 && (best < 0 || out.counts[s] > out.counts[best])) best = static_cast<int>(s);
    }
    if (best < 0) return false;
    --out.counts[best];
    --sum;
  }
  // The whole shortfall goes to a single symbol. Counts {1, 1, 1} with log 5 give 10 each and a
  // sum of 30; the remainders tie, so the first symbol receives both missing states and the result
  // is {12, 10, 10}.
  if (sum < target) {
    int best = -1;
    for (std::size_t s = 0; s < counts.size(); ++s) {
      if (counts[s] == 0) continue;
      if (best < 0 || remainder[s] > remainder[best] ||
          (remainder[s] == remainder[best] && out.counts[s] > out.counts[best])) {
        best = static_cast<int>(s);
      }
    }
    out.counts[best] = static_cast<std::int16_t>(out.counts[best] + (target - sum));
  }
  // Trailing zero counts are not part of the description.
  while (!out.counts.empty() && out.counts.back() == 0) out.counts.pop_back();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Huffman literals.

struct HuffCode {
  std::uint16_t code = 0;
  std::uint8_t bits = 0;
};

struct HuffEncoder {
  std::array<HuffCode, 256> codes{};
  bool valid = false;
};

// Codes of a decoding table (the canonical codes of its weights).
HuffEncoder encoderFromTable(const HuffTable& table) {
  // A code of nbBits bits fills a run of 2^(maxBits - nbBits) adjacent cells, so the top bits of
  // any cell index in that run are the code. With maxBits 4, a 1-bit code filling cells 8 to 15 is
  // first met at 8, and 8 >> 3 gives code 1. Symbols absent from the table keep bits = 0, which
  // buildLiterals reads as "no code".
  HuffEncoder enc;
  std::array<bool, 256> seen{};
  for (std::size_t i = 0; i < table.cells.size(); ++i) {
    const HuffCell c = table.cells[i];
    if (seen[c.symbol] || c.nbBits == 0) continue;
    seen[c.symbol] = true;
    enc.codes[c.symbol] = HuffCode{static_cast<std::uint16_t>(i >> (table.maxBits - c.nbBits)), c.nbBits};
  }
  enc.valid = true;
  return enc;
}

// Huffman code lengths by repeated merging of the two least frequent nodes (ties: lower smallest symbol).
bool huffmanLengths(const std::vector<std::uint32_t>& counts, std::vector<int>& lengths) {
  // Nodes are stored leaves first, with each parent appended after its children. Live nodes cover
  // disjoint symbol sets, so their smallest symbols differ and the tie-break always decides,
  // making the tree deterministic.
  struct Node {
    std::uint64_t count;
    int minSymbol;
    int parent;
  };
  std::vector<Node> nodes;
  std::vector<int> live;
  std::vector<int> leafOf(counts.size(), -1);
  for (std::size_t s = 0; s < counts.size(); ++s) {
    if (counts[s] == 0) continue;
    leafOf[s] = static_cast<int>(nodes.size());
    live.push_back(static_cast<int>(nodes.size()));
    nodes.push_back(Node{counts[s], static_cast<int>(s), -1});
  }
  // A tree needs two leaves; a single symbol would get a code of length 0.
  if (live.size() < 2) return false;
  auto less = [&](int a, int b) {
    return nodes[a].count != nodes[b].count ? nodes[a].count < nodes[b].count : nodes[a].minSymbol < nodes[b].minSymbol;
  };
  while (live.size() > 1) {
    std::size_t i1 = 0;
    for (std::size_t i = 1; i < live.size(); ++i) {
      if (less(live[i], live[i1])) i1 = i;
    }
    const int a = live[i1];
    live.erase(live.begin() + static_cast<std::ptrdiff_t>(i1));
    std::size_t i2 = 0;
    for (std::size_t i = 1; i < live.size(); ++i) {
      if (less(live[i], live[i2])) i2 = i;
    }
    const int b = live[i2];
    live.erase(live.begin() + static_cast<std::ptrdiff_t>(i2));
    const int parent = static_cast<int>(nodes.size());
    nodes.push_back(Node{nodes[a].count + nodes[b].count, std::min(nodes[a].minSymbol, nodes[b].minSymbol), -1});
    nodes[a].parent = parent;
    nodes[b].parent = parent;
    live.push_back(parent);
  }
  lengths.assign(counts.size(), 0);
  for (std::size_t s = 0; s < counts.size(); ++s) {
    if (leafOf[s] < 0) continue;
    int depth = 0;
    // A symbol's code length is the number of links from its leaf up to the root. Counts {5, 2, 1}
    // merge the last two first and give lengths {1, 2, 2}. No length limit is applied here;
    // buildNewHuffman rejects trees that are too deep.
    for (int n = leafOf[s]; nodes[n].parent >= 0; n = nodes[n].parent) ++depth;
    lengths[s] = depth;
  }
  return true;
}

// Encodes Huffman weights with FSE (two interleaved states); empty when no candidate works.
ZstdBytes compressWeights(const std::vector<std::uint8_t>& weights) {
  // Needs at least two weights, since the interleaved states each emit at least one, and weight
  // values of at most 12 to stay inside the histogram. The caller gets here only with more than
  // 128 weights.
  const std::size_t n = weights.size();
  std::vector<std::uint32_t> hist(13, 0);
  for (std::uint8_t w : weights) hist[w]++;
  ZstdBytes best;
  for (int log : {6, 5}) {
    FseDistribution candidates[2];
    const bool histogramOk = normalizeCounts(hist, log, candidates[0]);
    {
      // Flat: one per present value, then the rest handed out in turn in ascending order.
      FseDistribution& flat = candidates[1];
      flat.tableLog = log;
      flat.counts.assign(hist.size(), 0);
      std::vector<int> present;
      for (std::size_t v = 0; v < hist.size(); ++v) {
        if (hist[v]) {
          present.push_back(static_cast<int>(v));
          flat.counts[v] = 1;
        }
      }
      // With log 5 and three present values, 29 states remain after giving each value one, and the
      // round-robin ends at 11, 11 and 10.
      int left = (1 << log) - static_cast<int>(present.size());
      for (std::size_t k = 0; left > 0; k = (k + 1) % present.size(), --left) flat.counts[present[k]]++;
      if (left < 0) continue;
      while (!flat.counts.empty() && flat.counts.back() == 0) flat.counts.pop_back();
    }
    for (int c = 0; c < 2; ++c) {
      if (c == 0 && !histogramOk) continue;
      const FseDistribution& dist = candidates[c];
      ZstdBytes body;
      writeNCount(dist, body);
      FseDistribution check;
      FseTable table;
      try {
        // The table is built from the description as read back, so the paths are searched in the
        // same table the reader will derive. A description the reader would refuse drops this
        // candidate only.
        readNCount(body.data(), body.size(), 15, 7, check);
        buildFseTable(check, table);
      } catch (const ZstdError&) {
        continue;
      }
      // Lane 0 emits the weights at even positions, lane 1 the odd ones. The lane holding weight n-2
      // ends the stream by reading past it, so its last state must read at least one bit.
      std::vector<std::uint8_t> lanes[2];
      for (std::size_t i = 0; i < n; ++i) lanes[i & 1].push_back(weights[i]);
      // With n = 255, weight 253 is the last one at which the reader tries an update, and it
      // belongs to lane 1. The failed update tells the reader to emit the other lane's final state
      // and stop.
      const int overflowLane = static_cast<int>((n - 2) & 1);
      FseIndex index(table);
      FsePath paths[2];
      if (!findFsePath(index, lanes[0].data(), lanes[0].size(), overflowLane == 0, &paths[0]) ||
          !findFsePath(index, lanes[1].data(), lanes[1].size(), overflowLane == 1, &paths[1])) {
        continue;
      }
      // Reads: state1, state2, then per step the update bits of the state just emitted, alternating,
      // for every weight but the last two. Written in reverse.
      struct Piece {
        std::uint32_t value;
        unsigned bits;
      };
      std::vector<Piece> reads;
      reads.push_back({paths[0].states[0], static_cast<unsigned>(table.tableLog)});
      reads.push_back({paths[1].states[0], static_cast<unsigned>(table.tableLog)});
      for (std::size_t i = 0; i + 2 < n; ++i) {
        const FsePath& p = paths[i & 1];
        const std::size_t k = i >> 1;
        const FseCell& cell = table.cells[p.states[k]];
        // Weight i is entry i >> 1 of its lane. The reader adds the value it reads to the cell's
        // baseline, so the difference to the next state is what must be stored.
        reads.push_back({static_cast<std::uint32_t>(p.states[k + 1] - cell.baseline), cell.nbBits});
      }
      ZstdBytes stream;
      BitWriter bw(stream);
      for (std::size_t r = reads.size(); r-- > 0;) bw.add(reads[r].value, reads[r].bits);
      bw.close();
      ZstdBytes candidate = body;
      candidate.insert(candidate.end(), stream.begin(), stream.end());
      // The size goes into the first byte of the tree description, where values from 128 up mean
      // directly stored weights, so an FSE form must stay below 128 bytes.
      if (candidate.size() >= 128) continue;
      try {
        // Decodes the candidate again and keeps it only if it reproduces the weights exactly; a
        // decoding error also just discards it.
        if (decodeFseWeights(candidate.data(), candidate.size()) != weights) continue;
      } catch (const std::exception&) {
        continue;
      }
      // The strict comparison keeps the earlier candidate on ties: log 6 before 5, and the
      // histogram before the flat distribution.
      if (best.empty() || candidate.size() < best.size()) best = std::move(candidate);
    }
  }
  return best;
}

// A Huffman table for new literals: weights, the tree description and the codes.
struct NewHuffman {
  ZstdBytes description;
  HuffTable table;
  HuffEncoder encoder;
};

bool buildNewHuffman(const std::uint8_t* lit, std::size_t n, NewHuffman& out) {
  // Requires at least one literal, otherwise the downward scan for the highest used symbol would
  // leave the array. buildLiterals calls this only from 8 literals up.
  std::vector<std::uint32_t> counts(256, 0);
  for (std::size_t i = 0; i < n; ++i) counts[lit[i]]++;
  int maxSymbol = 255;
  while (counts[maxSymbol] == 0) --maxSymbol;
  int distinct = 0;
  for (std::uint32_t c : counts) distinct += c ? 1 : 0;
  if (distinct < 2) return false;
  counts.resize(static_cast<std::size_t>(maxSymbol) + 1);
  // The format omits the weight of the last symbol, which the reader derives from the others. The
  // extra symbol takes that place, so all used symbols have explicit weights. When byte 255
  // occurs, it is itself the last symbol and its weight is the implicit one.
  if (maxSymbol < 255) counts.push_back(1);  // the dummy symbol, whose weight stays implicit
  std::vector<int> lengths;
  if (!huffmanLengths(counts, lengths)) return false;
  const int longest = *std::max_element(lengths.begin(), lengths.end());
  // Zstandard allows literal codes of at most 11 bits. Deeper trees are not rebalanced; the caller
  // falls back to its other literal forms.
  if (longest > 11) return false;
  std::vector<std::uint8_t> weights(counts.size() - 1);
  for (std::size_t s = 0; s + 1 < counts.size(); ++s) {
    // Shorter codes get larger weights and absent symbols get 0. Lengths {1, 2, 2} become weights
    // 2, 1 and an implicit 1, whose shares 2 + 1 + 1 add up to a power of two, as a complete code
    // must.
    weights[s] = lengths[s] ? static_cast<std::uint8_t>(longest + 1 - lengths[s]) : 0;
  }
  try {
    buildHuffmanTable(weights, out.table);
  } catch (const ZstdError&) {
    return false;
  }
  out.description.clear();
  // Direct form: the first byte is 127 plus the number of weights, which reaches 255 at 128
  // weights, then two weights share a byte with the earlier one in the high half. An odd count
  // leaves the last low half zero.
  if (weights.size() <= 128) {
    out.description.push_back(static_cast<std::uint8_t>(127 + weights.size()));
    for (std::size_t i = 0; i < weights.size(); i += 2) {
      const std::uint8_t lo = i + 1 < weights.size() ? weights[i + 1] : 0;
      out.description.push_back(static_cast<std::uint8_t>((weights[i] << 4) | lo));
    }
  } else {
    ZstdBytes fse = compressWeights(weights);
    if (fse.empty()) return false;
    out.description.push_back(static_cast<std::uint8_t>(fse.size()));
    out.description.insert(out.description.end(), fse.begin(), fse.end());
  }
  out.encoder = encoderFromTable(out.table);
  return true;
}

void huffmanStream(const HuffEncoder& enc, const std::uint8_t* lit, std::size_t n, ZstdBytes& out) {
  BitWriter bw(out);
  // Literals go in last to first because the reader starts at the end of the stream, so it gets
  // lit[0] first. Every literal must have a code: one with bits = 0 would silently write nothing.
  for (std::size_t i = n; i-- > 0;) {
    const HuffCode c = enc.codes[lit[i]];
    bw.add(c.code, c.bits);
  }
  bw.close();
}

// Builds the body (streams, and jump table for four) of Huffman literals; returns the stream count
// used, or 0 when neither form applies.
int huffmanBody(const HuffEncoder& enc, std::size_t descriptionSize, const std::uint8_t* lit, std::size_t n,
                ZstdBytes& body) {
  ZstdBytes one;
  bool oneOk = false;
  // The single-stream header has 10-bit fields for both sizes, and the compressed size includes
  // the tree description.
  if (n <= 1023) {
    huffmanStream(enc, lit, n, one);
    oneOk = descriptionSize + one.size() <= 1023;
  }
  ZstdBytes four;
  bool fourOk = false;
  if (n >= 16) {
    // The first three streams hold the same number of literals and the fourth takes the rest: 17
    // literals split into 5, 5, 5 and 2. The lower bound of 16 also keeps the last count from
    // going negative, as it would for 5 literals.
    const std::size_t per = (n + 3) / 4;
    ZstdBytes s[4];
    for (int k = 0; k < 4; ++k) {
      const std::size_t start = per * k;
      const std::size_t count = k < 3 ? per : n - 3 * per;
      huffmanStream(enc, lit + start, count, s[k]);
    }
    // The jump table stores three 16-bit sizes. The fourth size is not stored because the reader
    // infers it from the total, so only the first three are limited.
    if (s[0].size() <= 65535 && s[1].size() <= 65535 && s[2].size() <= 65535) {
      for (int k = 0; k < 3; ++k) {
        four.push_back(static_cast<std::uint8_t>(s[k].size()));
        four.push_back(static_cast<std::uint8_t>(s[k].size() >> 8));
      }
      for (int k = 0; k < 4; ++k) four.insert(four.end(), s[k].begin(), s[k].end());
      fourOk = descriptionSize + four.size() <= 262143;
    }
  }
  if (oneOk && (!fourOk || one.size() <= four.size())) {
    body = std::move(one);
    return 1;
  }
  if (fourOk) {
    body = std::move(four);
    return 4;
  }
  return 0;
}

// Header of a Huffman-coded literals section (type 2 or 3).
bool compressedLiteralsHeader(int type, int streams, std::size_t regen, std::size_t compressed, ZstdBytes& out) {
  // Bits 0 and 1 hold the type, bits 2 and 3 the size format, then come the regenerated size and
  // the compressed size. Format 0 is the only one meaning a single stream.
  if (streams == 1) {
    if (regen > 1023 || compressed > 1023) return false;
    const std::uint32_t h = static_cast<std::uint32_t>(type) | (static_cast<std::uint32_t>(regen) << 4) |
                            (static_cast<std::uint32_t>(compressed) << 14);
    putLe(out, h, 3);
    return true;
  }
  // The smallest layout that holds both sizes is used: 10, 14 or 18 bits each, filling 3, 4 or 5
  // bytes with the 4 leading bits. Type 2 with sizes 1000 and 600 gives 2 + 4 + 16000 + 9830400 =
  // 9846406.
  if (regen <= 1023 && compressed <= 1023) {
    const std::uint32_t h = static_cast<std::uint32_t>(type) | (1u << 2) | (static_cast<std::uint32_t>(regen) << 4) |
                            (static_cast<std::uint32_t>(compressed) << 14);
    putLe(out, h, 3);
  } else if (regen <= 16383 && compressed <= 16383) {
    const std::uint32_t h = static_cast<std::uint32_t>(type) | (2u << 2) | (static_cast<std::uint32_t>(regen) << 4) |
                            (static_cast<std::uint32_t>(compressed) << 18);
    putLe(out, h, 4);
  } else if (regen <= 262143 && compressed <= 262143) {
    // 64-bit arithmetic is needed because the compressed size reaches up to bit 39.
    const std::uint64_t h = static_cast<std::uint64_t>(type) | (3u << 2) | (static_cast<std::uint64_t>(regen) << 4) |
                            (static_cast<std::uint64_t>(compressed) << 22);
    putLe(out, h, 5);
  } else {
    return false;
  }
  return true;
}

void rawOrRleLiteralsHeader(int type, std::size_t n, ZstdBytes& out) {
  // Short sizes use one byte with 5 bits of size, medium ones 12 bits, larger ones 20 bits. For a
  // raw section of 100 literals the bytes are 68 (format bit 4 plus low nibble 4 shifted to 64)
  // and 6.
  if (n <= 31) {
    out.push_back(static_cast<std::uint8_t>(type | (n << 3)));
  } else if (n <= 4095) {
    out.push_back(static_cast<std::uint8_t>(type | (1 << 2) | ((n & 15) << 4)));
    out.push_back(static_cast<std::uint8_t>(n >> 4));
  } else {
    out.push_back(static_cast<std::uint8_t>(type | (3 << 2) | ((n & 15) << 4)));
    out.push_back(static_cast<std::uint8_t>(n >> 4));
    out.push_back(static_cast<std::uint8_t>(n >> 12));
  }
}

// The Huffman table the reader currently holds, usable for a type 3 section without sending a
// description.
struct PreviousHuffman {
  bool present = false;
  HuffTable table;
  HuffEncoder encoder;
};

// Builds the shortest literals section. `newTable` is set when a new Huffman table won.
bool buildLiterals(const std::uint8_t* lit, std::size_t n, const PreviousHuffman& previous, ZstdBytes& section,
                   std::optional<NewHuffman>& newTable) {
  // The largest size the 20-bit field of the raw and RLE header can hold.
  if (n > 1048575) return false;
  newTable.reset();
  section.clear();
  // Raw is the starting point and needs no conditions, so later forms only have to be strictly
  // smaller to replace it.
  rawOrRleLiteralsHeader(0, n, section);
  section.insert(section.end(), lit, lit + n);
  if (n > 0 && std::all_of(lit, lit + n, [&](std::uint8_t b) { return b == lit[0]; })) {
    ZstdBytes rle;
    rawOrRleLiteralsHeader(1, n, rle);
    rle.push_back(lit[0]);
    if (rle.size() < section.size()) section = std::move(rle);
  }
  if (n >= 8) {
    NewHuffman huff;
    if (buildNewHuffman(lit, n, huff)) {
      ZstdBytes body;
      const int streams = huffmanBody(huff.encoder, huff.description.size(), lit, n, body);
      ZstdBytes candidate;
      // The compressed size in the header counts the tree description as well as the streams.
      if (streams && compressedLiteralsHeader(2, streams, n, huff.description.size() + body.size(), candidate)) {
        candidate.insert(candidate.end(), huff.description.begin(), huff.description.end());
        candidate.insert(candidate.end(), body.begin(), body.end());
        if (candidate.size() < section.size()) {
          section = std::move(candidate);
          newTable = std::move(huff);
        }
      }
    }
  }
  // Reuses the previous table, saving the description. This only works if that table has a code
  // for every literal in this block.
  if (previous.present && n > 0) {
    bool covered = true;
    for (std::size_t i = 0; i < n && covered; ++i) covered = previous.encoder.codes[lit[i]].bits != 0;
    if (covered) {
      ZstdBytes body;
      const int streams = huffmanBody(previous.encoder, 0, lit, n, body);
      ZstdBytes candidate;
      if (streams && compressedLiteralsHeader(3, streams, n, body.size(), candidate)) {
        candidate.insert(candidate.end(), body.begin(), body.end());
        if (candidate.size() < section.size()) {
          section = std::move(candidate);
          // The earlier winner was a new table, but it is no longer part of the section. Leaving
          // it set would make the caller record a table the reader never receives.
          newTable.reset();
        }
      }
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Sequences section.

struct Sequence {
  std::uint32_t litLength;
  // Distance plus 3. The format reserves values 1 to 3 for repeat offsets, which the planner does
  // not emit.
  std::uint32_t offsetValue;
  std::uint32_t matchLength;
};

struct FieldChoice {
  int mode = 0;  // 0 predefined, 2 FSE-compressed, 3 repeat
  FseTable table;
  ZstdBytes description;
  FsePath path;
  // In bits, including the table description; comparisons between modes use this exact figure.
  std::uint64_t cost = kNoCost;
};

// Plain mean over the symbol's states, good enough for ranking tables before the costly path
// search. The symbol must occur in the table, or the division is by zero.
double averageBits(const FseTable& t, const FseIndex& index, std::uint8_t symbol) {
  const auto& states = index.statesOf[symbol];
  double sum = 0;
  for (std::uint16_t s : states) sum += t.cells[s].nbBits;
  return sum / static_cast<double>(states.size());
}

// Chooses the table for one field: predefined, the previous table (repeat), or a new FSE table.
bool chooseField(const std::vector<std::uint8_t>& codes, const FseDistribution& predefined, const FseTable* previous,
                 int maxLog, int maxSymbol, FieldChoice& choice) {
  const std::size_t m = codes.size();
  // Codes index this histogram directly, so they must not exceed maxSymbol.
  std::vector<std::uint32_t> hist(maxSymbol + 1, 0);
  for (std::uint8_t c : codes) hist[c]++;
  int distinct = 0;
  for (std::uint32_t h : hist) distinct += h ? 1 : 0;

  FseTable predefinedTable;
  buildFseTable(predefined, predefinedTable);
  {
    FseIndex index(predefinedTable);
    FsePath path;
    // The predefined table sets the cost the others must beat. If it cannot express the codes, the
    // whole field fails, even if another table could have.
    if (!findFsePath(index, codes.data(), m, false, &path)) return false;
    choice.mode = 0;
    choice.table = predefinedTable;
    choice.path = std::move(path);
    choice.cost = choice.path.bits;
    choice.description.clear();
  }
  auto estimate = [&](const FseTable& t, std::uint64_t descriptionBits) -> double {
    FseIndex index(t);
    double bits = static_cast<double>(t.tableLog) + static_cast<double>(descriptionBits);
    for (std::size_t s = 0; s < hist.size(); ++s) {
      if (!hist[s]) continue;
      // A huge estimate rules out a table that lacks a needed symbol, so no path search is spent
      // on it.
      if (!index.has(static_cast<std::uint8_t>(s))) return 1e300;
      bits += static_cast<double>(hist[s]) * averageBits(t, index, static_cast<std::uint8_t>(s));
    }
    return bits;
  };
  // The estimate is approximate, so a table up to 16 bits worse than the current choice still gets
  // an exact search. The path's real bit count then decides.
  if (previous != nullptr && estimate(*previous, 0) < static_cast<double>(choice.cost) + 16) {
    FseIndex index(*previous);
    FsePath path;
    if (findFsePath(index, codes.data(), m, false, &path) && path.bits < choice.cost) {
      choice.mode = 3;
      choice.table = *previous;
      choice.path = std::move(path);
      choice.cost = choice.path.bits;
      choice.description.clear();
    }
  }
  if (distinct >= 2) {
    // The smallest log tried must leave at least one state per distinct code: 36 distinct codes
    // need log 6.
    int minLog = 5;
    while ((1 << minLog) < distinct) ++minLog;
    // Larger tables rarely pay off for few sequences, so the log grows with their number. For m =
    // 100, highBit(99) is 6, the limit becomes 7, and logs 5 to 7 are tried if maxLog allows.
    int upper = highBit(static_cast<std::uint32_t>(std::max<std::size_t>(m - 1, 1))) + 1;
    upper = std::max(minLog, std::min(maxLog, upper));
    struct Candidate {
      double estimate;
      FseTable table;
      ZstdBytes description;
    };
    std::vector<Candidate> candidates;
    for (int log = minLog; log <= upper && log <= maxLog; ++log) {
      FseDistribution dist;
      if (!normalizeCounts(hist, log, dist)) continue;
      Candidate c;
      try {
        writeNCount(dist, c.description);
        buildFseTable(dist, c.table);
      } catch (const ZstdError&) {
        unsupported("FSE: invalid normalized sum");
      }
      c.estimate = estimate(c.table, c.description.size() * 8);
      candidates.push_back(std::move(c));
    }
    // Stable order keeps the smaller table log first when estimates are equal. Only the two best
    // estimates go on to the exact search.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.estimate < b.estimate; });
    for (std::size_t k = 0; k < candidates.size() && k < 2; ++k) {
      Candidate& c = candidates[k];
      if (!(c.estimate < static_cast<double>(choice.cost) + 16)) continue;
      FseIndex index(c.table);
      FsePath path;
      if (!findFsePath(index, codes.data(), m, false, &path)) continue;
      const std::uint64_t cost = path.bits + c.description.size() * 8;
      if (cost < choice.cost) {
        choice.mode = 2;
        choice.table = std::move(c.table);
        choice.description = std::move(c.description);
        choice.path = std::move(path);
        choice.cost = cost;
      }
    }
  }
  return true;
}

// The tables the last compressed block used, whatever their mode, because repeat mode refers to
// the latest table in use, including a predefined one.
struct PreviousTables {
  bool present = false;
  FseTable ll, of, ml;
};

bool buildSequences(const std::vector<Sequence>& seqs, const PreviousTables& previous, ZstdBytes& section,
                    FseTable* usedTables) {
  const std::size_t n = seqs.size();
  // The three-byte count form stores n - 0x7F00 in 16 bits, so it ends at 32512 + 65535 = 98047.
  // An empty list is refused, so a block without matches is not compressed.
  if (n == 0 || n > 98047) return false;
  std::vector<std::uint8_t> llCodes(n), ofCodes(n), mlCodes(n);
  for (std::size_t i = 0; i < n; ++i) {
    llCodes[i] = static_cast<std::uint8_t>(literalLengthCode(seqs[i].litLength));
    mlCodes[i] = static_cast<std::uint8_t>(matchLengthCode(seqs[i].matchLength));
    const int of = highBit(seqs[i].offsetValue);
    // Checked before chooseField, whose first step needs every code to be present in the
    // predefined offset table.
    if (of > 28) return false;
    ofCodes[i] = static_cast<std::uint8_t>(of);
  }
  FieldChoice ll, of, ml;
  if (!chooseField(llCodes, predefinedLiteralLengths(), previous.present ? &previous.ll : nullptr,
                   kMaxLiteralLengthLog, kMaxLiteralLengthSymbol, ll) ||
      !chooseField(ofCodes, predefinedOffsets(), previous.present ? &previous.of : nullptr, kMaxOffsetLog,
                   kMaxOffsetSymbol, of) ||
      !chooseField(mlCodes, predefinedMatchLengths(), previous.present ? &previous.ml : nullptr,
                   kMaxMatchLengthLog, kMaxMatchLengthSymbol, ml)) {
    return false;
  }
  section.clear();
  // Example: 300 sequences give the bytes 129 and 44, since 300 = 1 * 256 + 44. Below 0x7F00 the
  // first byte of the two-byte form is at most 254, which keeps 255 free to announce the
  // three-byte form.
  if (n < 128) {
    section.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 0x7F00) {
    section.push_back(static_cast<std::uint8_t>((n >> 8) + 128));
    section.push_back(static_cast<std::uint8_t>(n));
  } else {
    section.push_back(255);
    section.push_back(static_cast<std::uint8_t>(n - 0x7F00));
    section.push_back(static_cast<std::uint8_t>((n - 0x7F00) >> 8));
  }
  // The mode byte holds literal lengths in the top two bits, then offsets, then match lengths; the
  // lowest two bits stay zero. The descriptions must follow in this same order.
  section.push_back(static_cast<std::uint8_t>((ll.mode << 6) | (of.mode << 4) | (ml.mode << 2)));
  section.insert(section.end(), ll.description.begin(), ll.description.end());
  section.insert(section.end(), of.description.begin(), of.description.end());
  section.insert(section.end(), ml.description.begin(), ml.description.end());

  // The reader takes: initial LL, OF, ML states; then per sequence OF, ML, LL extra bits and (except
  // after the last) LL, ML, OF update bits. Written in reverse.
  BitWriter bw(section);
  // Writes the move from sequence i to i + 1, so it must not be called for the last sequence.
  auto update = [&](const FieldChoice& f, std::size_t i) {
    const FseCell& cell = f.table.cells[f.path.states[i]];
    bw.add(static_cast<std::uint32_t>(f.path.states[i + 1] - cell.baseline), cell.nbBits);
  };
  for (std::size_t i = n; i-- > 0;) {
    if (i + 1 < n) {
      update(of, i);
      update(ml, i);
      update(ll, i);
    }
    const Sequence& s = seqs[i];
    const LengthCode& lc = kLiteralLengthCodes[llCodes[i]];
    const LengthCode& mc = kMatchLengthCodes[mlCodes[i]];
    bw.add(s.litLength - lc.baseline, lc.bits);
    bw.add(s.matchLength - mc.baseline, mc.bits);
    // The code is the position of the highest set bit and the bits below it go into the stream.
    // Distance 100 has offset value 103, so the code is 6 and the extra bits are 103 - 64 = 39.
    bw.add(s.offsetValue - (1u << ofCodes[i]), ofCodes[i]);
  }
  bw.add(ml.path.states[0], static_cast<unsigned>(ml.table.tableLog));
  bw.add(of.path.states[0], static_cast<unsigned>(of.table.tableLog));
  bw.add(ll.path.states[0], static_cast<unsigned>(ll.table.tableLog));
  bw.close();
  // Handed over in the order literal lengths, offsets, match lengths. The caller adopts them only
  // if it writes this block compressed.
  usedTables[0] = std::move(ll.table);
  usedTables[1] = std::move(of.table);
  usedTables[2] = std::move(ml.table);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Match planning.

struct Strategy {
  // Number of chain entries one search may visit; entries that fail the byte comparison count too.
  int chainLimit;
  // Score points, where a matched byte is worth 16, for a distance equal to one of the last three.
  // The first value must be the largest, because plan uses it as the upper bound of any bonus.
  int repScoreBonus[3];
  // How many positions after p may still displace a match found at p itself.
  int lazyDepth;
  // How many start positions, p included, are compared before a match is taken; 1 means only p.
  int searchWindow;
};

constexpr Strategy kFast{8, {48, 24, 12}, 0, 1};
constexpr Strategy kLazy{20, {64, 32, 16}, 2, 4};
constexpr Strategy kOptimal{40, {80, 40, 20}, 0, 16};

// Reads three bytes, so the position must have two more after it. The products wrap in 32 bits and
// the top 16 bits remain, matching the kHashBits size of the head table.
inline std::uint32_t hash3(const std::uint8_t* p) {
  const std::uint32_t h = p[0] * 2654435761u + p[1] * 2246822519u + p[2] * 3266489917u;
  return h >> 16;
}

// Hash chains over the whole input (dictionary history followed by the content), kept from block to
// block so every position is hashed once.
class Planner {
 public:
  Planner(const std::uint8_t* buffer, std::size_t size, const Strategy& strategy)
      : buf_(buffer), prev_(size, kNoPos), head_(std::size_t{1} << kHashBits, kNoPos), s_(strategy) {}

  // Plans the block [blockStart, blockEnd) of the buffer with history from historyStart.
  void plan(std::size_t historyStart, std::size_t blockStart, std::size_t blockEnd, std::uint32_t rep[3],
            std::vector<Sequence>& seqs, std::vector<std::uint8_t>& literals);

 private:
  struct Match {
    std::size_t pos = 0;
    std::uint32_t length = 0;
    std::uint32_t distance = 0;
    int score = 0;
  };
  // Goes in ascending order, so prev_[p] always points to an older position with the same hash.
  // The last position inserted must have three readable bytes, which is why callers stop at end -
  // 2.
  void insert(std::size_t from, std::size_t to) {
    for (std::size_t p = from; p < to; ++p) {
      const std::uint32_t h = hash3(buf_ + p);
      prev_[p] = head_[h];
      head_[h] = static_cast<std::uint32_t>(p);
    }
  }
  int bonus(std::uint32_t d, const std::uint32_t rep[3]) const {
    for (int k = 0; k < 3; ++k) {
      if (rep[k] == d) return s_.repScoreBonus[k];
    }
    return 0;
  }
  std::uint32_t commonLength(std::size_t a, std::size_t b, std::size_t end) const {
    // b < a; counts equal bytes from a and b, a limited by end.
    const std::size_t limit = end - a;
    std::size_t n = 0;
    // The XOR is non-zero where the words differ, and its lowest set bit lies in the first
    // differing byte: a lowest bit of 16 means two more equal bytes. Overlap between the two
    // ranges is fine, because b lies before a and stays inside the buffer.
    while (n + 8 <= limit) {
      const std::uint64_t x = load64(buf_ + a + n) ^ load64(buf_ + b + n);
      if (x) return static_cast<std::uint32_t>(n + (__builtin_ctzll(x) >> 3));
      n += 8;
    }
    while (n < limit && buf_[a + n] == buf_[b + n]) ++n;
    return static_cast<std::uint32_t>(n);
  }
  // Best candidate at p (score without any start penalty); length 0 when none.
  Match search(std::size_t p, std::size_t end, const std::uint32_t rep[3]) const {
    Match best;
    int examined = 0;
    // Starts from prev_[p], not from the head: the whole block is hashed before planning, so the
    // head may lie after p, while prev_ leads only to older positions. Candidates come nearest
    // first, so the distance test can end the walk.
    for (std::uint32_t cand = prev_[p]; cand != kNoPos && p - cand <= kMaxDistance && examined < s_.chainLimit;
         cand = prev_[cand]) {
      ++examined;
      if (buf_[cand] != buf_[p] || buf_[cand + 1] != buf_[p + 1] || buf_[cand + 2] != buf_[p + 2]) continue;
      const std::uint32_t d = static_cast<std::uint32_t>(p - cand);
      const int candidateBonus = bonus(d, rep);
      if (best.length != 0) {
        // A candidate shorter than this cannot beat the best: check its last byte first.
        const int needed = (best.score - candidateBonus + 15) / 16;
        // Example: with a best score of 160 and a candidate bonus of 48, needed is (160 - 48 + 15)
        // / 16 = 7, so byte 6 must match. The first three bytes were already compared, hence the
        // test for more than 3.
        if (needed > 3) {
          const std::size_t at = static_cast<std::size_t>(needed) - 1;
          if (p + at >= end || buf_[cand + at] != buf_[p + at]) continue;
        }
      }
      const std::uint32_t len = commonLength(p, cand, end);
      if (len < 3) continue;
      const int score = static_cast<int>(16 * len) + candidateBonus;
      if (best.length == 0 || score > best.score || (score == best.score && len > best.length)) {
        best = Match{p, len, d, score};
        // A match that reaches the end of the block cannot be exceeded in length, so the walk
        // stops.
        if (p + len == end) break;
      }
    }
    return best;
  }

  const std::uint8_t* buf_;
  std::vector<std::uint32_t> prev_;
  std::vector<std::uint32_t> head_;
  // Held by reference, so the strategy must outlive the planner; the ones passed in are namespace
  // constants.
  const Strategy& s_;
  std::size_t hashedUpTo_ = kNoPos;  // end of the last planned block, whose chains are in place
};

void Planner::plan(std::size_t historyStart, std::size_t blockStart, std::size_t blockEnd, std::uint32_t rep[3],
                   std::vector<Sequence>& seqs, std::vector<std::uint8_t>& literals) {
  seqs.clear();
  literals.clear();
  const std::size_t end = blockEnd;
  // Too short for any match. The chains and hashedUpTo_ stay untouched, so a block after this one
  // would be hashed afresh along with its history.
  if (blockEnd - blockStart < 3) {
    literals.assign(buf_ + blockStart, buf_ + blockEnd);
    return;
  }
  // Chains: reuse the previous block's when they cover exactly this history; else hash it all.
  if (hashedUpTo_ != blockStart) {
    // Clearing the heads is enough to drop the old chains, since prev_ is rewritten for every
    // position inserted again.
    std::fill(head_.begin(), head_.end(), kNoPos);
    insert(historyStart, end - 2);
  } else {
    insert(blockStart, end - 2);
  }
  hashedUpTo_ = end;
  const int maxBonus = s_.repScoreBonus[0];
  const std::size_t last = end - 3;  // last position with 3 bytes left
  std::size_t p = blockStart;
  std::size_t anchor = blockStart;
  while (p <= last) {
    Match best = search(p, end, rep);
    if (s_.searchWindow > 1) {
      const int bestScore0 = best.length ? best.score : 0;
      int bestScore = bestScore0;
      // Each byte of delay costs 8 points, half a matched byte, so a later start must win clearly.
      for (int a = 1; a < s_.searchWindow && p + a <= last; ++a) {
        const std::size_t q = p + a;
        // Upper bound for a match at q: every remaining byte matches and the best bonus applies.
        // The bound only falls as a grows, so no later start can win either and the loop ends.
        if (static_cast<int>((end - q) * 16) + maxBonus - 8 * a <= bestScore) break;
        // The same test that search applies to its first candidate, made here to skip pointless
        // calls.
        const std::uint32_t pred = prev_[q];
        if (pred == kNoPos || q - pred > kMaxDistance) continue;
        Match m = search(q, end, rep);
        if (m.length == 0) continue;
        const int adjusted = m.score - 8 * a;
        if (adjusted > bestScore) {
          // The reduced score is stored, so the lazy step sees the value that won here.
          m.score = adjusted;
          best = m;
          bestScore = adjusted;
        }
      }
    }
    if (s_.lazyDepth > 0 && best.length && best.pos == p) {
      const std::size_t beyond = end - (p + 3);
      // Keeps p + n at or before the last position that has three bytes left.
      const std::size_t depth = std::min<std::size_t>(static_cast<std::size_t>(s_.lazyDepth), beyond);
      for (std::size_t n = 1; n <= depth; ++n) {
        Match m = search(p + n, end, rep);
        // With 5 matched bytes and no bonus, the score is 80; a match at p + 1 needs more than 88,
        // so 6 bytes (96) suffice. After a replacement, the next position is compared with the new
        // score.
        if (m.length && m.score > best.score + 8 * static_cast<int>(n)) best = m;
      }
    }
    // Nothing found here: the byte stays between anchor and p and ends up in the literals of the
    // next sequence.
    if (best.length < 3) {
      ++p;
      continue;
    }
    const std::size_t q = best.pos;
    seqs.push_back(Sequence{static_cast<std::uint32_t>(q - anchor), best.distance + 3, best.length});
    literals.insert(literals.end(), buf_ + anchor, buf_ + q);
    // A sequence whose offset value is above 3 makes the reader shift its repeat history this way,
    // even if the distance was already in it. Within the planner, the history only affects scores.
    rep[2] = rep[1];
    rep[1] = rep[0];
    rep[0] = best.distance;
    p = q + best.length;
    anchor = p;
  }
  // Bytes after the last match have no sequence of their own; the reader appends the leftover
  // literals at the end of the block.
  literals.insert(literals.end(), buf_ + anchor, buf_ + end);
}

// The header holds the last-block flag in bit 0, the type in bits 1 and 2 and the size above them.
// For RLE the size is the number of repetitions and a single byte follows. A last raw block of 100
// bytes has the header 1 + 800 = 801.
void writeRawOrRle(ZstdBytes& out, const std::uint8_t* block, std::size_t size, bool last, bool allowRle) {
  const bool rle =
      allowRle && size > 0 && std::all_of(block, block + size, [&](std::uint8_t b) { return b == block[0]; });
  put24(out, static_cast<std::uint32_t>(last) | (static_cast<std::uint32_t>(rle ? 1 : 0) << 1) |
                 (static_cast<std::uint32_t>(size) << 3));
  if (rle) {
    out.push_back(block[0]);
  } else {
    out.insert(out.end(), block, block + size);
  }
}

}  // namespace

// Levels are clamped to 0 to 9: 0 stores raw blocks, 1 adds RLE, 2 and 3 use kFast, 4 to 6 kLazy
// and 7 to 9 kOptimal. Compressed blocks that do not beat the raw size are replaced by raw or RLE
// ones.
ZstdBytes zstdCompress(ZstdByteView data, const ZstdCompressOptions& options) {
  const int level = std::clamp(options.level, 0, 9);
  if (data.size() > 0xFFFFFFFFull) unsupported("contentSize must be a 32-bit non-negative integer");

  // Dictionary: a formatted one gives its id, content and repeat offsets; other bytes are raw content.
  std::uint32_t dictId = 0;
  ZstdByteView dictContent;
  std::uint32_t rep[3] = {1, 4, 8};
  if (options.dictionary) {
    const ZstdByteView bytes = options.dictionary->bytes;
    if (options.dictionary->id && *options.dictionary->id == 0) {
      unsupported("dictionary.id must be a 32-bit positive integer");
    }
    if (bytes.size() >= 8 && load32(bytes.data()) == kDictMagic) {
      // The reader's rules: parse the whole dictionary to find its content and repeat offsets.
      try {
        // Running the reader on a tiny fixed frame with this dictionary makes it parse the
        // dictionary, so its errors surface here before the walk below begins.
        ZstdDecompressOptions probe;
        probe.dictionary = *options.dictionary;
        static const std::uint8_t kEmptyFrame[] = {0x28, 0xB5, 0x2F, 0xFD, 0x20, 0x00, 0x01, 0x00, 0x00};
        (void)zstdDecompress(ZstdByteView(kEmptyFrame, sizeof kEmptyFrame), probe);
      } catch (const ZstdError& e) {
        unsupported(e.what());
      }
      dictId = load32(bytes.data() + 4);
      // Locate the content: walk the entropy section the same way the reader does.
      std::size_t pos = 8;
      HuffTable huff;
      pos += readHuffmanTree(bytes.data() + pos, bytes.size() - pos, huff);
      // A dictionary stores its tables as offsets, match lengths, literal lengths, a different
      // order from the sequences section. Only their sizes matter here: the tables are skipped and
      // not reused for coding.
      const int maxSymbols[3] = {kMaxOffsetSymbol, kMaxMatchLengthSymbol, kMaxLiteralLengthSymbol};
      const int maxLogs[3] = {kMaxOffsetLog, kMaxMatchLengthLog, kMaxLiteralLengthLog};
      for (int k = 0; k < 3; ++k) {
        FseDistribution dist;
        pos += readNCount(bytes.data() + pos, bytes.size() - pos, maxSymbols[k], maxLogs[k], dist);
      }
      // Three 32-bit repeat offsets follow the tables; they replace the format's defaults 1, 4 and
      // 8.
      for (int k = 0; k < 3; ++k) rep[k] = load32(bytes.data() + pos + 4 * k);
      pos += 12;
      dictContent = bytes.subspan(pos);
    } else {
      dictId = options.dictionary->id.value_or(0);
      dictContent = bytes;
    }
    // An id of 0 makes the header omit the field. The dictionary content is still used, so the
    // reader has to be given the dictionary some other way.
    if (options.noDictId) dictId = 0;
  }
  const std::size_t size = data.size();

  ZstdBytes out;
  out.reserve(size + size / 128 + 32);
  putLe(out, kFrameMagic, 4);
  const int fcsFlag = size <= 255 ? 0 : size <= 65790 ? 1 : 2;
  const int didFlag = dictId == 0 ? 0 : dictId <= 255 ? 1 : dictId <= 65535 ? 2 : 3;
  // Bit 0x20 marks a single segment: there is no window descriptor and the window is the content
  // size. It also makes size flag 0 mean a one-byte size field instead of none.
  out.push_back(static_cast<std::uint8_t>((fcsFlag << 6) | 0x20 | (options.checksum ? 4 : 0) | didFlag));
  static constexpr int kDidBytes[4] = {0, 1, 2, 4};
  putLe(out, dictId, kDidBytes[didFlag]);
  if (fcsFlag == 0) {
    putLe(out, size, 1);
  } else if (fcsFlag == 1) {
    // The two-byte form stores the size minus 256, so 300 bytes are written as 44.
    putLe(out, size - 256, 2);
  } else {
    putLe(out, size, 4);
  }

  const std::uint8_t* src = data.data();
  if (size == 0) {
    // Empty input still needs a block: this is a raw one of size 0 with the last-block flag set.
    put24(out, 1);
  } else if (level <= 1) {
    for (std::size_t pos = 0; pos < size; pos += kBlockMax) {
      const std::size_t n = std::min(kBlockMax, size - pos);
      writeRawOrRle(out, src + pos, n, pos + n == size, level == 1);
    }
  } else {
    const Strategy& strategy = level <= 3 ? kFast : level <= 6 ? kLazy : kOptimal;
    // One buffer: the last 128 KiB of the dictionary content, then the content.
    const std::size_t dictTail = std::min(dictContent.size(), kHistoryMax);
    std::vector<std::uint8_t> buffer;
    // The capacity covers everything inserted below. The planner keeps a raw pointer to this
    // storage, so the buffer must not change once the planner exists.
    buffer.reserve(dictTail + size + 8);
    buffer.insert(buffer.end(), dictContent.end() - static_cast<std::ptrdiff_t>(dictTail), dictContent.end());
    buffer.insert(buffer.end(), src, src + size);
    Planner planner(buffer.data(), buffer.size(), strategy);
    PreviousHuffman previousHuffman;
    PreviousTables previousTables;
    std::vector<Sequence> seqs;
    std::vector<std::uint8_t> literals;
    ZstdBytes litSection;
    ZstdBytes seqSection;
    for (std::size_t pos = 0; pos < size; pos += kBlockMax) {
      const std::size_t n = std::min(kBlockMax, size - pos);
      const bool last = pos + n == size;
      const std::size_t blockStart = dictTail + pos;
      const std::size_t historyStart = blockStart - std::min(blockStart, kHistoryMax);
      // Planning works on a copy, because the repeat offsets may advance only if this block is
      // written compressed; raw and RLE blocks leave the reader's offsets as they were.
      std::uint32_t plannedRep[3] = {rep[0], rep[1], rep[2]};
      planner.plan(historyStart, blockStart, blockStart + n, plannedRep, seqs, literals);
      bool written = false;
      if (!seqs.empty()) {
        std::optional<NewHuffman> newHuffman;
        FseTable used[3];
        if (buildLiterals(literals.data(), literals.size(), previousHuffman, litSection, newHuffman) &&
            buildSequences(seqs, previousTables, seqSection, used)) {
          const std::size_t body = litSection.size() + seqSection.size();
          // Compression must save at least one byte over the raw content. Both forms have the same
          // three-byte header, so it need not be counted.
          if (body < n && body <= kBlockMax) {
            put24(out, static_cast<std::uint32_t>(last) | (2u << 1) | (static_cast<std::uint32_t>(body) << 3));
            out.insert(out.end(), litSection.begin(), litSection.end());
            out.insert(out.end(), seqSection.begin(), seqSection.end());
            std::copy(plannedRep, plannedRep + 3, rep);
            // Literals stored raw, as RLE or with the previous table send no new one, so the
            // reader keeps its Huffman table and so does the writer.
            if (newHuffman) {
              previousHuffman.present = true;
              previousHuffman.table = std::move(newHuffman->table);
              previousHuffman.encoder = newHuffman->encoder;
            }
            // Unlike the Huffman table, these are replaced after every compressed block, since
            // each one carries sequences and therefore has three tables in use.
            previousTables.present = true;
            previousTables.ll = std::move(used[0]);
            previousTables.of = std::move(used[1]);
            previousTables.ml = std::move(used[2]);
            written = true;
          }
        }
      }
      // Reached when there were no matches, a section could not be built or the result was too
      // large. The carried state is unchanged, so the next block starts from what the reader
      // holds.
      if (!written) writeRawOrRle(out, src + pos, n, last, true);
    }
  }
  // The low 32 bits of the 64-bit hash over the uncompressed content, without any dictionary
  // bytes.
  if (options.checksum) putLe(out, static_cast<std::uint32_t>(XxHash64::hash(src, size)), 4);
  return out;
}

}  // namespace obx::core::codec
