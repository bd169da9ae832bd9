// The write transaction's record of the value guards it handed out that
// hold one of its pages writable. While such a guard lives its page is out
// of the write buffer, so the transaction refuses to commit and the table
// settles the guard before it reads or changes its tree again.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "page_store.h"
#include "vask/value_guard.h"

namespace vask {

class GuardLedger;

// What a WritablePage guard holds. Internal to the engine.
struct LentPage {
  MutablePage page;
  std::optional<RemoveOnRelease> removal;
  // Set when a table handed the guard out; the guard then deregisters on
  // release.
  std::shared_ptr<GuardLedger> ledger;
  // Once the ledger took the page back (settled or transaction ended),
  // the bytes the guard keeps reading; the page itself is gone.
  PageBuffer kept;
  bool page_returned = false;
};

class GuardLedger : public std::enable_shared_from_this<GuardLedger> {
 public:
  // Records `guard` under `table` when it holds a page writable; other
  // guards are left alone.
  void adopt(ValueGuard& guard, const std::string& table);
  // True when no adopted guard lives; cheap enough for every table call.
  bool empty() const { return count_.load(std::memory_order_acquire) == 0; }
  // The table of some live guard, none when there is none.
  std::optional<std::string> any_pending();
  bool pending(const std::string& table);
  // Carries out the removals of `table`'s live guards now. Each guard goes
  // on reading its value from the page as it stood before.
  void settle(const std::string& table);
  // The transaction is over: live guards keep their bytes, their removals
  // are dropped and their pages go back to the store (which rolls them
  // back). Guards adopted later are not expected.
  void end();

  // Release of a guard that this ledger adopted.
  void release(LentPage& lent);

 private:
  void forget(std::unordered_map<LentPage*, std::string>::iterator it);

  std::mutex mutex_;
  std::unordered_map<LentPage*, std::string> live_;
  std::atomic<std::size_t> count_{0};
};

// Runs a removal order on the guard's page, then hands the page back.
void carry_out_removal(LentPage& lent);

}  // namespace vask
