// An in-memory database file that remembers what was synced, so a test can
// cut the power at any point, and that can fail any chosen operation.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <utility>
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
  // Every sync fails and leaves what was written unsynced, as a disk that
  // reports an error on flushing its cache does.
  bool fail_syncs = false;
  std::uint64_t syncs = 0;

  // Counts of the calls that reached the two bulk paths, and how many
  // batches failed part-way.
  std::uint64_t batches = 0;
  std::uint64_t reads_into = 0;
  std::uint64_t failed_batches = 0;
  // The operation numbers (first, last) that each batch's pieces took.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> batch_ops;

  // The file as it would be after a power cut now: what was synced plus
  // the unsynced operations for which `keep(i)` is true, in order.
  template <typename Keep>
  std::vector<std::uint8_t> after_power_cut(Keep keep) {
    return after_power_cut_bytes([&](std::size_t i, const Op& op) { return keep(i) ? op.data.size() + 1 : 0; });
  }
  std::vector<std::uint8_t> after_random_power_cut(std::mt19937_64& rng) {
    return after_power_cut([&](std::size_t) { return rng() % 2 == 0; });
  }
  // A power cut that may also tear writes: each unsynced write is lost,
  // kept whole, or kept only up to a `sector` boundary of the file inside
  // it (a prefix, as a disk that writes sectors in order leaves it); each
  // resize is kept or lost.
  std::vector<std::uint8_t> after_torn_power_cut(std::mt19937_64& rng, std::uint64_t sector = 512) {
    return after_power_cut_bytes([&](std::size_t, const Op& op) -> std::size_t {
      const std::uint64_t choice = rng() % 3;
      if (choice == 0) return 0;
      if (op.is_resize || choice == 1) return op.data.size() + 1;
      const std::uint64_t first = (op.offset / sector + 1) * sector;  // first boundary inside
      const std::uint64_t end = op.offset + op.data.size();
      if (first >= end) return rng() % 2 ? op.data.size() : 0;
      const std::uint64_t boundaries = (end - 1 - first) / sector + 1;
      return static_cast<std::size_t>(first + sector * (rng() % boundaries) - op.offset);
    });
  }
  // The general form: `kept(i, op)` is how many leading bytes of unsynced
  // write i reach the disk (0: none; more than its size: all of it); a
  // resize happens when it is not 0.
  template <typename Kept>
  std::vector<std::uint8_t> after_power_cut_bytes(Kept kept) {
    std::lock_guard lock(mutex);
    std::vector<std::uint8_t> image = durable;
    for (std::size_t i = 0; i < unsynced.size(); ++i) {
      const Op& op = unsynced[i];
      const std::size_t bytes = std::min<std::size_t>(kept(i, op), op.data.size() + (op.is_resize ? 1 : 0));
      if (bytes == 0) continue;
      if (op.is_resize) {
        image.resize(op.offset);
      } else {
        if (image.size() < op.offset + bytes) image.resize(op.offset + bytes);
        std::copy(op.data.begin(), op.data.begin() + static_cast<std::ptrdiff_t>(bytes), image.begin() + op.offset);
      }
    }
    return image;
  }
};

// Every operation counts towards MemoryFile::fail_at, one count per call,
// except that a batched write counts each of its pieces (as writing them
// one by one would). A batch that fails at a piece has written the pieces
// before it and, as a kernel completing them in any order might, every
// second piece after it.
class FaultBackend final : public DatabaseBackend {
 public:
  explicit FaultBackend(std::shared_ptr<MemoryFile> file) : file_(std::move(file)) {}
  std::string debug() const override { return "FaultBackend"; }
  std::expected<std::uint64_t, IoError> len() override;
  std::expected<std::vector<std::uint8_t>, IoError> read(std::uint64_t offset,
                                                         std::size_t len) override;
  std::expected<void, IoError> set_len(std::uint64_t len) override;
  std::expected<void, IoError> sync_data(bool eventual) override;
  std::expected<void, IoError> write(std::uint64_t offset, ByteView data) override;
  std::expected<void, IoError> read_into(std::uint64_t offset, std::span<std::uint8_t> out) override;
  std::expected<void, IoError> write_batch(std::span<const WriteAt> writes) override;

 private:
  bool should_fail(bool is_write);
  // Applies a write to the current bytes and lists it as unsynced.
  void apply_write(std::uint64_t offset, ByteView data);
  std::shared_ptr<MemoryFile> file_;
};

// A fresh in-memory file holding `image` as both current and durable bytes.
std::shared_ptr<MemoryFile> memory_file(std::vector<std::uint8_t> image = {});

}  // namespace vask::testing
