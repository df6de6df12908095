/*
 * Checks the error control against references outside it: fixed CRC values, coded bit strings
 * written out by hand and libfec's Reed-Solomon encoder. softFromBits joins the two directions,
 * turning coded or interleaved bits into the signed values that the decoders take. Data, noise and
 * errors come from generators with fixed seeds, so a failing case returns on the next run with the
 * same standard library. Refusals are compared by their exact text, so rewording one in the module
 * breaks a test here.
 */
#include "core/nearby/modem/fec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <random>
#include <string>

extern "C" {
#include <fec.h>
}

namespace obx::core::nearby::modem {
namespace {

std::string bitString(const std::vector<std::uint8_t>& bits) {
  std::string s;
  for (std::uint8_t b : bits) s.push_back(static_cast<char>('0' + b));
  return s;
}

TEST(ModemCrc, CheckValues) {
  EXPECT_EQ(crc16CcittFalse(asBytes("123456789")), 0x29B1);
  EXPECT_EQ(crc32c(asBytes("123456789")), 0xE3069283u);
  // Empty input leaves the initial values: 0xFFFF for the CRC-16, which has no final XOR, and 0
  // for CRC-32C, whose final XOR cancels the initial one.
  EXPECT_EQ(crc16CcittFalse({}), 0xFFFF);
  EXPECT_EQ(crc32c({}), 0u);
}

TEST(ModemConvolution, EncoderTable) {
  // Written out from the definition (masks 121 and 91): the first pair of a lone 1 bit is (1, 1), the
  // impulse response is 11 01 00 11 11 10 11.
  const struct {
    // 0x80 puts the 14-bit response at the front with zeros behind it. 0x01 has seven zero steps
    // (14 bits) first, so its response ends on the last flush step; without the flush it would be
    // cut off.
    Bytes input;
    const char* coded;
  } cases[] = {
      {{}, "000000000000"},
      {{0x80}, "1101001111101100000000000000"},
      {{0x01}, "0000000000000011010011111011"},
      {{0xFF}, "1110100110001111000101100111"},
      {{0xA5, 0x3C}, "11011110111001010111101000100110011001110000"},
      {toBytes("OBX"), "001101000001001001010010100001100000100110100111010111000000"},
  };
  for (const auto& c : cases) {
    const auto coded = convEncode(c.input);
    EXPECT_EQ(coded.size(), convCodedBits(c.input.size()));
    EXPECT_EQ(bitString(coded), c.coded);
  }
  // 30 and 16 bytes are the sizes of the PHY and MSG headers.
  EXPECT_EQ(convCodedBits(30), 492u);
  EXPECT_EQ(convCodedBits(16), 268u);
}

std::vector<float> softFromBits(const std::vector<std::uint8_t>& bits, float amplitude = 1.0f) {
  std::vector<float> soft;
  for (std::uint8_t b : bits) soft.push_back(b ? -amplitude : amplitude);
  return soft;
}

TEST(ModemConvolution, ViterbiCorrectsNoisySoftValues) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  std::normal_distribution<float> noise(0.0f, 0.6f);  // Eb/N0 near 4.4 dB at rate 1/2
  for (std::size_t length : {1u, 30u, 255u}) {
    Bytes data(length);
    for (auto& b : data) b = static_cast<std::uint8_t>(byte(rng));
    auto soft = softFromBits(convEncode(data));
    auto decoded = viterbiDecode(soft);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded.value(), data);
    std::size_t flipped = 0;
    for (float& v : soft) {
      const bool before = v < 0;
      v += noise(rng);
      flipped += (v < 0) != before;
    }
    // At amplitude 1 and deviation 0.6 about one sign in twenty flips. The division rounds down:
    // 492 / 100 = 4 asks for at least five flips at 30 bytes, 28 / 100 = 0 for at least one at a
    // single byte.
    EXPECT_GT(flipped, soft.size() / 100);  // hard decisions alone would be wrong
    auto noisy = viterbiDecode(soft);
    ASSERT_TRUE(noisy.ok());
    EXPECT_EQ(noisy.value(), data) << length;
  }
}

