#include "queue/listings.h"

#include <algorithm>
#include <cstdint>

#include "qiro/core/queue_db.h"
#include "qiro/json/writer.h"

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
  // Each record's JSON is written once, as it is decoded, into blocks of a
  // megabyte; only the creation times and the fragments' places are sorted,
  // and the answer is assembled once at its final size. One growing buffer
  // would copy everything written so far at each doubling, and past a few
  // tens of megabytes each of those copies lands on fresh pages.
  struct Fragment {
    std::optional<json::DateTime> created;
    uint32_t block;
    uint32_t begin;
    uint32_t length;
  };
  constexpr size_t kBlock = size_t{1} << 20;
  std::vector<std::string> blocks;
  std::vector<Fragment> fragments;
  std::string record_json;
  size_t total = 0;
  auto found = core::queue_table_visit(db, [&](core::RenderModelV3& r) {
    if (r.status == "FINISHED") return;
    record_json.clear();
    json::Writer w(record_json);
    core::render_model_v3_write(w, r);
    if (blocks.empty() || blocks.back().capacity() - blocks.back().size() < record_json.size()) {
      blocks.emplace_back().reserve(std::max(kBlock, record_json.size()));
    }
    std::string& block = blocks.back();
    fragments.push_back({r.created, static_cast<uint32_t>(blocks.size() - 1), static_cast<uint32_t>(block.size()),
                         static_cast<uint32_t>(record_json.size())});
    block.append(record_json);
    total += record_json.size();
  });
  if (!found) return std::unexpected(found.error().message);
  if (!*found) return std::nullopt;
  std::stable_sort(fragments.begin(), fragments.end(),
                   [](const Fragment& a, const Fragment& b) { return a.created < b.created; });
  std::string answer;
  answer.reserve(total + fragments.size() + 2);
  answer.push_back('[');
  for (size_t i = 0; i < fragments.size(); ++i) {
    if (i > 0) answer.push_back(',');
    answer.append(blocks[fragments[i].block], fragments[i].begin, fragments[i].length);
  }
  answer.push_back(']');
  return answer;
}

bool is_final_status(std::string_view status) {
  return status == "FINISHED" || status == "ERROR" || is_cancel_status(status);
}

bool is_cancel_status(std::string_view status) { return status == "CANCEL" || status == "CANCELED"; }

QueueListing list_queue_renders(vask::Database& db) {
  return sorted(core::queue_table_select(db, [](const core::RenderModelV3& r) { return r.status != "FINISHED"; }));
}

QueueListing list_runnable_renders(vask::Database& db) {
  return sorted(core::queue_table_select(
      db, [](const core::RenderModelV3& r) { return !is_final_status(r.status) && r.status != "NETWORK"; }));
}

}  // namespace qiro::app
