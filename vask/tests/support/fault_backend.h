// An in-memory database file that remembers what was synced, so a test can
// cut the power at any point, and that can fail any chosen operation.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "vask/backend.h"

namespace vask::testing {

struct MemoryFile {
  struct Op {
    bool is_resize = false;
    std::uint64_t offset = 0;  // new length for a resize
    std::vector<std::uint8_t> data;
  };

  std::mutex mutex;
  std::vector<std::uint8_t> current;
  std::vector<std::uint8_t> durable;
  std::vector<Op> unsynced;
  std::uint64_t op_count = 0;
  // Operation number (1-based, counting len/read/write/set_len/sync) that
  // fails; with fail_after_first every later one fails too.
  std::optional<std::uint64_t> fail_at;
  bool fail_after_first = false;
  bool fail_writes_only = false;
  // Every operation fails once this many syncs have completed.
  std::optional<std::uint64_t> fail_after_syncs;
  std::uint64_t syncs = 0;

  // The file as it would be after a power cut now: what was synced plus
  // the unsynced operations for which `keep(i)` is true, in order.
  template <typename Keep>
  std::vector<std::uint8_t> after_power_cut(Keep keep) {
    std::lock_guard lock(mutex);
    std::vector<std::uint8_t> image = durable;
    for (std::size_t i = 0; i < unsynced.size(); ++i) {
      if (!keep(i)) continue;
      const Op& op = unsynced[i];
      if (op.is_resize) {
        image.resize(op.offset);
      } else {
        if (image.size() < op.offset + op.data.size()) image.resize(op.offset + op.data.size());
        std::copy(op.data.begin(), op.data.end(), image.begin() + op.offset);
      }
    }
    return image;
  }
  std::vector<std::uint8_t> after_random_power_cut(std::mt19937_64& rng) {
    return after_power_cut([&](std::size_t) { return rng() % 2 == 0; });
  }
};

class FaultBackend final : public DatabaseBackend {
 public:
  explicit FaultBackend(std::shared_ptr<MemoryFile> file) : file_(std::move(file)) {}
  std::string debug() const override { return "FaultBackend"; }
  std::expected<std::uint64_t, IoError> len() override;
  std::expected<std::vector<std::uint8_t>, IoError> read(std::uint64_t offset,
                                                         std::size_t len) override;
  std::expected<void, IoError> set_len(std::uint64_t len) override;
  std::expected<void, IoError> sync_data(bool eventual) override;
  std::expected<void, IoError> write(std::uint64_t offset,
                                     std::span<const std::uint8_t> data) override;

 private:
  bool should_fail(bool is_write);
  std::shared_ptr<MemoryFile> file_;
};

// A fresh in-memory file holding `image` as both current and durable bytes.
std::shared_ptr<MemoryFile> memory_file(std::vector<std::uint8_t> image = {});

}  // namespace vask::testing
