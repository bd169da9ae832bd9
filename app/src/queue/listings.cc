#include "queue/listings.h"

#include <algorithm>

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
  // Each record's JSON goes into one buffer as it is decoded; only the
  // creation times and the fragments' places are sorted.
  struct Fragment {
    std::optional<json::DateTime> created;
    size_t begin, end;
  };
  std::string text;
  std::vector<Fragment> fragments;
  auto found = core::queue_table_visit(db, [&](core::RenderModelV3& r) {
    if (r.status == "FINISHED") return;
    const size_t begin = text.size();
    json::Writer w(text);
    core::render_model_v3_write(w, r);
    fragments.push_back({r.created, begin, text.size()});
  });
  if (!found) return std::unexpected(found.error().message);
  if (!*found) return std::nullopt;
  std::stable_sort(fragments.begin(), fragments.end(),
                   [](const Fragment& a, const Fragment& b) { return a.created < b.created; });
  std::string answer;
  answer.reserve(text.size() + fragments.size() + 2);
  answer.push_back('[');
  for (size_t i = 0; i < fragments.size(); ++i) {
    if (i > 0) answer.push_back(',');
    answer.append(text, fragments[i].begin, fragments[i].end - fragments[i].begin);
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
