// Sorting object members by key for the tree: ascending byte order, and of
// equal keys only the last in document order kept.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qiro::json::detail {

// The first eight bytes of a key as a big-endian number, zero-padded, so
// most comparisons while sorting look at no key text at all.
inline uint64_t key_prefix(std::string_view k) {
  uint64_t p = 0;
  const size_t n = k.size() < 8 ? k.size() : 8;
  for (size_t i = 0; i < n; ++i) p |= uint64_t{static_cast<unsigned char>(k[i])} << (56 - 8 * i);
  return p;
}

// The positions 0..n-1 of the members to keep, in key order. `key_at(i)`
// gives the key of member i.
template <typename KeyAt>
std::vector<uint32_t> key_order(size_t n, KeyAt key_at) {
  std::vector<uint32_t> out;
  out.reserve(n);
  bool sorted_unique = true;
  for (size_t i = 1; i < n && sorted_unique; ++i) sorted_unique = key_at(i - 1) < key_at(i);
  if (sorted_unique) {
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint32_t>(i));
    return out;
  }
  struct Entry {
    uint64_t prefix;
    uint32_t index;
  };
  std::vector<Entry> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = Entry{key_prefix(key_at(i)), static_cast<uint32_t>(i)};
  // Ties keep document order, so the last of equal keys comes last.
  std::sort(order.begin(), order.end(), [&](const Entry& a, const Entry& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    int c = key_at(a.index).compare(key_at(b.index));
    return c != 0 ? c < 0 : a.index < b.index;
  });
  for (size_t k = 0; k < n; ++k) {
    if (k + 1 < n && order[k + 1].prefix == order[k].prefix && key_at(order[k + 1].index) == key_at(order[k].index)) {
      continue;
    }
    out.push_back(order[k].index);
  }
  return out;
}

}  // namespace qiro::json::detail
