/*
 * Computes two checksums and implements the error correction: a convolutional code with a
 * soft-decision Viterbi decoder, a 16 x 16 bit interleaver and a Reed-Solomon code with 32 parity
 * bytes. Each encoder and its decoder depend on shared conventions, such as the bit order of
 * kConvOutputs and generator roots starting at 2^0, so a change to one side must be made on the
 * other. The lookup tables are built at compile time, and the functions keep no state between
 * calls. Bad lengths and uncorrectable blocks come back as failed Results.
 */
#include "core/nearby/modem/fec.h"

#include <array>
#include <cmath>
#include <limits>

namespace obx::core::nearby::modem {

namespace {

// Entry i is the effect of shifting the low byte i out through eight steps, lowest bit first, with
// the reflected polynomial. crc32c can then take a whole byte per lookup.
constexpr std::array<std::uint32_t, 256> makeCrc32cTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr auto kCrc32cTable = makeCrc32cTable();

// Folds the bits onto bit 0 by XOR. For 11 (binary 1011) the steps give 1001, then 1101, whose
// lowest bit 1 is the parity of three ones.
constexpr unsigned parity7(unsigned v) {
  v ^= v >> 4;
  v ^= v >> 2;
  v ^= v >> 1;
  return v & 1u;
}

// Both coded bits of every 7-bit encoder window: bit 1 is the first (mask 121), bit 0 the second.
constexpr std::array<std::uint8_t, 128> makeConvOutputs() {
  std::array<std::uint8_t, 128> out{};
  for (unsigned w = 0; w < 128; ++w) {
    out[w] = static_cast<std::uint8_t>((parity7(w & kConvPolyA) << 1) | parity7(w & kConvPolyB));
  }
  return out;
}
constexpr auto kConvOutputs = makeConvOutputs();

// GF(2^8) with primitive polynomial 0x11D; exp is doubled so products need no reduction.
struct Gf256 {
  std::array<std::uint8_t, 512> exp{};
  std::array<int, 256> log{};
  constexpr Gf256() {
    unsigned x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = static_cast<std::uint8_t>(x);
      log[x] = i;
      x <<= 1;
      // Reduces as soon as the value leaves 8 bits: after 2^7 = 128 comes 256, which becomes 256 ^
      // 0x11D = 29.
      if (x & 0x100) x ^= 0x11D;
    }
    for (int i = 255; i < 512; ++i) exp[i] = exp[i - 255];
    // Zero has no logarithm. This is a placeholder, so mul has to test for zero before looking it
    // up.
    log[0] = -1;
  }
  constexpr std::uint8_t mul(std::uint8_t a, std::uint8_t b) const {
    return (a == 0 || b == 0) ? 0 : exp[log[a] + log[b]];
  }
  // b must not be zero. The callers ensure this: lastDiscrepancy starts at 1 and is only replaced
  // by a nonzero d, and the derivative is tested first. Adding 255 keeps the index from going
  // negative.
  constexpr std::uint8_t div(std::uint8_t a, std::uint8_t b) const {
    return a == 0 ? 0 : exp[log[a] + 255 - log[b]];
  }
  // The double remainder accepts negative exponents: -1 becomes 254, the inverse of 2.
  constexpr std::uint8_t pow(int e) const { return exp[((e % 255) + 255) % 255]; }
};
constexpr Gf256 kGf;

// Generator polynomial with roots 2^0 .. 2^31; gen[j] is the coefficient of x^j (gen[32] = 1).
constexpr std::array<std::uint8_t, kRsParityBytes + 1> makeGenerator() {
  std::array<std::uint8_t, kRsParityBytes + 1> g{};
  g[0] = 1;
  for (std::size_t i = 0; i < kRsParityBytes; ++i) {
    const std::uint8_t root = kGf.pow(static_cast<int>(i));
    // Multiplies the polynomial by (x + root) in place. Going downwards keeps g[j - 1] at its old
    // value until it has been used. The first round turns 1 into x + 1.
    for (std::size_t j = i + 1; j > 0; --j) g[j] = static_cast<std::uint8_t>(g[j - 1] ^ kGf.mul(g[j], root));
    g[0] = kGf.mul(g[0], root);
  }
  return g;
}
constexpr auto kGenerator = makeGenerator();

}  // namespace

