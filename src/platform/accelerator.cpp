/*
 * Translates an accelerator text into GTK notation in three steps: split into parts, collect the
 * modifiers as bits, then look up the last part as the key. modifierOf and keyOf return nullopt
 * for names they don't know, and toGtkAccelerator turns that into an error quoting the whole text.
 * Because the modifiers are kept as bits, the output order doesn't depend on the input order.
 */
#include "platform/accelerator.h"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace obx::platform {

namespace {

// Folds ASCII letters only, independent of the locale, so bytes of UTF-8 characters pass through
// unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Bit order of the modifiers in the GTK text; each appears at most once.
enum Modifier : unsigned { kControl = 1, kShift = 2, kAlt = 4, kSuper = 8 };

std::optional<Modifier> modifierOf(std::string_view name) {
  // Entries must be in lower case, because they are compared with the folded name. Several
  // spellings share one bit, which lets the caller notice "Ctrl+Control" as a repeat.
  static const std::array<std::pair<std::string_view, Modifier>, 12> kNames = {{
      {"commandorcontrol", kControl},
      {"cmdorctrl", kControl},
      {"control", kControl},
      {"ctrl", kControl},
      {"shift", kShift},
      {"alt", kAlt},
      {"option", kAlt},
      {"super", kSuper},
      {"cmd", kSuper},
      {"command", kSuper},
      {"meta", kSuper},
      {"win", kSuper},
  }};
  const std::string key = lower(name);
  for (const auto& [text, modifier] : kNames) {
    if (key == text) return modifier;
  }
  return std::nullopt;
}

std::optional<std::string> keyOf(std::string_view name) {
  // The size is in bytes, so a non-ASCII character such as "é" (two bytes) skips this branch and
  // ends as an unknown name.
  if (name.size() == 1) {
    const char c = name[0];
    if (c >= 'A' && c <= 'Z') return std::string(1, static_cast<char>(c - 'A' + 'a'));
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return std::string(1, c);
    static const std::array<std::pair<char, std::string_view>, 13> kPunctuation = {{
        {',', "comma"},
        {'.', "period"},
        {'/', "slash"},
        {'\\', "backslash"},
        {'-', "minus"},
        {'=', "equal"},
        {';', "semicolon"},
        {'\'', "apostrophe"},
        {'[', "bracketleft"},
        {']', "bracketright"},
        {'`', "grave"},
        {'+', "plus"},
        {' ', "space"},
    }};
    for (const auto& [character, keyName] : kPunctuation) {
      if (c == character) return std::string(keyName);
    }
    return std::nullopt;
  }
  const std::string key = lower(name);
  // Two or three characters starting with f can only be a function key here; a new named key of
  // that shape would have to be looked up before this block. The length limit keeps number at 99
  // or below.
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'f') {
    int number = 0;
    for (std::size_t i = 1; i < key.size(); ++i) {
      if (key[i] < '0' || key[i] > '9') return std::nullopt;
      number = number * 10 + (key[i] - '0');
    }
    // The key[1] test refuses leading zeros: "F05" adds up to 5 but isn't accepted, while "f12"
    // gives 1, then 12, and returns "F12".
    if (number >= 1 && number <= 24 && key[1] != '0') return "F" + std::to_string(number);
    return std::nullopt;
  }
  static const std::array<std::pair<std::string_view, std::string_view>, 20> kNamed = {{
      {"space", "space"},     {"plus", "plus"},         {"tab", "Tab"},        {"enter", "Return"},
      {"return", "Return"},   {"escape", "Escape"},     {"esc", "Escape"},     {"backspace", "BackSpace"},
      {"delete", "Delete"},   {"insert", "Insert"},     {"home", "Home"},      {"end", "End"},
      {"pageup", "Page_Up"},  {"pagedown", "Page_Down"}, {"up", "Up"},         {"down", "Down"},
      {"left", "Left"},       {"right", "Right"},       {"arrowup", "Up"},     {"arrowdown", "Down"},
  }};
  for (const auto& [text, keyName] : kNamed) {
    if (key == text) return std::string(keyName);
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> toGtkAccelerator(std::string_view accelerator) {
  if (accelerator.empty()) return fail("empty accelerator");
  // Split on '+', but a '+' as the last part is the key itself ("Ctrl++").
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // start may equal the size after a trailing '+'. That extra pass adds an empty last part, so
  // "Ctrl+" becomes "Ctrl" and "", reported below as a missing key.
  while (start <= accelerator.size()) {
    std::size_t plus = accelerator.find('+', start);
    // In "Ctrl++" the second search starts at 5 and finds '+' there, at the end, so it is the key.
    // In "Ctrl++L" it isn't at the end, so an empty part is stored and refused below.
    if (plus == start && plus + 1 == accelerator.size()) {
      parts.push_back(accelerator.substr(start, 1));
      break;
    }
    if (plus == std::string_view::npos) {
      parts.push_back(accelerator.substr(start));
      break;
    }
    parts.push_back(accelerator.substr(start, plus - start));
    start = plus + 1;
  }
  unsigned modifiers = 0;
  // Covers all parts but the last, which is the key; a lone "F1" skips the loop.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i].empty()) return fail(fmt::format("invalid accelerator \"{}\": empty part", accelerator));
    std::optional<Modifier> modifier = modifierOf(parts[i]);
    if (!modifier) {
      return fail(fmt::format("invalid accelerator \"{}\": unknown modifier \"{}\"", accelerator, parts[i]));
    }
    if ((modifiers & *modifier) != 0) {
      return fail(fmt::format("invalid accelerator \"{}\": repeated modifier \"{}\"", accelerator, parts[i]));
    }
    modifiers |= *modifier;
  }
  // The split stores at least one part before it ends, so back() is valid.
  const std::string_view last = parts.back();
  if (last.empty()) return fail(fmt::format("invalid accelerator \"{}\": missing key", accelerator));
  std::optional<std::string> key = keyOf(last);
  if (!key) {
    // A modifier in the key's place, as in "Ctrl+Shift", gets the more helpful "missing key"
    // instead of "unknown key".
    if (modifierOf(last)) return fail(fmt::format("invalid accelerator \"{}\": missing key", accelerator));
    return fail(fmt::format("invalid accelerator \"{}\": unknown key \"{}\"", accelerator, last));
  }
  std::string out;
  if ((modifiers & kControl) != 0) out += "<Control>";
  if ((modifiers & kShift) != 0) out += "<Shift>";
  if ((modifiers & kAlt) != 0) out += "<Alt>";
  if ((modifiers & kSuper) != 0) out += "<Super>";
  return out + *key;
}

}  // namespace obx::platform
