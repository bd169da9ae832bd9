#pragma once
// The two listings of the render queue: what the front end shows and what
// the runner may take.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiro/core/error.h"
#include "qiro/core/render_model.h"
#include "vask/database.h"

namespace qiro::app {

// Each listing reads one snapshot and decodes every record. The result is
// sorted stably by `created`, records without one first, equal times in key
// order. None when table `queue` cannot be opened (no render stored yet);
// the first record that cannot be read fails the listing.
using QueueListing = core::Outcome<std::optional<std::vector<core::RenderModelV3>>>;

// Every record whose status is not exactly "FINISHED".
QueueListing list_queue_renders(vask::Database& db);
// Every record whose status is none of "FINISHED", "ERROR", "CANCEL",
// "CANCELED" and "NETWORK".
QueueListing list_runnable_renders(vask::Database& db);

// The answer of get_queue: the JSON array of the records of
// `list_queue_renders`, in its order, written straight from the stored
// records (no list of records is kept). None when table `queue` cannot be
// opened; a record that cannot be read fails it, as it fails the listing.
std::expected<std::optional<std::string>, std::string> queue_listing_json(vask::Database& db);

// Whether a status ends a render for good: FINISHED, ERROR, CANCEL,
// CANCELED (compared exactly).
bool is_final_status(std::string_view status);
// CANCEL or CANCELED: a cancellation that nothing may overwrite but the
// user.
bool is_cancel_status(std::string_view status);

}  // namespace qiro::app