TEST(ModemConvolution, ViterbiRefusals) {
  const std::vector<float> shortInput(10, 1.0f);
  // Even an empty message has 12 coded bits, its flush, and 10 values fall short of that.
  EXPECT_EQ(viterbiDecode(shortInput).error(), "conv too short");
  const std::vector<float> odd(13, 1.0f);
  EXPECT_EQ(viterbiDecode(odd).error(), "conv length mismatch");
  // 14 values are seven steps; six of them are flush, which leaves one data bit instead of a whole
  // byte.
  const std::vector<float> notWholeBytes(14, 1.0f);
  EXPECT_EQ(viterbiDecode(notWholeBytes).error(), "conv length mismatch");
  std::vector<float> nonFinite(convCodedBits(1), 1.0f);
  nonFinite[3] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(viterbiDecode(nonFinite).error(), "non-finite soft symbols");
  nonFinite[3] = std::numeric_limits<float>::infinity();
  EXPECT_EQ(viterbiDecode(nonFinite).error(), "non-finite soft symbols");
}

TEST(ModemInterleaver, TransposesBlocksOf256) {
  std::vector<std::uint8_t> bits(300, 0);
  bits[1] = 1;    // a=1, b=0 -> position 16
  bits[16] = 1;   // a=0, b=1 -> position 1
  bits[257] = 1;  // second block, a=1 -> 256 + 16
  const auto out = interleave(bits);
  ASSERT_EQ(out.size(), 512u);
  std::vector<std::size_t> ones;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i]) ones.push_back(i);
  }
  EXPECT_EQ(ones, (std::vector<std::size_t>{1, 16, 272}));
  const auto back = deinterleave(softFromBits(out));
  for (std::size_t i = 0; i < bits.size(); ++i) EXPECT_EQ(back[i] < 0, bits[i] == 1) << i;
}

// Owns a libfec codec for the same code. The last argument is the padding that shortens it: 18
// data bytes give 223 - 18 = 205, and encode_rs_char then reads just those 18.
struct LibfecRs {
  explicit LibfecRs(std::size_t dataBytes) : handle(init_rs_char(8, 0x11d, 0, 1, 32, static_cast<int>(kRsDataBytes - dataBytes))) {}
  ~LibfecRs() { free_rs_char(handle); }
  void* handle;
};

TEST(ModemReedSolomon, ParityEqualsLibfecForEveryShortening) {
  std::mt19937 rng(29);
  std::uniform_int_distribution<int> byte(0, 255);
  for (std::size_t k : {1u, 18u, 50u, 198u, 210u, 223u}) {
    Bytes data(k);
    for (auto& b : data) b = static_cast<std::uint8_t>(byte(rng));
    LibfecRs oracle(k);
    Bytes expected(kRsParityBytes);
    encode_rs_char(oracle.handle, data.data(), expected.data());
    auto coded = rsEncode(data);
    ASSERT_TRUE(coded.ok());
    ASSERT_EQ(coded.value().size(), k + kRsParityBytes);
    EXPECT_EQ(Bytes(coded.value().begin() + static_cast<std::ptrdiff_t>(k), coded.value().end()), expected) << k;
  }
  EXPECT_EQ(rsEncode(Bytes(224)).error(), "RS input too large");
}

TEST(ModemReedSolomon, CorrectsSixteenErrorsAndRefusesSeventeen) {
  std::mt19937 rng(1029);
  std::uniform_int_distribution<int> byte(0, 255);
  for (std::size_t k : {18u, 223u, 198u}) {
    for (int trial = 0; trial < 20; ++trial) {
      Bytes data(k);
      for (auto& b : data) b = static_cast<std::uint8_t>(byte(rng));
      const Bytes clean = rsEncode(data).value();
      for (std::size_t errors : {0u, 1u, 16u, 17u}) {
        Bytes damaged = clean;
        std::vector<std::size_t> positions(clean.size());
        std::iota(positions.begin(), positions.end(), 0);
        std::shuffle(positions.begin(), positions.end(), rng);
        // Shuffled positions are distinct and the mask lies in 1 to 255, so exactly `errors` bytes
        // differ; a repeated position or a zero mask could leave fewer.
        for (std::size_t e = 0; e < errors; ++e) damaged[positions[e]] ^= static_cast<std::uint8_t>(1 + byte(rng) % 255);
        auto decoded = rsDecode(damaged);
        if (errors <= kRsCorrectableBytes) {
          ASSERT_TRUE(decoded.ok()) << k << " " << errors;
          EXPECT_EQ(decoded.value().data, data);
          EXPECT_EQ(decoded.value().correctedBytes, errors);
        } else {
          EXPECT_EQ(decoded.error(), "uncorrectable RS block") << k << " trial " << trial;
        }
      }
    }
  }
  // 32 bytes leave no data in front of the parity, and 256 exceed the 255-byte code length.
  EXPECT_EQ(rsDecode(Bytes(32)).error(), "uncorrectable RS block");
  EXPECT_EQ(rsDecode(Bytes(256)).error(), "uncorrectable RS block");
}

}  // namespace
}  // namespace obx::core::nearby::modem
