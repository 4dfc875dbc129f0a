#include "history/commands.h"

#include "history/history.h"
#include "history/usage_stats.h"

namespace quillorin::history {

namespace {

core::Result<core::Json> entries_reply(core::Result<std::vector<HistoryEntry>> entries) {
  if (!entries) return std::move(entries).take_error();
  return to_json(*entries);
}

core::Result<core::Json> null_reply(core::Result<void> done) {
  if (!done) return std::move(done).take_error();
  return core::Json(nullptr);
}

}  // namespace

void attach_commands(commands::Registry& registry) {
  registry.attach("append_history", [](const commands::Call& call) {
    return null_reply(append_history(call.app, call.args.string("text"), call.args.opt_count("durationMs")));
  });
  registry.attach("load_history", [](const commands::Call& call) { return entries_reply(load_history(call.app)); });
  registry.attach("delete_history_entry", [](const commands::Call& call) {
    return entries_reply(delete_history_entry(call.app, call.args.string("timestamp"), call.args.string("text")));
  });
  registry.attach("clear_history", [](const commands::Call& call) { return null_reply(clear_history(call.app)); });
  registry.attach("save_history_to_path", [](const commands::Call& call) {
    return null_reply(save_history_to_path(call.app, call.args.string("path")));
  });
  registry.attach("load_history_from_path", [](const commands::Call& call) {
    return entries_reply(load_history_from_path(call.args.string("path")));
  });
  registry.attach("restore_history_from_path", [](const commands::Call& call) {
    return entries_reply(restore_history_from_path(call.app, call.args.string("path")));
  });
  registry.attach("get_usage_stats", [](const commands::Call& call) -> core::Result<core::Json> {
    Q_TRY_ASSIGN(stats, get_usage_stats(call.app));
    return to_json(stats);
  });
}

}  // namespace quillorin::history
