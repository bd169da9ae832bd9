#include "lib/invoke.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "qiro/json/writer.h"

namespace qiro::app {

CommandAnswer failure_answer(std::string_view text) {
  CommandAnswer a;
  a.ok = false;
  json::append_string(a.json, text);
  return a;
}

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

namespace {

CommandAnswer to_answer(CommandReply reply) {
  if (!reply) return failure_answer(reply.error());
  return CommandAnswer{.ok = true, .json = std::move(*reply)};
}

std::string not_available_text(std::string_view name) { return fmt::format("{} is not available in this build", name); }

// The wrapper of one call: runs the handler, answers once. An exception
// that escapes a handler is a fault of that handler; it still answers the
// call, with a failure naming the command.
runtime::Task<void> run_command(const CommandHandler& handler, std::shared_ptr<CommandContext> ctx,
                                Responder respond) {
  CommandReply reply;
  try {
    reply = co_await handler(*ctx);
  } catch (const std::exception& e) {
    reply = std::unexpected(fmt::format("command {} failed: {}", ctx->name(), e.what()));
  } catch (...) {
    reply = std::unexpected(fmt::format("command {} failed", ctx->name()));
  }
  // The arguments are released before the answer goes out.
  ctx.reset();
  respond(to_answer(std::move(reply)));
}

}  // namespace

CommandDispatcher::CommandDispatcher(runtime::Runtime& rt, std::shared_ptr<const CommandTable> table,
                                     std::shared_ptr<const SharedState> state)
    : runtime_(&rt), table_(std::move(table)), state_(std::move(state)) {}

bool CommandDispatcher::invoke_handler(CommandCall call) {
  auto index = command_index(call.name);
  if (!index) return false;
  const std::string_view name = kCommandNames[*index];
  auto payload = std::make_shared<const CommandPayload>(std::move(call.payload));
  if (name == kImmediateCommand) {
    const auto& handler = table_->immediate_handler();
    if (!handler) {
      call.respond(failure_answer(not_available_text(name)));
      return true;
    }
    CommandContext ctx(name, std::move(payload), state_, *runtime_, std::move(call.stream));
    CommandReply reply;
    try {
      reply = handler(ctx);
    } catch (const std::exception& e) {
      reply = std::unexpected(fmt::format("command {} failed: {}", name, e.what()));
    }
    call.respond(to_answer(std::move(reply)));
    return true;
  }
  const CommandHandler& handler = table_->handler(*index);
  if (!handler) {
    // Answered from a task like every other call, so a caller never sees
    // its answer before invoke_handler returns.
    runtime_->spawn([](Responder respond, std::string_view unbound) -> runtime::Task<void> {
      respond(failure_answer(not_available_text(unbound)));
      co_return;
    }(std::move(call.respond), name));
    return true;
  }
  auto ctx = std::make_shared<CommandContext>(name, std::move(payload), state_, *runtime_, std::move(call.stream));
  // The table outlives the task: it is held by this dispatcher's owner and
  // by the task itself.
  runtime_->spawn([](std::shared_ptr<const CommandTable> table, const CommandHandler& h,
                     std::shared_ptr<CommandContext> c, Responder r) -> runtime::Task<void> {
    co_await run_command(h, std::move(c), std::move(r));
    (void)table;
  }(table_, handler, std::move(ctx), std::move(call.respond)));
  return true;
}

void CommandDispatcher::invoke_in_place(CommandCall call) {
  auto index = command_index(call.name);
  const bool in_place =
      index && !call.stream &&
      std::find(kInPlaceCommands.begin(), kInPlaceCommands.end(), kCommandNames[*index]) != kInPlaceCommands.end() &&
      table_->handler(*index);
  if (!in_place) {
    invoke(std::move(call));
    return;
  }
  const std::string_view name = kCommandNames[*index];
  auto payload = std::make_shared<const CommandPayload>(std::move(call.payload));
  auto ctx = std::make_shared<CommandContext>(name, std::move(payload), state_, *runtime_);
  // The call's own executor, driven here until the handler has answered.
  auto local = std::make_shared<boost::asio::io_context>(1);
  boost::asio::co_spawn(*local, run_command(table_->handler(*index), std::move(ctx), std::move(call.respond)),
                        boost::asio::detached);
  local->poll();
  if (local->stopped()) return;
  // The handler waits on another executor (the blocking pool, a timer): a
  // thread of its own drives the rest, so that this thread never waits and
  // no pool thread is held.
  std::thread([local, table = table_] { local->run(); }).detach();
}

void CommandDispatcher::invoke(CommandCall call) {
  std::string name = call.name;
  Responder respond = call.respond;
  if (!invoke_handler(std::move(call))) respond(failure_answer(command_not_found_text(name)));
}

runtime::Task<CommandAnswer> CommandDispatcher::call(std::string name, CommandPayload payload) {
  auto channel = std::make_shared<runtime::Channel<CommandAnswer>>(co_await boost::asio::this_coro::executor, 1);
  Responder respond = [channel](CommandAnswer a) { channel->try_send(boost::system::error_code{}, std::move(a)); };
  invoke(CommandCall{.name = std::move(name), .payload = std::move(payload), .respond = std::move(respond)});
  CommandAnswer answer = co_await channel->async_receive(boost::asio::use_awaitable);
  co_return answer;
}

CommandAnswer CommandDispatcher::call_blocking(std::string name, std::string_view args_json) {
  auto payload = CommandPayload::from_json_text(args_json);
  if (!payload) return failure_answer("invalid JSON arguments: " + payload.error());
  auto promise = std::make_shared<std::promise<CommandAnswer>>();
  auto answer = promise->get_future();
  invoke(CommandCall{.name = std::move(name),
                     .payload = std::move(*payload),
                     .respond = [promise](CommandAnswer a) { promise->set_value(std::move(a)); }});
  return answer.get();
}

}  // namespace qiro::app
