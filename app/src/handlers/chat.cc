#include "handlers/handlers.h"
#include "lib/console.h"
#include "qiro/base/try.h"
#include "qiro/chat/generate.h"

namespace qiro::app {

void bind_chat_commands(CommandTable& table) {
  table.bind("chat", [](CommandContext& ctx) -> runtime::Task<CommandReply> {
    auto args = ctx.record<chat::ChatArgs>("args", chat::chat_args_from_value);
    if (!args) co_return std::unexpected(args.error());
    QIRO_CO_TRY(stream, ctx.channel("reader"));
    say("chat args " + chat::chat_args_debug(*args));
    StreamSink send = stream;
    // A closed stream (the page went away) ends the run at its next piece.
    chat::ChatSink sink = [send](const std::string& json) { return send(json); };
    // Loading and sampling block for the whole answer: they run on the
    // blocking pool, never on the command workers.
    // The request lives on the heap: g++ 12 mishandles class temporaries
    // captured into a lambda that is awaited in place.
    auto request = std::make_shared<const chat::ChatArgs>(std::move(*args));
    auto work = [request, sink]() { return chat::chat_generate(*request, sink); };
    auto result = co_await ctx.runtime().spawn_blocking(std::move(work));
    if (!result) {
      send(chat::chat_message_json({"", "Error: " + result.error()}));
      co_return std::unexpected(result.error());
    }
    send(chat::chat_message_json({"", "Ready"}));
    co_return reply_string(*result);
  });
}

}  // namespace qiro::app
