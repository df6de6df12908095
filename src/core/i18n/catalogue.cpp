/*
 * Flattens nested JSON into one table from dotted key to text. Parsing checks the root, fills the
 * table by recursion and hands it out as a shared read-only object. Lookups and listings then only
 * read it.
 */
#include "core/i18n/catalogue.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/util/error.h"

namespace obx::core::i18n {

namespace {

void collect(const nlohmann::json& node, std::string& path,
             std::unordered_map<std::string, std::string>& out) {
  for (const auto& [name, value] : node.items()) {
    // One buffer serves the whole recursion: with path "a", the name "b" makes "a.b", and the
    // saved length 1 cuts it back for the next sibling.
    const std::size_t mark = path.size();
    if (!path.empty()) path += '.';
    path += name;
    if (value.is_string()) {
      out.emplace(path, value.get<std::string>());
    } else if (value.is_object()) {
      collect(value, path, out);
    }
    path.resize(mark);
  }
}

}  // namespace

std::shared_ptr<const Catalogue> Catalogue::parse(std::string_view json) {
  nlohmann::json root = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded()) throw Error("catalogue_invalid", "The message catalogue is not valid JSON.");
  if (!root.is_object()) throw Error("catalogue_invalid", "The message catalogue is not a JSON object.");
  std::unordered_map<std::string, std::string> texts;
  std::string path;
  collect(root, path, texts);
  auto catalogue = std::make_shared<Catalogue>();
  catalogue->texts_ = std::move(texts);
  return catalogue;
}

std::optional<std::string_view> Catalogue::find(std::string_view key) const {
  auto it = texts_.find(std::string(key));
  if (it == texts_.end()) return std::nullopt;
  // The view points into the table, so it is valid only while the catalogue lives.
  return std::string_view(it->second);
}

std::vector<std::string> Catalogue::keys() const {
  std::vector<std::string> out;
  out.reserve(texts_.size());
  for (const auto& [key, text] : texts_) out.push_back(key);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace obx::core::i18n
