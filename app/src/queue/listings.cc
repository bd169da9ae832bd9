#include "queue/listings.h"

#include <algorithm>
#include <cstdint>

#include "qiro/core/queue_db.h"
#include "qiro/core/render_run/render_status.h"
#include "qiro/core/stored.h"
#include "qiro/json/writer.h"
#include "qiro/os/memory.h"

namespace qiro::app {

namespace {

QueueListing sorted(QueueListing listing) {
  if (listing && *listing) {
    std::stable_sort((*listing)->begin(), (*listing)->end(),
                     [](const core::RenderModelV3& a, const core::RenderModelV3& b) { return a.created < b.created; });
  }
  return listing;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> queue_listing_json(vask::Database& db) {
  // Two passes over one snapshot, so that every record is decoded once and
  // its JSON written once, straight into the answer in its final place: the
  // walk reads only the leading fields of each record (status and creation
  // time) and keeps the entries to list, which are then sorted and decoded
  // whole in creation order. Finished records are decoded whole during the
  // walk only to check that they read. The answer is reserved from the
  // stored sizes; pages reserved beyond what is written are never touched.
  struct Listed {
    std::optional<json::DateTime> created;
    size_t entry;  // in `entries`, which are in key order
  };
  std::vector<vask::EntryGuard> entries;
  std::vector<Listed> listed;
  size_t stored_bytes = 0;
  core::RenderModelV3 record;
  auto found = core::queue_table_visit_stored(db, [&](const vask::EntryGuard& entry) -> core::Outcome<void> {
    if (auto head = core::render_model_decode_head(entry.value(), record); !head) {
      return core::fail(core::ErrorKind::kCorrupt, head.error().message);
    }
    if (core::has_status(record, core::RenderStatus::kFinished)) {
      if (auto whole = core::render_model_decode_into(entry.value(), record); !whole) {
        return core::fail(core::ErrorKind::kCorrupt, whole.error().message);
      }
      return {};
    }
    listed.push_back({record.created, entries.size()});
    entries.push_back(entry);
    stored_bytes += entry.value().size();
    return {};
  });
  if (!found) return std::unexpected(found.error().message);
  if (!*found) return std::nullopt;
  std::stable_sort(listed.begin(), listed.end(),
                   [](const Listed& a, const Listed& b) { return a.created < b.created; });
  // A record's JSON is its stored bytes less lengths and tags, plus its 41
  // keys, quotation marks and the digits of its numbers: well under a
  // kilobyte more. Only text full of escaped characters grows past that,
  // and then the answer grows as any string does.
  constexpr size_t kJsonPerRecord = 1024;
  std::string answer;
  answer.reserve(stored_bytes + listed.size() * kJsonPerRecord + 2);
  // A large answer is fresh memory at every poll (the allocator maps it
  // anew): huge pages make that one page fault per 2 MiB, not per 4 KiB.
  if (answer.capacity() >= 4 * os::kHugePageBytes) os::advise_huge_pages(answer.data(), answer.capacity());
  json::Writer w(answer);
  w.begin_array();
  // Creation order jumps about the pages read in key order: the bytes of
  // the record after next are fetched into the cache while this one is
  // written.
  constexpr size_t kAhead = 2;
  auto prefetch = [&](size_t i) {
    const ByteView bytes = entries[listed[i].entry].value();
    for (size_t at = 0; at < bytes.size(); at += 64) __builtin_prefetch(bytes.data() + at);
  };
  for (size_t i = 0; i < std::min(kAhead, listed.size()); ++i) prefetch(i);
  for (size_t i = 0; i < listed.size(); ++i) {
    if (i + kAhead < listed.size()) prefetch(i + kAhead);
    const Listed& l = listed[i];
    if (auto whole = core::render_model_decode_into(entries[l.entry].value(), record); !whole) {
      return std::unexpected(whole.error().message);
    }
    core::render_model_v3_write(w, record);
  }
  w.end_array();
  return answer;
}

bool is_final_status(std::string_view status) {
  auto s = core::parse_render_status(status);
  return s && core::is_settled(*s);
}

bool is_cancel_status(std::string_view status) {
  auto s = core::parse_render_status(status);
  return s && core::is_cancel(*s);
}

QueueListing list_queue_renders(vask::Database& db) {
  return sorted(core::queue_table_select(db, [](const core::RenderModelV3& r) { return !core::has_status(r, core::RenderStatus::kFinished); }));
}

QueueListing list_runnable_renders(vask::Database& db) {
  return sorted(core::queue_table_select(
      db, [](const core::RenderModelV3& r) { return !core::is_settled(r) && !core::has_status(r, core::RenderStatus::kNetwork); }));
}

}  // namespace qiro::app
