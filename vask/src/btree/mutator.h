// In-place writers for pages the running write transaction allocated: one
// entry of a leaf inserted, overwritten or removed, one child slot of a
// branch rewritten. Each change keeps the page in exactly the layout the
// readers expect and needs no second page: bytes move within the page from
// the back (growth) or from the front (shrinking).
//
// The writers trust their callers: the page type, the index range and the
// room (checked first with LeafMutator::has_room) are preconditions, and a
// breach is an internal fault, never a returned error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "btree/page_format.h"
#include "page_store.h"

namespace vask {

class LeafMutator {
 public:
  // Whether insert(i, overwrite, key, value) fits `page` (the leaf's whole
  // extent, as read, with its number). False for an empty or damaged leaf,
  // for an insertion before the last entry of a page longer than one base
  // page, and for an insertion into a leaf that already holds the most
  // entries a page can count.
  static bool has_room(ByteView page, PageNumber number, std::size_t i, bool overwrite, const TreeParams& params,
                       ByteView key, ByteView value);

  // Takes `page` for sole use (an internal fault when another handle shares
  // its buffer, when it is not a leaf or when it holds no entry). `page`
  // must outlive the mutator.
  LeafMutator(MutablePage& page, const TreeParams& params);

  // Overwrite: replaces the value of entry i (its key stays where it is).
  // Otherwise: inserts a new entry at index i (0 <= i <= count), moving the
  // entries from i on one index up.
  void insert(std::size_t i, bool overwrite, ByteView key, ByteView value);

  // Removes entry i; the leaf must keep at least one entry. The bytes
  // between the new and the old used length keep their old contents.
  void remove(std::size_t i);

  // Offsets of the leaf as it stands; valid until the next change.
  std::size_t count() const;
  std::size_t key_start(std::size_t i) const;
  std::size_t key_end(std::size_t i) const;
  std::size_t value_start(std::size_t i) const;
  std::size_t value_end(std::size_t i) const;

 private:
  std::size_t key_slot(std::size_t i) const { return 4 + 4 * i; }
  std::size_t value_slot(std::size_t i) const { return 4 + 4 * count() * kv_ + 4 * i; }
  void shift_key_end(std::size_t i, std::int64_t by);
  void shift_value_end(std::size_t i, std::int64_t by);
  void move(std::size_t from, std::size_t to, std::size_t length);

  std::span<std::uint8_t> page_;
  const TreeParams* params_;
  std::size_t kv_;  // 1 when keys have no fixed width
  std::size_t vv_;  // 1 when values have no fixed width
};

class BranchMutator {
 public:
  // Takes `page` for sole use; an internal fault when it is not a branch.
  explicit BranchMutator(MutablePage& page);
  // Rewrites the checksum and page number of child i (0 <= i <= keys).
  void write_child(std::size_t i, PageNumber child, Checksum128 checksum);

 private:
  std::span<std::uint8_t> page_;
};

}  // namespace vask
