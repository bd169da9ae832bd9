/*
 * Keeps the bytes of a value readable while its guard lives, whether they sit in a page, an owned
 * copy or a counted buffer. A guard on a writable page borrows the page through a LentPage, and a
 * removal attached to it waits until the guard is released or the ledger settles the table. The
 * ledger maps adopted LentPages to table names under one mutex, and page_returned stops a removal
 * from running twice.
 */
#include "vask/value_guard.h"

#include "btree/guard_ledger.h"
#include "btree/mutator.h"

namespace vask {

ValueGuard ValueGuard::read_only_page(ReadOnlyPage page, std::size_t offset, std::size_t length) {
  ValueGuard g;
  g.memory_ = GuardMemory::kReadOnlyPage;
  g.shared_ = page.buffer();
  g.data_ = g.shared_->data() + offset;
  g.length_ = length;
  return g;
}

ValueGuard ValueGuard::writable_page(MutablePage page, std::size_t offset, std::size_t length,
                                     std::optional<RemoveOnRelease> removal) {
  ValueGuard g;
  g.memory_ = GuardMemory::kWritablePage;
  g.data_ = page.data().data() + offset;
  g.length_ = length;
  // Held on the heap so that its address survives moves of the guard: the ledger uses that address
  // as its key.
  g.lent_ = std::make_unique<LentPage>();
  g.lent_->page = std::move(page);
  g.lent_->removal = removal;
  return g;
}

ValueGuard ValueGuard::owned(ByteView bytes) {
  ValueGuard g;
  g.memory_ = GuardMemory::kOwnedBytes;
  g.shared_ = make_page_buffer(bytes);
  g.data_ = g.shared_->data();
  g.length_ = bytes.size();
  return g;
}

ValueGuard ValueGuard::counted(PageBuffer buffer, std::size_t offset, std::size_t length) {
  ValueGuard g;
  g.memory_ = GuardMemory::kCountedBytes;
  g.shared_ = std::move(buffer);
  g.data_ = g.shared_->data() + offset;
  g.length_ = length;
  return g;
}

ValueGuard::ValueGuard(ValueGuard&& other) noexcept { *this = std::move(other); }

ValueGuard& ValueGuard::operator=(ValueGuard&& other) noexcept {
  if (this != &other) {
    // A removal pending on the guard being overwritten is carried out here, before its LentPage is
    // replaced.
    release();
    memory_ = other.memory_;
    data_ = other.data_;
    length_ = other.length_;
    shared_ = std::move(other.shared_);
    lent_ = std::move(other.lent_);
    other.data_ = nullptr;
    other.length_ = 0;
  }
  return *this;
}

ValueGuard::~ValueGuard() { release(); }

GuardMemory ValueGuard::memory() const {
  // Once the ledger has taken the page back, the bytes live on in the counted buffer `kept`.
  return lent_ && lent_->page_returned ? GuardMemory::kCountedBytes : memory_;
}

bool ValueGuard::removes_on_release() const {
  return lent_ && lent_->removal && !lent_->page_returned;
}

void ValueGuard::release() {
  if (lent_) {
    if (lent_->ledger) {
      lent_->ledger->release(*lent_);
    } else {
      carry_out_removal(*lent_);
    }
    lent_.reset();
  }
  shared_.reset();
  data_ = nullptr;
  length_ = 0;
}

void carry_out_removal(LentPage& lent) {
  if (lent.page_returned) return;
  if (lent.removal) {
    const TreeParams params{lent.removal->key_width, lent.removal->value_width, bytes_compare};
    LeafMutator(lent.page, params).remove(lent.removal->index);
  }
  lent.page = MutablePage();
  lent.page_returned = true;
}

void GuardLedger::adopt(ValueGuard& guard, const std::string& table) {
  if (!guard.lent_) return;
  std::lock_guard lock(mutex_);
  guard.lent_->ledger = shared_from_this();
  // Counts only a new entry, so adopting the same guard twice keeps count_ equal to the size of
  // live_.
  if (live_.emplace(guard.lent_.get(), table).second) count_.fetch_add(1, std::memory_order_release);
}

// The caller must hold mutex_.
void GuardLedger::forget(std::unordered_map<LentPage*, std::string>::iterator it) {
  live_.erase(it);
  count_.fetch_sub(1, std::memory_order_release);
}

std::optional<std::string> GuardLedger::any_pending() {
  std::lock_guard lock(mutex_);
  if (live_.empty()) return std::nullopt;
  return live_.begin()->second;
}

bool GuardLedger::pending(const std::string& table) {
  std::lock_guard lock(mutex_);
  for (const auto& [lent, name] : live_) {
    if (name == table) return true;
  }
  return false;
}

void GuardLedger::settle(const std::string& table) {
  if (empty()) return;
  std::lock_guard lock(mutex_);
  for (auto it = live_.begin(); it != live_.end();) {
    if (it->second != table) {
      ++it;
      continue;
    }
    LentPage& lent = *it->first;
    // The guard keeps the bytes it points into; the page goes on in a copy.
    lent.kept = lent.page.share_buffer();
    lent.page.replace_buffer(make_page_buffer(*lent.kept));
    carry_out_removal(lent);
    // Steps on before the erase, which invalidates the erased iterator.
    auto gone = it++;
    forget(gone);
  }
}

// Takes the pages back without carrying out their removals; guards still alive can go on reading
// from `kept`.
void GuardLedger::end() {
  std::lock_guard lock(mutex_);
  for (auto& [lent, name] : live_) {
    lent->kept = lent->page.share_buffer();
    lent->page = MutablePage();
    lent->page_returned = true;
  }
  live_.clear();
  count_.store(0, std::memory_order_release);
}

void GuardLedger::release(LentPage& lent) {
  std::lock_guard lock(mutex_);
  // After settle() or end() the entry is already gone and the removal below returns at once.
  if (auto it = live_.find(&lent); it != live_.end()) forget(it);
  carry_out_removal(lent);
}

}  // namespace vask
