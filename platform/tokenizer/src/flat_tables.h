// Open-addressing tables for the two lookups that dominate loading and
// encoding: token text to id, and a pair of ids to its merge.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qiro::tokenizer::detail {

// Token texts and ids. Slots hold 32 bits of the text's hash and the entry
// index + 1, so most misses never touch the texts. After the last `add`,
// `seal` builds the table by id.
class Vocab {
 public:
  // Adds `token` as `id`; a text added again takes the new id.
  void add(std::string token, uint32_t id) {
    if ((texts_.size() + 1) * 4 > slots_.size() * 3) grow();
    uint64_t h = hash(token);
    size_t i = h & mask_;
    for (;; i = (i + 1) & mask_) {
      uint64_t s = slots_[i];
      if (s == 0) break;
      uint32_t e = static_cast<uint32_t>(s) - 1;
      if ((s >> 32) == (h >> 32) && texts_[e] == token) {
        ids_[e] = id;
        return;
      }
    }
    slots_[i] = (h & ~uint64_t{0xFFFFFFFF}) | (uint64_t{texts_.size()} + 1);
    texts_.push_back(std::move(token));
    ids_.push_back(id);
    if (id > max_id_ || texts_.size() == 1) max_id_ = id;
  }

  // Builds the table by id. Fails (returns false) when the ids are so
  // sparse that the table would be far larger than the vocabulary.
  bool seal() {
    if (texts_.empty()) return true;
    if (max_id_ > texts_.size() * 4 + 4096) return false;
    by_id_.assign(size_t{max_id_} + 1, 0);
    for (uint32_t e = 0; e < texts_.size(); ++e) by_id_[ids_[e]] = e + 1;
    return true;
  }

  std::optional<uint32_t> find(std::string_view token) const {
    if (slots_.empty()) return std::nullopt;
    uint64_t h = hash(token);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      uint64_t s = slots_[i];
      if (s == 0) return std::nullopt;
      uint32_t e = static_cast<uint32_t>(s) - 1;
      if ((s >> 32) == (h >> 32) && texts_[e] == token) return ids_[e];
    }
  }

  const std::string* token(uint32_t id) const {
    if (id >= by_id_.size() || by_id_[id] == 0) return nullptr;
    return &texts_[by_id_[id] - 1];
  }
  // Number of distinct texts.
  size_t size() const { return texts_.size(); }
  template <typename F>
  void for_each(F f) const {
    for (size_t e = 0; e < texts_.size(); ++e) f(texts_[e], ids_[e]);
  }

 private:
  static uint64_t hash(std::string_view s) {
    uint64_t h = std::hash<std::string_view>{}(s);
    return h ^ (h >> 29) ^ (h << 32);
  }
  void grow() {
    size_t n = slots_.empty() ? 1024 : slots_.size() * 2;
    slots_.assign(n, 0);
    mask_ = n - 1;
    for (uint32_t e = 0; e < texts_.size(); ++e) {
      uint64_t h = hash(texts_[e]);
      size_t i = h & mask_;
      while (slots_[i] != 0) i = (i + 1) & mask_;
      slots_[i] = (h & ~uint64_t{0xFFFFFFFF}) | (uint64_t{e} + 1);
    }
  }

  std::vector<std::string> texts_;  // by entry
  std::vector<uint32_t> ids_;       // by entry
  std::vector<uint32_t> by_id_;     // id -> entry + 1, 0 for none
  std::vector<uint64_t> slots_;
  size_t mask_ = 0;
  uint32_t max_id_ = 0;
};

// (left id, right id) -> (rank, merged id).
class MergeTable {
 public:
  struct Merge {
    uint32_t rank;
    uint32_t id;
  };
  void reserve(size_t n) {
    size_t cap = 1024;
    while (cap * 3 < n * 4) cap *= 2;
    if (cap > keys_.size()) rehash(cap);
  }
  bool empty() const { return count_ == 0; }
  // Keeps the first entry of a pair.
  void insert(uint32_t left, uint32_t right, Merge m) {
    if ((count_ + 1) * 4 > keys_.size() * 3) rehash(keys_.empty() ? 1024 : keys_.size() * 2);
    uint64_t key = pack(left, right);
    size_t i = slot(key);
    for (;; i = (i + 1) & mask_) {
      if (keys_[i] == kEmpty) break;
      if (keys_[i] == key) return;
    }
    keys_[i] = key;
    values_[i] = m;
    ++count_;
  }
  const Merge* find(uint32_t left, uint32_t right) const {
    if (keys_.empty()) return nullptr;
    uint64_t key = pack(left, right);
    for (size_t i = slot(key);; i = (i + 1) & mask_) {
      if (keys_[i] == key) return &values_[i];
      if (keys_[i] == kEmpty) return nullptr;
    }
  }

 private:
  static constexpr uint64_t kEmpty = ~uint64_t{0};
  static uint64_t pack(uint32_t a, uint32_t b) { return (uint64_t{a} << 32) | b; }
  size_t slot(uint64_t key) const {
    key *= 0x9E3779B97F4A7C15ull;
    return (key >> 32 ^ key) & mask_;
  }
  void rehash(size_t n) {
    std::vector<uint64_t> old_keys = std::move(keys_);
    std::vector<Merge> old_values = std::move(values_);
    keys_.assign(n, kEmpty);
    values_.assign(n, Merge{});
    mask_ = n - 1;
    for (size_t j = 0; j < old_keys.size(); ++j) {
      if (old_keys[j] == kEmpty) continue;
      size_t i = slot(old_keys[j]);
      while (keys_[i] != kEmpty) i = (i + 1) & mask_;
      keys_[i] = old_keys[j];
      values_[i] = old_values[j];
    }
  }

  std::vector<uint64_t> keys_;
  std::vector<Merge> values_;
  size_t mask_ = 0;
  size_t count_ = 0;
};

}  // namespace qiro::tokenizer::detail