// Works highest bit first with no final inversion, so empty input returns the start value 0xFFFF.
std::uint16_t crc16CcittFalse(ByteView bytes) {
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t b : bytes) {
    crc ^= static_cast<std::uint16_t>(b << 8);
    for (int k = 0; k < 8; ++k) crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
  }
  return crc;
}

// Inverts at the start and the end, so empty input returns 0.
std::uint32_t crc32c(ByteView bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::uint8_t b : bytes) crc = kCrc32cTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// Sends each byte highest bit first and produces two coded bits per input bit. One byte gives (8 +
// 6) * 2 = 28 bits.
std::vector<std::uint8_t> convEncode(ByteView bytes) {
  std::vector<std::uint8_t> out;
  out.reserve(convCodedBits(bytes.size()));
  unsigned window = 0;
  auto push = [&](unsigned bit) {
    window = ((window << 1) | bit) & 0x7F;
    const std::uint8_t pair = kConvOutputs[window];
    out.push_back(pair >> 1);
    out.push_back(pair & 1);
  };
  for (std::uint8_t b : bytes) {
    for (int k = 7; k >= 0; --k) push((b >> k) & 1u);
  }
  // Six zero bits push the data out of the 7-bit window and bring the encoder back to state 0,
  // where viterbiDecode starts its traceback.
  for (int k = 0; k < 6; ++k) push(0);
  return out;
}

// Finds the most likely input by keeping the cheapest path into each of 64 states, then following
// the stored decisions backwards. The 12 values of an empty message decode to empty output.
Result<Bytes> viterbiDecode(std::span<const float> soft) {
  if (soft.size() < convCodedBits(0)) return fail("conv too short");
  if (soft.size() % 2 != 0 || (soft.size() / 2 - 6) % 8 != 0) return fail("conv length mismatch");
  for (float v : soft) {
    // A NaN would make the metric comparisons below false and the choice of path meaningless.
    if (!std::isfinite(v)) return fail("non-finite soft symbols");
  }
  const std::size_t steps = soft.size() / 2;
  constexpr float kUnreached = std::numeric_limits<float>::max();
  std::array<float, 64> metric;
  metric.fill(kUnreached);
  // The encoder starts with an empty window, so only state 0 can begin a path.
  metric[0] = 0.0f;
  std::array<float, 64> next{};
  // One bit per new state: whether its surviving predecessor had its oldest bit set.
  std::vector<std::uint64_t> decisions(steps);
  for (std::size_t t = 0; t < steps; ++t) {
    const float a = soft[2 * t];
    const float b = soft[2 * t + 1];
    // A branch costs +v where it expects bit 1 and -v where it expects bit 0 (v > 0 means bit 0),
    // so the smallest path metric is the path closest to what was received.
    const float cost[4] = {-a - b, -a + b, a - b, a + b};
    std::uint64_t chosen = 0;
    for (unsigned ns = 0; ns < 64; ++ns) {
      // A state is the last six input bits, newest in bit 0. State 5 (000101) was therefore
      // entered with input 1 from state 2 or, if the oldest bit was set, from state 34.
      const unsigned input = ns & 1u;
      const unsigned p0 = ns >> 1;
      const unsigned p1 = p0 | 32u;
      // Unreached states skip the addition so that the marker still compares equal to itself in
      // the next step.
      const float m0 = metric[p0] == kUnreached ? kUnreached : metric[p0] + cost[kConvOutputs[(p0 << 1) | input]];
      const float m1 = metric[p1] == kUnreached ? kUnreached : metric[p1] + cost[kConvOutputs[(p1 << 1) | input]];
      if (m1 < m0) {
        next[ns] = m1;
        chosen |= std::uint64_t{1} << ns;
      } else {
        next[ns] = m0;
      }
    }
    metric = next;
    decisions[t] = chosen;
  }
  const std::size_t dataBits = steps - 6;
  Bytes out(dataBits / 8, 0);
  // The tail bits force the encoder to end in state 0, so the traceback starts there without
  // searching for the best metric.
  unsigned state = 0;
  for (std::size_t t = steps; t-- > 0;) {
    const unsigned input = state & 1u;
    // The newest bit of the state is the input of step t. The six tail steps are walked through
    // but not written.
    if (t < dataBits && input) out[t / 8] |= static_cast<std::uint8_t>(0x80u >> (t % 8));
    const unsigned oldest = static_cast<unsigned>((decisions[t] >> state) & 1u);
    // Undoes one step: shifts the newest bit out and puts back the oldest bit that the forward
    // pass recorded.
    state = (state >> 1) | (oldest << 5);
  }
  return out;
}

