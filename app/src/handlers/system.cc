// system_info: the machine identity, the program's version and the GPU.
#include "handlers/handlers.h"
#include "lib/cli.h"
#include "qiro/base/try.h"
#include "system/system_info.h"

namespace qiro::app {

namespace {

runtime::Task<CommandReply> system_info(CommandContext& ctx) {
  auto job = []() -> CommandReply {
    QIRO_TRY(id, machine_identity());
    QIRO_TRY(gpu, gpu_info());
    return reply_json(system_info_json(id, kProgramVersion, gpu));
  };
  co_return co_await blocking(ctx, std::move(job));
}

}  // namespace

void bind_system_commands(CommandTable& table) { table.bind("system_info", system_info); }

}  // namespace qiro::app
