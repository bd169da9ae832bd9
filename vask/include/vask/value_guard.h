// The handle through which a stored key or value is read: a byte range
// inside memory that the guard holds. A guard from a removal may carry the
// order to take its entry out of its leaf; that happens when the guard is
// released, so the removed value can still be read in place until then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vask/types.h"

namespace vask {

class PageBytes;
class ReadOnlyPage;
class MutablePage;
using PageBuffer = std::shared_ptr<PageBytes>;

// What holds a guard's bytes.
enum class GuardMemory {
  kReadOnlyPage,  // a shared page of the page store
  kWritablePage,  // a page of the running write transaction, held alone
  kOwnedBytes,    // a buffer of the guard's own
  kCountedBytes,  // a shared buffer that others may hold too
};

// The order to remove entry `index` of the guard's leaf when the guard is
// released, with the widths of the tree the leaf belongs to.
struct RemoveOnRelease {
  std::size_t index = 0;
  std::optional<std::uint32_t> key_width;
  std::optional<std::uint32_t> value_width;
};

struct LentPage;

// Move-only. The bytes stay readable for as long as the guard lives, also
// after its table and transaction are gone and its page was freed and used
// again. A guard over a writable page must be released before its tree is
// read or changed again (the table layer enforces that for the guards it
// hands out). A guard is used by one thread at a time.
class ValueGuard {
 public:
  ValueGuard() = default;
  static ValueGuard read_only_page(ReadOnlyPage page, std::size_t offset, std::size_t length);
  static ValueGuard writable_page(MutablePage page, std::size_t offset, std::size_t length,
                                  std::optional<RemoveOnRelease> removal);
  static ValueGuard owned(ByteView bytes);
  static ValueGuard counted(PageBuffer buffer, std::size_t offset, std::size_t length);

  ValueGuard(ValueGuard&& other) noexcept;
  ValueGuard& operator=(ValueGuard&& other) noexcept;
  ValueGuard(const ValueGuard&) = delete;
  ValueGuard& operator=(const ValueGuard&) = delete;
  // Releases the guard (value_guard_release).
  ~ValueGuard();

  ByteView value() const { return {data_, length_}; }
  std::vector<std::uint8_t> to_vector() const { return {data_, data_ + length_}; }
  // A writable page taken back before the guard's release (the removal
  // was completed early, or the transaction ended) leaves the guard the
  // page's old bytes as CountedBytes.
  GuardMemory memory() const;
  // Whether releasing the guard still removes its entry.
  bool removes_on_release() const;

  // Runs the removal order, if any, then lets the memory go. Releasing an
  // empty guard does nothing. Cannot fail.
  void release();

 private:
  friend class GuardLedger;
  GuardMemory memory_ = GuardMemory::kOwnedBytes;
  const std::uint8_t* data_ = nullptr;
  std::size_t length_ = 0;
  // ReadOnlyPage, CountedBytes and OwnedBytes keep a shared buffer.
  PageBuffer shared_;
  std::unique_ptr<LentPage> lent_;
};

}  // namespace vask
