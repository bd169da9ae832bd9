#pragma once
// The invoke handler: the one entry through which every command call of the
// front end (or of a test host) reaches the command table.

#include <memory>
#include <string>
#include <string_view>

#include "lib/command_table.h"
#include "lib/shared_state.h"
#include "qiro/runtime/runtime.h"

namespace qiro::app {

// Starts command calls on the runtime. Thread-safe; the table and the shared
// state are shared with every running call, the runtime must outlive them.
class CommandDispatcher {
 public:
  CommandDispatcher(runtime::Runtime& rt, std::shared_ptr<const CommandTable> table,
                    std::shared_ptr<const SharedState> state);

  // The invoke handler. A name outside the table: returns false and drops
  // the call unanswered (the bridge answers "Command {} not found"). Any
  // other name: returns true, and the call is answered exactly once: from
  // a task of its own, or before returning for the one immediate command.
  // Never waits.
  bool invoke_handler(CommandCall call);

  // The same, answering a name outside the table itself with
  // "Command {name} not found".
  void invoke(CommandCall call);

  // The same, except that a call of one of `kInPlaceCommands` that streams
  // nothing runs on the calling thread and is answered before this returns.
  // Should its handler wait on something after all, the rest of the call
  // goes on on a thread of its own, and the answer comes from there.
  void invoke_in_place(CommandCall call);

  // One call and its answer, awaited.
  runtime::Task<CommandAnswer> call(std::string name, CommandPayload payload);
  // One call with its arguments as JSON text (empty for none), waiting on
  // the calling thread, which must not be one of the runtime's workers. An
  // argument text that is not JSON is answered as a failure.
  CommandAnswer call_blocking(std::string name, std::string_view args_json);

  runtime::Runtime& runtime() const { return *runtime_; }
  const SharedState& shared() const { return *state_; }

 private:
  runtime::Runtime* runtime_;
  std::shared_ptr<const CommandTable> table_;
  std::shared_ptr<const SharedState> state_;
};

// The failure answer holding `text` as a JSON string.
CommandAnswer failure_answer(std::string_view text);

// "Command {name} not found": what the bridge answers for a name that the
// invoke handler did not take.
std::string command_not_found_text(std::string_view name);

}  // namespace qiro::app
