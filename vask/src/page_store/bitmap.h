// Flat and hierarchical bitmaps of the page allocators, with their stored
// forms. Not synchronised: callers hold the page store's state lock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "vask/error.h"
#include "vask/types.h"

namespace vask {

class WordBitmap {
 public:
  WordBitmap() = default;
  // `len` bits, each set when `set` is true (spare bits too), else clear.
  WordBitmap(std::uint32_t len, bool set);

  std::uint32_t len() const { return len_; }
  bool get(std::uint32_t bit) const { return (words_[bit / 64] >> (bit % 64)) & 1; }
  void set(std::uint32_t bit) { words_[bit / 64] |= 1ull << (bit % 64); }
  void clear(std::uint32_t bit) { words_[bit / 64] &= ~(1ull << (bit % 64)); }
  std::vector<std::uint64_t>& words() { return words_; }
  const std::vector<std::uint64_t>& words() const { return words_; }

  std::size_t encoded_len() const { return 4 + 8 * words_.size(); }
  void encode(std::vector<std::uint8_t>& out) const;
  // Refuses a length that is not 4 plus a multiple of 8 and a word count
  // that does not match the bit count.
  static std::expected<WordBitmap, StorageError> decode(ByteView bytes);

 private:
  std::uint32_t len_ = 0;
  std::vector<std::uint64_t> words_;
};

class HierarchicalBitmap {
 public:
  HierarchicalBitmap() = default;
  // `n` bits, every bit of every level set.
  explicit HierarchicalBitmap(std::uint32_t n);

  std::uint32_t len() const { return levels_.back().len(); }
  std::uint64_t capacity() const { return 64ull * levels_.back().words().size(); }
  std::size_t height() const { return levels_.size(); }
  bool get(std::uint32_t bit) const { return levels_.back().get(bit); }
  void set(std::uint32_t bit);
  void clear(std::uint32_t bit);
  std::optional<std::uint32_t> find_first_clear() const;
  // True when some bit below len() is clear.
  bool any_clear() const { return find_first_clear().has_value(); }

  std::size_t encoded_len() const;
  void encode(std::vector<std::uint8_t>& out) const;
  // Checks level sizes against each other and the summary invariant, so a
  // decoded bitmap never misleads a search.
  static std::expected<HierarchicalBitmap, StorageError> decode(ByteView bytes);

  const std::vector<WordBitmap>& levels() const { return levels_; }

 private:
  void update_to_root(std::uint32_t bit, bool full);
  std::vector<WordBitmap> levels_;  // root first
};

}  // namespace vask
