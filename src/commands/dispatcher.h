#pragma once
// The application's command handler: matches a call's name against the command table, decodes
// its arguments and runs the attached body, on the calling thread or as one runtime task.

#include <memory>
#include <string>
#include <string_view>

#include "commands/registry.h"
#include "commands/table.h"
#include "core/runtime.h"
#include "framework/app.h"
#include "state/app_state.h"

namespace quillorin::commands {

/// "command NAME not found": the answer for a name outside the table, and for a table name whose
/// subsystem has not attached its body.
std::string command_not_found_text(std::string_view name);

/// Routes calls to the bodies attached in a Registry. Holds no state between calls.
///
/// Threads: dispatch() may be called from any thread (the framework calls it on the main thread);
/// synchronous commands run on that thread before it returns, asynchronous ones as one task on the
/// Runtime's workers. A body that waits (a timer, a job elsewhere) takes its answer for later
/// (Call::answer_later) and returns, so no worker is held while it waits. Ownership: the registry, the app and the
/// runtime are borrowed and must outlive every task this dispatcher started (stop the runtime before destroying them);
/// the dispatcher object itself may go away while tasks still run.
class Dispatcher {
 public:
  Dispatcher(const Registry& registry, framework::App& app, std::shared_ptr<state::AppState> state,
             core::Runtime& runtime);

  /// False for a name that is not in the table (the call is left untouched: the caller answers
  /// command_not_found_text). True otherwise; the reply is then answered exactly once, by this call
  /// or by the task it started.
  bool dispatch(framework::Invocation invocation);

  /// dispatch() as the framework's command handler. The dispatcher must outlive the handler.
  framework::CommandHandler handler();

 private:
  const Registry& registry_;
  framework::App& app_;
  std::shared_ptr<state::AppState> state_;
  core::Runtime& runtime_;
};

}  // namespace quillorin::commands
