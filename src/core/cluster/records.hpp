// Record forms that the cluster's codecs share: lists of records, text maps
// (the metadata of named actors) and optional records.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/bounded_reserve.hpp"
#include "core/record.hpp"
#include "core/result.hpp"

namespace korvane::cluster {

// A count, then each item's own record.
template <class T>
void write_list(RecordWriter& w, const std::vector<T>& items) {
  w.count(items.size());
  for (const auto& item : items) item.write_record(w);
}

// Refuses a count of more items than the bytes left could hold at
// `min_item_bytes` each; reserves room for a bounded number of them only.
template <class T>
Result<std::vector<T>> read_list(RecordReader& r, std::size_t min_item_bytes) {
  KORVANE_TRY(n, r.count(min_item_bytes));
  std::vector<T> items;
  reserve_for_count(items, n);
  for (std::size_t i = 0; i < n; ++i) {
    KORVANE_TRY(item, T::read_record(r));
    items.push_back(std::move(item));
  }
  return items;
}

// A count, then each key and its value as texts, in key order.
inline void write_text_map(RecordWriter& w, const std::map<std::string, std::string>& map) {
  w.count(map.size());
  for (const auto& [key, value] : map) {
    w.string(key);
    w.string(value);
  }
}

// A repeated key keeps its last value.
inline Result<std::map<std::string, std::string>> read_text_map(RecordReader& r) {
  constexpr std::size_t kMinTextBytes = 8;
  KORVANE_TRY(n, r.count(2 * kMinTextBytes));
  std::map<std::string, std::string> map;
  for (std::size_t i = 0; i < n; ++i) {
    KORVANE_TRY(key, r.string());
    KORVANE_TRY(value, r.string());
    map.insert_or_assign(std::move(key), std::move(value));
  }
  return map;
}

// A presence tag, then the record when there is one.
template <class T>
void write_optional(RecordWriter& w, const std::optional<T>& value) {
  w.present(value.has_value());
  if (value) value->write_record(w);
}

template <class T>
Result<std::optional<T>> read_optional(RecordReader& r) {
  KORVANE_TRY(present, r.present());
  if (!present) return std::optional<T>();
  KORVANE_TRY(value, T::read_record(r));
  return std::optional<T>(std::move(value));
}

}  // namespace korvane::cluster
