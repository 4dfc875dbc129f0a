#include "commands/dispatcher.h"

#include <exception>
#include <utility>

#include "commands/decode.h"

namespace quillorin::commands {
namespace {

using core::Json;

// What a call needs besides itself. Copied into each task so that a task never reaches back into
// the Dispatcher object.
struct Target {
  const Registry* registry;
  framework::App* app;
  std::shared_ptr<state::AppState> state;
  core::Runtime* runtime;
};

core::Result<Json> execute(const CommandDef& entry, const Target& target, const framework::Invocation& call,
                           const Reply& reply, bool& later) {
  const Invoker* handler = target.registry->handler(entry.name);
  // A table name whose subsystem has not attached its body yet is answered as unknown.
  if (handler == nullptr) return core::err(command_not_found_text(entry.name));

  // Arguments decode before any context value is used, so a bad call changes nothing; this also
  // gives set_settings_open its order (`open` before AppState).
  auto args = decode_args(entry, call.body, *target.registry);
  if (!args) return std::move(args).take_error();

  // The row's context decides what the call offers: AppState only where the table names it.
  const Call context(entry, *target.app, entry.context.state ? target.state : nullptr, *target.runtime,
                     call.window_label, call.keep_reply, reply);
  struct Mark {
    const Call& context;
    bool& later;
    ~Mark() { later = context.answered_later(); }
  } mark{context, later};
  return (*handler)(context, args.value());
}

// The one filter between a body and the reply channel: whatever escapes becomes an error text.
core::Result<Json> execute_guarded(const CommandDef& entry, const Target& target, const framework::Invocation& call,
                                   const Reply& reply, bool& later) noexcept {
  std::string detail;
  try {
    return execute(entry, target, call, reply, later);
  } catch (const std::exception& e) {
    try {
      detail = e.what();
    } catch (...) {
    }
  } catch (...) {
  }
  try {
    std::string text = "command `" + std::string(entry.name) + "` failed";
    if (!detail.empty()) text += ": " + detail;
    return core::err(std::move(text));
  } catch (...) {
    return core::Error{};  // out of memory: an empty text is all that can be answered
  }
}

void answer(const framework::Invocation& call, core::Result<Json> outcome) noexcept {
  if (!call.reply) return;
  try {
    call.reply(std::move(outcome));
  } catch (...) {
    // A reply channel that throws has already been used up; answering again would break the
    // exactly-once rule.
  }
}

// Every answer goes through one Reply, so a body that took its answer for later and an error that
// escaped it cannot both answer.
void run_call(const CommandDef& entry, const Target& target, const framework::Invocation& call) noexcept {
  if (!call.reply) {
    bool later = false;
    (void)execute_guarded(entry, target, call, Reply(), later);
    return;
  }
  try {
    Reply reply(call.reply, std::string(entry.name));
    bool later = false;
    core::Result<Json> outcome = execute_guarded(entry, target, call, reply, later);
    // A body answering later still has its errors answered (unless it answered first).
    if (!later || !outcome.ok()) reply(std::move(outcome));
  } catch (...) {
    answer(call, core::Error{});  // out of memory before the Reply existed
  }
}

}  // namespace

std::string command_not_found_text(std::string_view name) {
  std::string out = "command ";
  out.append(name).append(" not found");
  return out;
}

Dispatcher::Dispatcher(const Registry& registry, framework::App& app, std::shared_ptr<state::AppState> state,
                       core::Runtime& runtime)
    : registry_(registry), app_(app), state_(std::move(state)), runtime_(runtime) {}

bool Dispatcher::dispatch(framework::Invocation invocation) {
  const CommandDef* entry = find_command(invocation.name);
  if (entry == nullptr) return false;

  Target target{&registry_, &app_, state_, &runtime_};
  if (entry->mode == Mode::Sync) {
    run_call(*entry, target, invocation);
    return true;
  }

  // The task owns the whole call; held through a pointer so that a failed spawn can still answer.
  auto call = std::make_shared<framework::Invocation>(std::move(invocation));
  try {
    runtime_.spawn([entry, target, call]() noexcept { run_call(*entry, target, *call); });
  } catch (const std::exception& e) {
    answer(*call, core::err("command `" + std::string(entry->name) + "` could not start: " + e.what()));
  }
  return true;
}

framework::CommandHandler Dispatcher::handler() {
  return [this](framework::Invocation invocation) { return dispatch(std::move(invocation)); };
}

}  // namespace quillorin::commands
