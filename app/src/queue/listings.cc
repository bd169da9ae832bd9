#include "queue/listings.h"

#include <algorithm>

#include "qiro/core/queue_db.h"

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
