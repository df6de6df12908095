/*
 * Writes a JSON value as one fixed text, so that equal values give equal bytes to sign or verify.
 * A recursive writer walks the value and appends to a single output string, passing strings and
 * numbers to their own formatters. Object members are re-sorted at each level, while arrays keep
 * their order. The byte form is the same text copied unchanged, so a change to any formatter
 * changes the signed bytes.
 */
#include "core/microapps/canonical_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

#include "core/util/encoding.h"

namespace obx::core::microapps {
namespace {


void appendString(std::string& out, const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// Number::toString of ECMAScript: the shortest digits that round-trip, in fixed notation for
// decimal exponents from -6 to 20, else as d.ddde+n.
void appendNumber(std::string& out, double value) {
  // JSON has no form for NaN or infinity; JSON.stringify writes null for them too.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Negative zero also compares equal to 0, so it loses its sign here.
  if (value == 0) {
    out.push_back('0');
    return;
  }
  char buf[64];
  // Without a precision argument, to_chars gives the shortest digits that read back to the same
  // double. 1500 comes out as "1.5e+03", from which the digits "15" and the exponent 3 are taken.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, end);
  std::string sign;
  if (sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (std::size_t i = 0; i < e; ++i)
    if (sci[i] != '.') digits.push_back(sci[i]);
  const int exp10 = std::stoi(sci.substr(e + 1));
  const int k = static_cast<int>(digits.size());
  const int n = exp10 + 1;  // position of the decimal point
  out += sign;
  // Whole numbers: 1500 has k = 2 and n = 4, so two zeros are added after "15".
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    // The point falls inside the digits: 12.5 has digits "125" and n = 2, giving "12", the point
    // and "5".
    out += digits.substr(0, static_cast<std::size_t>(n));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    // Small fractions: 0.00015 has digits "15" and n = -3, so three zeros go between the point and
    // the digits.
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    // Exponent form: 1e21 has n = 22 and is written "1e+21"; 1.5e-7 has n = -6 and is written
    // "1.5e-7", without the padded exponent of to_chars.
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += n - 1 >= 0 ? "+" : "-";
    out += std::to_string(std::abs(n - 1));
  }
}

void append(std::string& out, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      // The JSON object iterates in byte order, so its members are sorted again by UTF-16 key.
      // U+1F600 starts with unit 0xD83D and sorts before U+FF61, although its UTF-8 bytes sort
      // after.
      std::vector<std::pair<std::u16string, const nlohmann::json::object_t::value_type*>> members;
      members.reserve(value.size());
      for (const auto& member : value.get_ref<const nlohmann::json::object_t&>())
        members.emplace_back(util::utf8ToUtf16(member.first), &member);
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : members) {
        if (!first) out.push_back(',');
        first = false;
        appendString(out, member->first);
        out.push_back(':');
        append(out, member->second);
      }
      out.push_back('}');
      break;
    }
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        append(out, element);
      }
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::string: appendString(out, value.get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    // Integers go through double as in JavaScript, so beyond 2^53 they may round: 9007199254740993
    // is written as 9007199254740992.
    case nlohmann::json::value_t::number_integer: appendNumber(out, static_cast<double>(value.get<std::int64_t>())); break;
    case nlohmann::json::value_t::number_unsigned: appendNumber(out, static_cast<double>(value.get<std::uint64_t>())); break;
    case nlohmann::json::value_t::number_float: appendNumber(out, value.get<double>()); break;
    default: out += "null"; break;
  }
}

}  // namespace

std::string canonicalJsonText(const nlohmann::json& value) {
  std::string out;
  append(out, value);
  return out;
}

Bytes canonicalJsonBytes(const nlohmann::json& value) {
  const std::string text = canonicalJsonText(value);
  return Bytes(text.begin(), text.end());
}

}  // namespace obx::core::microapps
