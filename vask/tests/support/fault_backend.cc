/*
 * Carries out reads, writes, resizes and syncs on two byte images in memory. Changes go to the
 * current image at once and into an ordered list of unsynced operations, and a successful sync
 * replays that list onto the durable image and empties it. Before touching the bytes each call
 * asks should_fail, which decides whether it fails and numbers the operations that count. Each
 * backend call holds the file's mutex throughout, so numbering, failing and applying happen as one
 * step.
 */
#include "support/fault_backend.h"

#include <cerrno>

namespace vask::testing {

std::shared_ptr<MemoryFile> memory_file(std::vector<std::uint8_t> image) {
  auto f = std::make_shared<MemoryFile>();
  f->current = image;
  f->durable = std::move(image);
  return f;
}

// The caller must hold the file's mutex. Two exits come before the count: once the sync limit is
// reached calls fail unnumbered, and with fail_writes_only reads pass unnumbered, so fail_at then
// counts writes, resizes and syncs. With fail_at 3 the third counted operation fails, and with
// fail_after_first the fourth and later fail too.
bool FaultBackend::should_fail(bool is_write) {
  if (file_->fail_after_syncs && file_->syncs >= *file_->fail_after_syncs) return true;
  if (file_->fail_writes_only && !is_write) return false;
  ++file_->op_count;
  if (!file_->fail_at) return false;
  if (file_->op_count == *file_->fail_at) return true;
  return file_->fail_after_first && file_->op_count > *file_->fail_at;
}

std::expected<std::uint64_t, IoError> FaultBackend::len() {
  std::lock_guard lock(file_->mutex);
  if (should_fail(false)) return std::unexpected(IoError{EIO, "injected failure"});
  return file_->current.size();
}

std::expected<std::vector<std::uint8_t>, IoError> FaultBackend::read(std::uint64_t offset,
                                                                     std::size_t len) {
  std::lock_guard lock(file_->mutex);
  if (should_fail(false)) return std::unexpected(IoError{EIO, "injected failure"});
  // Code 0 rather than EIO marks a read past the end, so it can be told from an injected failure.
  if (offset + len > file_->current.size()) return std::unexpected(IoError{0, "failed to fill whole buffer"});
  return std::vector<std::uint8_t>(file_->current.begin() + offset,
                                   file_->current.begin() + offset + len);
}

std::expected<void, IoError> FaultBackend::set_len(std::uint64_t len) {
  std::lock_guard lock(file_->mutex);
  if (should_fail(true)) return std::unexpected(IoError{ENOSPC, "injected failure"});
  file_->current.resize(len);
  file_->unsynced.push_back({true, len, {}});
  return {};
}

std::expected<void, IoError> FaultBackend::sync_data(bool) {
  std::lock_guard lock(file_->mutex);
  if (should_fail(true) || file_->fail_syncs) return std::unexpected(IoError{EIO, "injected failure"});
  // Apply what was written since the last sync instead of copying the
  // whole file: syncs stay cheap for long runs.
  for (const auto& op : file_->unsynced) {
    if (op.is_resize) {
      file_->durable.resize(op.offset);
    } else {
      if (file_->durable.size() < op.offset + op.data.size()) file_->durable.resize(op.offset + op.data.size());
      std::copy(op.data.begin(), op.data.end(), file_->durable.begin() + op.offset);
    }
  }
  file_->unsynced.clear();
  ++file_->syncs;
  return {};
}

std::expected<void, IoError> FaultBackend::write(std::uint64_t offset, ByteView data) {
  std::lock_guard lock(file_->mutex);
  if (should_fail(true)) return std::unexpected(IoError{EIO, "injected failure"});
  apply_write(offset, data);
  return {};
}

// Expects the mutex to be held already, since a std::mutex can't be locked twice by one thread.
void FaultBackend::apply_write(std::uint64_t offset, ByteView data) {
  if (file_->current.size() < offset + data.size()) file_->current.resize(offset + data.size());
  std::copy(data.begin(), data.end(), file_->current.begin() + offset);
  file_->unsynced.push_back({false, offset, {data.begin(), data.end()}});
}

std::expected<void, IoError> FaultBackend::read_into(std::uint64_t offset, std::span<std::uint8_t> out) {
  std::lock_guard lock(file_->mutex);
  ++file_->reads_into;
  if (should_fail(false)) return std::unexpected(IoError{EIO, "injected failure"});
  if (offset + out.size() > file_->current.size()) return std::unexpected(IoError{0, "failed to fill whole buffer"});
  std::copy(file_->current.begin() + offset, file_->current.begin() + offset + out.size(), out.begin());
  return {};
}

std::expected<void, IoError> FaultBackend::write_batch(std::span<const WriteAt> writes) {
  std::lock_guard lock(file_->mutex);
  ++file_->batches;
  if (!writes.empty()) file_->batch_ops.emplace_back(file_->op_count + 1, file_->op_count + writes.size());
  for (std::size_t i = 0; i < writes.size(); ++i) {
    if (!should_fail(true)) {
      apply_write(writes[i].offset, writes[i].data);
      continue;
    }
    ++file_->failed_batches;
    // A failure at piece 1 of 6 leaves 0, 3 and 5 written and loses 1, 2 and 4. The later pieces
    // don't go through should_fail, so op_count stays at the failing one.
    for (std::size_t later = i + 2; later < writes.size(); later += 2) {
      apply_write(writes[later].offset, writes[later].data);
    }
    return std::unexpected(IoError{EIO, "injected failure"});
  }
  return {};
}

}  // namespace vask::testing
