/*
 * Turns bytes into Base64, base58btc or hexadecimal text and back, and checks, repairs, trims and
 * converts Unicode text. The two Base64 forms share one encoder and one decoder, told apart by the
 * alphabet passed in. UTF-8 input is read through decodeUtf8, and each caller decides what its
 * zero result means: false, an exception, U+FFFD or no white space. Nothing is kept between calls,
 * and a decoder that throws discards the output it had started.
 */
#include "core/util/encoding.h"

#include <array>
#include <cstdint>

#include "core/util/error.h"

namespace obx::util {
namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kBase58[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// The exact length is worked out first and the string filled with "=", so padding is what the tail
// leaves unwritten. Four bytes give 8 characters with padding, 6 without.
std::string encode64(ByteView bytes, const char* alphabet, bool pad) {
  const std::size_t whole = bytes.size() / 3;
  const std::size_t rest = bytes.size() - whole * 3;
  // Written in place: payloads of many MiB (sync envelopes, backups) go through here.
  std::string out(whole * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), '=');
  char* p = out.data();
  const std::uint8_t* in = bytes.data();
  for (std::size_t n = 0; n < whole; ++n, in += 3, p += 4) {
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    p[0] = alphabet[(v >> 18) & 63];
    p[1] = alphabet[(v >> 12) & 63];
    p[2] = alphabet[(v >> 6) & 63];
    p[3] = alphabet[v & 63];
  }
  // The missing low bits count as zero: the single byte 0x66 makes v 0x660000 and the digits 25
  // and 32, "Zg". in[1] is read only when two bytes are left, as it would otherwise lie past the
  // input.
  if (rest != 0) {
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (rest == 2 ? std::uint32_t{in[1]} << 8 : 0);
    p[0] = alphabet[(v >> 18) & 63];
    p[1] = alphabet[(v >> 12) & 63];
    if (rest == 2) p[2] = alphabet[(v >> 6) & 63];
  }
  return out;
}

Bytes decode64(std::string_view text, const char* alphabet, const char* what) {
  std::array<int, 256> table;
  table.fill(-1);
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
  // Strip up to two trailing "=", but only when the padded length is a multiple of four.
  std::size_t end = text.size();
  if (end > 0 && text[end - 1] == '=') {
    if (text.size() % 4 != 0) throw core::Error(std::string("Invalid ") + what + " text.");
    // At most two "=" are dropped. A third stays inside the text and is refused by the table
    // lookup.
    --end;
    if (end > 0 && text[end - 1] == '=') --end;
  }
  // One character left over carries six bits, too few for a byte. Past this check rest is 0, 2 or
  // 3, so the tail adds 0, 1 or 2 bytes.
  if (end % 4 == 1) throw core::Error(std::string("Invalid ") + what + " text.");
  const auto invalid = [&] { return core::Error(std::string("Invalid ") + what + " text."); };
  const auto at = [&](std::size_t i) { return table[static_cast<unsigned char>(text[i])]; };
  const std::size_t rest = end % 4;
  // Written in place, four characters at a time: payloads of many MiB (sync envelopes) come through here.
  Bytes out(end / 4 * 3 + (rest == 0 ? 0 : rest - 1));
  std::uint8_t* p = out.data();
  std::size_t i = 0;
  for (; i + 4 <= end; i += 4, p += 3) {
    const int a = at(i), b = at(i + 1), c = at(i + 2), d = at(i + 3);
    // A character outside the alphabet maps to -1, whose sign bit survives the OR, so one
    // comparison covers the group.
    if ((a | b | c | d) < 0) throw invalid();
    const std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                            (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
    p[0] = static_cast<std::uint8_t>(v >> 16);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v);
  }
  if (rest != 0) {
    // c stays 0 for a two-character tail, neutral in the sign test and the shift. In "Zh" the h is
    // 33, whose low four bits are 1, so it is refused; the g of "Zg" is 32 and passes.
    const int a = at(i), b = at(i + 1), c = rest == 3 ? at(i + 2) : 0;
    if ((a | b | c) < 0) throw invalid();
    // Left-over bits must be zero so that each byte string has exactly one text form.
    if (rest == 2 ? (b & 0x0F) != 0 : (c & 0x03) != 0) throw invalid();
    const std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                            (static_cast<std::uint32_t>(c) << 6);
    p[0] = static_cast<std::uint8_t>(v >> 16);
    if (rest == 3) p[1] = static_cast<std::uint8_t>(v >> 8);
  }
  return out;
}

// Decodes one code point at text[i]; returns the length consumed, or 0 when ill-formed
// (then `bad` is the number of bytes to replace by one U+FFFD, at least 1).
std::size_t decodeUtf8(std::string_view text, std::size_t i, char32_t& cp, std::size_t& bad) {
  // Bytes are compared as unsigned, since a plain char may be signed. The caller must pass i below
  // text.size().
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so two-byte leads start at 0xC2.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    // Some leads narrow the range of the second byte only: after 0xE0 or 0xF0 a lower one would be
    // overlong, after 0xED a higher one would be a surrogate, and after 0xF4 it would exceed
    // U+10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= text.size()) {
      bad = k;
      return 0;
    }
    const unsigned char t = b(i + k);
    // k counts the lead and the continuation bytes accepted so far, not the offending byte, so the
    // caller resumes on that byte and a valid character there is not lost.
    if (t < lo || t > hi) {
      bad = k;
      return 0;
    }
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (t & 0x3F);
  }
  return need + 1;
}

