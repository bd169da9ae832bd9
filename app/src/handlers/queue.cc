// The queue commands: the front end watches, edits and removes renders.
#include <fmt/format.h>

#include "files/confine.h"
#include "handlers/handlers.h"
#include "qiro/core/queue_db.h"
#include "qiro/core/render_run/render_status.h"
#include "queue/listings.h"

namespace qiro::app {

namespace {

using core::RenderModelV3;

// The statuses the page may ask for, and those it may ask them from: a
// render that has ended (FINISHED, ERROR, CANCELED) is never changed.
bool settable_status(std::string_view text) {
  using core::RenderStatus;
  const auto s = core::parse_render_status(text);
  return s == RenderStatus::kPaused || s == RenderStatus::kQueued || s == RenderStatus::kCancel;
}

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
  if (update->outcome == core::UpdateOutcome::kMissing) return std::unexpected(core::render_not_found_text(id));
  if (found != seen) {
    return std::unexpected(fmt::format("Render {} is {} now, not {}: its status was left unchanged", id, found, seen));
  }
  return reply_null();
}

runtime::Task<CommandReply> get_queue(CommandContext& ctx) {
  QIRO_CO_TRY(db, ctx.queue_db());
  auto job = [db]() -> CommandReply {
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
  QIRO_CO_TRY(id, ctx.text("id"));
  QIRO_CO_TRY(db, ctx.queue_db());
  QIRO_CO_TRY_VOID(ctx.system_db());
  auto r = core::queue_table_get(*db, id);
  if (!r) co_return std::unexpected(r.error().message);
  co_return core::render_model_v3_to_json(*r);
}

runtime::Task<CommandReply> update_render(CommandContext& ctx) {
  QIRO_CO_TRY(db, ctx.queue_db());
  QIRO_CO_TRY_VOID(ctx.system_db());
  QIRO_CO_TRY(render, ctx.record<RenderModelV3>("render", core::render_model_v3_from_value));
  // A pipeline writes its output to `filename`: it stays in the data root.
  if (render.filename) {
    QIRO_CO_TRY(root, ctx.data_root());
    QIRO_CO_TRY(confined, confine_path(root, *render.filename));
    render.filename = std::move(confined);
  }
  // With `expectedStatus` only the status changes, and only while the
  // stored one is still what the page saw (pause, resume and cancel).
  QIRO_CO_TRY(expected, ctx.optional_text("expectedStatus"));
  if (expected) {
    auto job = [db, r = std::move(render), seen = std::move(*expected)]() -> CommandReply {
      return set_render_status(*db, r.id.value_or(""), seen, r.status);
    };
    co_return co_await blocking(ctx, std::move(job));
  }
  auto job = [db, r = std::move(render)]() -> CommandReply {
    if (auto put = core::queue_table_put(*db, r); !put) return std::unexpected(put.error().message);
    return reply_null();
  };
  co_return co_await blocking(ctx, std::move(job));
}

runtime::Task<CommandReply> delete_render(CommandContext& ctx) {
  QIRO_CO_TRY(id, ctx.text("id"));
  QIRO_CO_TRY(db, ctx.queue_db());
  auto job = [db, id = std::move(id)]() -> CommandReply {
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
