// The bounded window of a long list's rows (records, contacts, inbox messages): at most 200 rows held,
// read in pages of 50, with the position of its first row in the whole sorted result, and the list
// state built on it that follows single changes without a query. Rows need an `id`.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <type_traits>
#include <vector>

namespace obx::core::vaults {

inline constexpr std::size_t kListWindowMax = 200;
inline constexpr int64_t kListPageSize = 50;

// `windowStart` is the position of rows[0] in the whole list.
template <typename Row>
struct BasicListWindow {
  std::vector<Row> rows;
  int64_t windowStart = 0;
};

// Removes the row of that id; true when one was held.
template <typename Row>
bool removeFromListWindow(BasicListWindow<Row>& window, std::string_view id) {
  auto it = std::find_if(window.rows.begin(), window.rows.end(), [&](const Row& r) { return r.id == id; });
  if (it == window.rows.end()) return false;
  window.rows.erase(it);
  return true;
}

// Appends; beyond `max` rows the oldest drop out at the front and windowStart advances by as many.
template <typename Row>
void appendToListWindow(BasicListWindow<Row>& window, const std::vector<std::type_identity_t<Row>>& rows,
                        std::size_t max = kListWindowMax) {
  window.rows.insert(window.rows.end(), rows.begin(), rows.end());
  if (window.rows.size() > max) {
    const std::size_t drop = window.rows.size() - max;
    window.rows.erase(window.rows.begin(), window.rows.begin() + static_cast<std::ptrdiff_t>(drop));
    window.windowStart += static_cast<int64_t>(drop);
  }
}

// Puts the row first (dropping a row of the same id) and cuts the end to `max`; the start stays.
template <typename Row>
void prependToListWindow(BasicListWindow<Row>& window, const std::type_identity_t<Row>& row,
                         std::size_t max = kListWindowMax) {
  removeFromListWindow(window, row.id);
  window.rows.insert(window.rows.begin(), row);
  if (window.rows.size() > max) window.rows.resize(max);
}

// A window with the total of the matching rows: what a list screen shows between two queries. Event
// updates go through `upsertFirst`, `remove` and `patch`; none of them queries.
template <typename Row>
class WindowedList {
 public:
  const std::vector<Row>& rows() const { return window_.rows; }
  int64_t totalCount() const { return total_; }
  int64_t windowStart() const { return window_.windowStart; }
  int64_t loadedEnd() const { return window_.windowStart + static_cast<int64_t>(window_.rows.size()); }
  bool hasMore() const { return loadedEnd() < total_; }
  bool holds(std::string_view id) const {
    return std::any_of(window_.rows.begin(), window_.rows.end(), [&](const Row& r) { return r.id == id; });
  }

  void clear() {
    window_ = {};
    total_ = 0;
  }
  void setFirstPage(std::vector<Row> rows, int64_t total) {
    window_.rows = std::move(rows);
    window_.windowStart = 0;
    total_ = total;
  }
  void appendPage(const std::vector<Row>& rows) { appendToListWindow(window_, rows); }
  // A new or changed row first; the total grows when it was not loaded before.
  void upsertFirst(const Row& row) {
    if (!holds(row.id)) ++total_;
    prependToListWindow(window_, row);
  }
  // True when the row was loaded (the total then shrinks, never below 0).
  bool remove(std::string_view id) {
    if (!removeFromListWindow(window_, id)) return false;
    total_ = std::max<int64_t>(0, total_ - 1);
    return true;
  }
  // A loaded row changed: replaced in place, or removed when it no longer matches. False when the
  // row was not loaded.
  bool patch(std::string_view id, const std::function<void(Row&)>& change, const std::function<bool(const Row&)>& matches) {
    auto it = std::find_if(window_.rows.begin(), window_.rows.end(), [&](const Row& r) { return r.id == id; });
    if (it == window_.rows.end()) return false;
    Row changed = *it;
    change(changed);
    if (matches(changed)) {
      *it = std::move(changed);
    } else {
      remove(id);
    }
    return true;
  }

 private:
  BasicListWindow<Row> window_;
  int64_t total_ = 0;
};

}  // namespace obx::core::vaults
