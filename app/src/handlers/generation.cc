// The generate command: the front end queues a new render.
#include "generation/generate.h"
#include "handlers/handlers.h"
#include "qiro/base/try.h"

namespace qiro::app {

namespace {

// Takes everything it needs from the context first, then queues the render on the blocking pool
// and answers the path that generate returns.
runtime::Task<CommandReply> generate_command(CommandContext& ctx) {
  QIRO_CO_TRY(render, ctx.record<core::RenderModelV3>("render", core::render_model_v3_from_value));
  QIRO_CO_TRY(db, ctx.queue_db());
  // Only its presence matters: without a system database the command fails before anything is
  // queued.
  QIRO_CO_TRY_VOID(ctx.system_db());
  QIRO_CO_TRY(root, ctx.data_root());
  // Mutable, because the render is moved out of the closure; the job can run only once.
  auto job = [db, root = std::move(root), r = std::move(render)]() mutable -> CommandReply {
    QIRO_TRY(path, generate(*db, root, std::move(r)));
    return reply_string(path);
  };
  co_return co_await blocking(ctx, std::move(job));
}

}  // namespace

void bind_generation_commands(CommandTable& table) { table.bind("generate", generate_command); }

}  // namespace qiro::app