// Transposes each block as a 16 x 16 square, so neighbouring coded bits end up 16 places apart:
// bit 1 moves to place 16. A run of damaged bits is thus spread out before decoding. A partial
// last block is filled with zeros.
std::vector<std::uint8_t> interleave(std::span<const std::uint8_t> bits) {
  const std::size_t blocks = (bits.size() + kInterleaverBlockBits - 1) / kInterleaverBlockBits;
  std::vector<std::uint8_t> out(blocks * kInterleaverBlockBits, 0);
  for (std::size_t blk = 0; blk < blocks; ++blk) {
    const std::size_t base = blk * kInterleaverBlockBits;
    for (std::size_t a = 0; a < 16; ++a) {
      for (std::size_t b = 0; b < 16; ++b) {
        const std::size_t from = base + a + 16 * b;
        out[base + 16 * a + b] = from < bits.size() ? bits[from] : 0;
      }
    }
  }
  return out;
}

// Reverses the transposition on soft values. A trailing partial block is not copied and stays 0,
// which favours neither bit value in viterbiDecode.
std::vector<float> deinterleave(std::span<const float> soft) {
  std::vector<float> out(soft.size(), 0.0f);
  for (std::size_t base = 0; base + kInterleaverBlockBits <= soft.size(); base += kInterleaverBlockBits) {
    for (std::size_t a = 0; a < 16; ++a) {
      for (std::size_t b = 0; b < 16; ++b) out[base + a + 16 * b] = soft[base + 16 * a + b];
    }
  }
  return out;
}

// Divides the data polynomial by the generator with a shift register and appends the remainder,
// highest coefficient first. The data itself stays readable at the front. Shorter inputs act like
// full blocks with leading zeros, which leave the register at zero.
Result<Bytes> rsEncode(ByteView data) {
  if (data.size() > kRsDataBytes) return fail("RS input too large");
  std::array<std::uint8_t, kRsParityBytes> reg{};  // reg[j] is the remainder's coefficient of x^j
  for (std::uint8_t byte : data) {
    const std::uint8_t feedback = byte ^ reg[kRsParityBytes - 1];
    for (std::size_t j = kRsParityBytes - 1; j > 0; --j) reg[j] = reg[j - 1] ^ kGf.mul(feedback, kGenerator[j]);
    reg[0] = kGf.mul(feedback, kGenerator[0]);
  }
  Bytes out(data.begin(), data.end());
  for (std::size_t j = kRsParityBytes; j-- > 0;) out.push_back(reg[j]);
  return out;
}

