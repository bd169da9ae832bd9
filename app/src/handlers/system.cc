// system_info: the machine identity, the program's version and the GPU.
#include "handlers/handlers.h"
#include "lib/cli.h"
#include "system/system_info.h"

namespace qiro::app {

namespace {

runtime::Task<CommandReply> system_info(CommandContext& ctx) {
  auto job = []() -> CommandReply {
    auto id = machine_identity();
    if (!id) return std::unexpected(id.error());
    auto gpu = gpu_info();
    if (!gpu) return std::unexpected(gpu.error());
    return reply_json(system_info_json(*id, kProgramVersion, *gpu));
  };
  co_return co_await blocking(ctx, std::move(job));
}

}  // namespace

void bind_system_commands(CommandTable& table) { table.bind("system_info", system_info); }

}  // namespace qiro::app
