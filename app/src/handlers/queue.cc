// The queue commands: the front end watches, edits and removes renders.
#include "files/confine.h"
#include "handlers/handlers.h"
#include "qiro/core/queue_db.h"
#include "queue/listings.h"

namespace qiro::app {

namespace {

using core::RenderModelV3;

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