// Does not check for surrogates, so utf16ToUtf8 replaces lone ones before calling. U+20AC takes
// the three-byte branch and becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string base64Encode(ByteView bytes) { return encode64(bytes, kBase64, true); }
Bytes base64Decode(std::string_view text) { return decode64(text, kBase64, "Base64"); }
std::string base64UrlEncode(ByteView bytes) { return encode64(bytes, kBase64Url, false); }
Bytes base64UrlDecode(std::string_view text) { return decode64(text, kBase64Url, "Base64url"); }

// Treats the bytes as one big-endian number and converts its base. Leading zero bytes do not
// change that number, so they are counted apart and written as one "1" each: 00 00 01 becomes
// "112".
std::string base58btcEncode(ByteView bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // Base-58 digits, least significant first.
  std::vector<std::uint8_t> digits;
  digits.reserve(bytes.size() * 138 / 100 + 1);
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    std::uint32_t carry = bytes[i];
    // Multiplies the number so far by 256 and adds the new byte. For 66 6F, the first byte leaves
    // the digits 44, 1; the second turns them into 7, 46, 7, which reads "8o8".
    for (auto& d : digits) {
      carry += std::uint32_t{d} << 8;
      d = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kBase58[*it]);
  return out;
}

// Mirrors the encoder: leading "1" characters become zero bytes, and the rest is built up by
// multiplying by 58 and adding each digit.
Bytes base58btcDecode(std::string_view text) {
  std::array<int, 256> table;
  table.fill(-1);
  for (int i = 0; i < 58; ++i) table[static_cast<unsigned char>(kBase58[i])] = i;
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  std::vector<std::uint8_t> bytes;  // least significant first
  bytes.reserve(text.size() * 733 / 1000 + 1);
  for (std::size_t i = ones; i < text.size(); ++i) {
    int v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) throw core::Error("Invalid base58btc text.");
    std::uint32_t carry = static_cast<std::uint32_t>(v);
    for (auto& b : bytes) {
      carry += std::uint32_t{b} * 58;
      b = static_cast<std::uint8_t>(carry & 0xFF);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(static_cast<std::uint8_t>(carry & 0xFF));
      carry >>= 8;
    }
  }
  Bytes out(ones, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

std::string hexEncode(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

Bytes hexDecode(std::string_view text) {
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Checked before the loop, which reads text[i + 1] without a bound test.
  if (text.size() % 2 != 0) throw core::Error("Invalid hexadecimal text.");
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) throw core::Error("Invalid hexadecimal text.");
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

bool isValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    std::size_t bad;
    std::size_t n = decodeUtf8(text, i, cp, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string sanitizeUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    std::size_t bad;
    std::size_t n = decodeUtf8(text, i, cp, bad);
    if (n == 0) {
      appendUtf8(out, 0xFFFD);
      i += bad;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool isJsWhiteSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// The length of the white-space character at text[i], 0 when there is none.
std::size_t whiteSpaceAt(std::string_view text, std::size_t i) {
  char32_t cp;
  std::size_t bad;
  const std::size_t n = decodeUtf8(text, i, cp, bad);
  return n != 0 && isJsWhiteSpace(cp) ? n : 0;
}

}  // namespace

// Returns a view into the caller's text, not a copy, so the text must outlive the result.
std::string_view trimJsWhiteSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = whiteSpaceAt(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // White space is at most three bytes long: try each start that could end exactly here.
    std::size_t n = 0;
    // For a final E3 80 80, starts one and two bytes back hit a continuation byte and fail, while
    // three back decodes to length 3. Requiring the length to equal len refuses a character that
    // would run past end.
    for (std::size_t len = 1; len <= 3 && len <= end - begin && n == 0; ++len)
      if (whiteSpaceAt(text, end - len) == len) n = len;
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

std::string removeJsWhiteSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = whiteSpaceAt(text, i);
    if (n != 0) {
      i += n;
    } else {
      // Copying byte by byte is enough: a continuation byte cannot start a character, so the
      // middle of one is not taken for white space.
      out.push_back(text[i]);
      ++i;
    }
  }
  return out;
}

std::u16string utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    std::size_t bad;
    std::size_t n = decodeUtf8(text, i, cp, bad);
    if (n == 0) throw core::Error("Invalid UTF-8 text.");
    // Above U+FFFF the value is split into two surrogates of ten bits each. U+1F600 less 0x10000
    // is 0xF600, which gives D83D and DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += n;
  }
  return out;
}

std::string utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    // A high surrogate joins only with a low one right after it, and ++i then skips that half.
    // Otherwise it alone becomes U+FFFD and the next unit is read for itself.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    appendUtf8(out, cp);
  }
  return out;
}

}  // namespace obx::util