// Corrects in stages: syndromes, error locator, error positions, error values, then a final check.
// A block needs at least one data byte besides the parity. correctedBytes also counts repaired
// parity bytes.
Result<RsDecoded> rsDecode(ByteView block) {
  if (block.size() <= kRsParityBytes || block.size() > kRsDataBytes + kRsParityBytes) {
    return fail("uncorrectable RS block");
  }
  const std::size_t n = block.size();
  RsDecoded result{Bytes(block.begin(), block.end() - kRsParityBytes), 0};
  // Byte i is the coefficient of x^(n - 1 - i); syndromes S_r = c(2^r).
  auto syndromes = [&](ByteView word) {
    std::array<std::uint8_t, kRsParityBytes> s{};
    for (std::size_t r = 0; r < kRsParityBytes; ++r) {
      const std::uint8_t root = kGf.pow(static_cast<int>(r));
      std::uint8_t acc = 0;
      // Horner's rule evaluates the word at the root, first byte as the highest power. A valid
      // codeword gives zero at each generator root.
      for (std::uint8_t c : word) acc = kGf.mul(acc, root) ^ c;
      s[r] = acc;
    }
    return s;
  };
  const auto s = syndromes(block);
  bool clean = true;
  for (std::uint8_t v : s) clean = clean && v == 0;
  if (clean) return result;

  // Berlekamp-Massey for the error locator lambda.
  std::array<std::uint8_t, kRsParityBytes + 1> lambda{}, prev{}, temp{};
  lambda[0] = prev[0] = 1;
  std::size_t degree = 0;
  std::size_t shift = 1;
  std::uint8_t lastDiscrepancy = 1;
  for (std::size_t r = 0; r < kRsParityBytes; ++r) {
    std::uint8_t d = s[r];
    // d is the gap between syndrome r and what the current lambda predicts from the earlier ones.
    // Zero means lambda still fits and only the distance to prev grows.
    for (std::size_t i = 1; i <= degree; ++i) d ^= kGf.mul(lambda[i], s[r - i]);
    if (d == 0) {
      ++shift;
      continue;
    }
    const std::uint8_t scale = kGf.div(d, lastDiscrepancy);
    temp = lambda;
    for (std::size_t i = 0; i + shift <= kRsParityBytes; ++i) lambda[i + shift] ^= kGf.mul(scale, prev[i]);
    // The locator has to grow here. prev must receive lambda as it was before the update, hence
    // the copy in temp, together with the discrepancy that belongs to it.
    if (2 * degree <= r) {
      degree = r + 1 - degree;
      prev = temp;
      lastDiscrepancy = d;
      shift = 1;
    } else {
      ++shift;
    }
  }
  if (degree == 0 || degree > kRsCorrectableBytes) return fail("uncorrectable RS block");

  // Omega(x) = S(x) lambda(x) mod x^32.
  std::array<std::uint8_t, kRsParityBytes> omega{};
  for (std::size_t i = 0; i < kRsParityBytes; ++i) {
    for (std::size_t j = 0; j <= std::min(i, degree); ++j) omega[i] ^= kGf.mul(lambda[j], s[i - j]);
  }
  auto evaluate = [](std::span<const std::uint8_t> poly, std::uint8_t x) {
    std::uint8_t acc = 0;
    for (std::size_t i = poly.size(); i-- > 0;) acc = kGf.mul(acc, x) ^ poly[i];
    return acc;
  };

  Bytes word(block.begin(), block.end());
  std::size_t found = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int power = static_cast<int>(n - 1 - i);
    // Byte i has the locator 2^power, and an error there makes lambda zero at the inverse. In a
    // 100-byte block the first byte has power 99 and the last power 0.
    const std::uint8_t xInv = kGf.pow(-power);
    if (evaluate(std::span<const std::uint8_t>(lambda.data(), degree + 1), xInv) != 0) continue;
    std::uint8_t derivative = 0;  // lambda'(x) keeps the odd terms only in characteristic 2
    for (std::size_t j = 1; j <= degree; j += 2) derivative ^= kGf.mul(lambda[j], kGf.pow(-power * static_cast<int>(j - 1)));
    if (derivative == 0) return fail("uncorrectable RS block");
    // The error value by Forney's formula. The factor 2^power is needed because the generator's
    // roots start at 2^0; with roots from 2^1 it would drop out.
    const std::uint8_t numerator = kGf.mul(kGf.pow(power), evaluate(omega, xInv));
    word[i] ^= kGf.div(numerator, derivative);
    ++found;
  }
  // Roots that fall outside the (shortened) block mean more errors than the code can correct.
  if (found != degree) return fail("uncorrectable RS block");
  // Recomputes the syndromes on the repaired word, so a result is returned only if it is a real
  // codeword.
  for (std::uint8_t v : syndromes(word)) {
    if (v != 0) return fail("uncorrectable RS block");
  }
  result.data.assign(word.begin(), word.end() - kRsParityBytes);
  result.correctedBytes = found;
  return result;
}

}  // namespace obx::core::nearby::modem
