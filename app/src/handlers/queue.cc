// The queue commands: the front end watches, edits and removes renders.
#include <fmt/format.h>

#include "files/confine.h"
#include "handlers/handlers.h"
#include "qiro/core/queue_db.h"
#include "queue/listings.h"

namespace qiro::app {

namespace {

using core::RenderModelV3;

// The statuses the page may ask for, and those it may ask them from: a
// render that has ended (FINISHED, ERROR, CANCELED) is never changed.
bool settable_status(std::string_view s) { return s == "PAUSED" || s == "QUEUED" || s == "CANCEL"; }

CommandReply set_render_status(vask::Database& db, const std::string& id, const std::string& seen,
                               const std::string& next) {
  if (!settable_status(next)) {
    return std::unexpected(fmt::format("A render's status can only be set to PAUSED, QUEUED or CANCEL, not {}", next));
  }
  if (is_final_status(seen)) return std::unexpected(fmt::format("Render {} has ended ({})", id, seen));
  std::string found;
  auto update = core::queue_table_update_if(db, id, [&](RenderModelV3& r) {
    found = r.status;
    if (r.status != seen) return false;
    r.status = next;
    return true;
  });
  if (!update) return std::unexpected(update.error().message);
  if (update->outcome == core::UpdateOutcome::kMissing) return std::unexpected("Get Render Not Found " + id);
  if (found != seen) {
    return std::unexpected(fmt::format("Render {} is {} now, not {}: its status was left unchanged", id, found, seen));
  }
  return reply_null();
}

runtime::Task<CommandReply> get_queue(CommandContext& ctx) {
  auto db = ctx.queue_db();
  if (!db) co_return std::unexpected(db.error());
  auto job = [db = *db]() -> CommandReply {
    auto answer = queue_listing_json(*db);
    if (!answer) return std::unexpected(answer.error());
    if (!*answer) return std::unexpected(std::string("no queue"));
    return std::move(**answer);
  };
  co_return co_await blocking(ctx, std::move(job));
}

// One point read of a page the cache nearly always holds: cheaper in place
// than a hop to the blocking pool and back, and the front end calls it for
// every listed render every 2 seconds.
runtime::Task<CommandReply> get_render(CommandContext& ctx) {
  auto id = ctx.text("id");
  if (!id) co_return std::unexpected(id.error());
  auto db = ctx.queue_db();
  if (!db) co_return std::unexpected(db.error());
  if (auto system = ctx.system_db(); !system) co_return std::unexpected(system.error());
  auto r = core::queue_table_get(**db, *id);
  if (!r) co_return std::unexpected(r.error().message);
  co_return core::render_model_v3_to_json(*r);
}

runtime::Task<CommandReply> update_render(CommandContext& ctx) {
  auto db = ctx.queue_db();
  if (!db) co_return std::unexpected(db.error());
  if (auto system = ctx.system_db(); !system) co_return std::unexpected(system.error());
  auto render = ctx.record<RenderModelV3>("render", core::render_model_v3_from_value);
  if (!render) co_return std::unexpected(render.error());
  // A pipeline writes its output to `filename`: it stays in the data root.
  if (render->filename) {
    auto root = ctx.data_root();
    if (!root) co_return std::unexpected(root.error());
    auto confined = confine_path(*root, *render->filename);
    if (!confined) co_return std::unexpected(confined.error());
    render->filename = std::move(*confined);
  }
  // With `expectedStatus` only the status changes, and only while the
  // stored one is still what the page saw (pause, resume and cancel).
  auto expected = ctx.optional_text("expectedStatus");
  if (!expected) co_return std::unexpected(expected.error());
  if (*expected) {
    auto job = [db = *db, r = std::move(*render), seen = std::move(**expected)]() -> CommandReply {
      return set_render_status(*db, r.id.value_or(""), seen, r.status);
    };
    co_return co_await blocking(ctx, std::move(job));
  }
  auto job = [db = *db, r = std::move(*render)]() -> CommandReply {
    if (auto put = core::queue_table_put(*db, r); !put) return std::unexpected(put.error().message);
    return reply_null();
  };
  co_return co_await blocking(ctx, std::move(job));
}

runtime::Task<CommandReply> delete_render(CommandContext& ctx) {
  auto id = ctx.text("id");
  if (!id) co_return std::unexpected(id.error());
  auto db = ctx.queue_db();
  if (!db) co_return std::unexpected(db.error());
  auto job = [db = *db, id = std::move(*id)]() -> CommandReply {
    if (auto gone = core::queue_table_delete(*db, id); !gone) return std::unexpected(gone.error().message);
    return reply_null();
  };
  co_return co_await blocking(ctx, std::move(job));
}

}  // namespace

void bind_queue_commands(CommandTable& table) {
  table.bind("get_queue", get_queue);
  table.bind("get_render", get_render);
  table.bind("update_render", update_render);
  table.bind("delete_render", delete_render);
}

}  // namespace qiro::app
