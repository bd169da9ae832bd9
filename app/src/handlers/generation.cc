// The generate command: the front end queues a new render.
#include "generation/generate.h"
#include "handlers/handlers.h"
#include "qiro/base/try.h"

namespace qiro::app {

namespace {

runtime::Task<CommandReply> generate_command(CommandContext& ctx) {
  QIRO_CO_TRY(render, ctx.record<core::RenderModelV3>("render", core::render_model_v3_from_value));
  auto db = ctx.queue_db();
  if (!db) co_return std::unexpected(db.error());
  QIRO_CO_TRY_VOID(ctx.system_db());
  auto root = ctx.data_root();
  if (!root) co_return std::unexpected(root.error());
  auto job = [db = *db, root = std::move(*root), r = std::move(render)]() mutable -> CommandReply {
    QIRO_TRY(path, generate(*db, root, std::move(r)));
    return reply_string(path);
  };
  co_return co_await blocking(ctx, std::move(job));
}

}  // namespace

void bind_generation_commands(CommandTable& table) { table.bind("generate", generate_command); }

}  // namespace qiro::app
