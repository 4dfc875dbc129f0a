/*
 * Binds the history functions to command names. Each handler takes the application from the call
 * where it needs it, runs one history function and turns the outcome into JSON, while an error is
 * handed on as the command's error.
 */
#include "history/commands.h"

#include "history/history.h"
#include "history/usage_stats.h"

namespace quillorin::history {

namespace {

using commands::Call;
using core::Json;
using core::Result;

// An empty list answers as [], never as null, because to_json starts from an array.
Result<Json> entries_reply(Result<std::vector<HistoryEntry>> entries) {
  if (!entries) return std::move(entries).take_error();
  return to_json(*entries);
}

Result<Json> null_reply(Result<void> done) {
  if (!done) return std::move(done).take_error();
  return Json(nullptr);
}

}  // namespace

void attach_commands(commands::Registry& registry) {
  registry.attach("append_history",
                  [](const Call& call, const std::string& text, std::optional<std::uint64_t> duration_ms) {
                    return null_reply(append_history(call.app(), text, duration_ms));
                  });
  registry.attach("load_history", [](const Call& call) { return entries_reply(load_history(call.app())); });
  // Timestamp and text must both match; only the first such entry goes, and the answer is the list
  // that remains.
  registry.attach("delete_history_entry", [](const Call& call, const std::string& timestamp, const std::string& text) {
    return entries_reply(delete_history_entry(call.app(), timestamp, text));
  });
  registry.attach("clear_history", [](const Call& call) { return null_reply(clear_history(call.app())); });
  registry.attach("save_history_to_path", [](const Call& call, const std::string& path) {
    return null_reply(save_history_to_path(call.app(), path));
  });
  // Reads the given file without touching the stored history, hence no use of the call.
  registry.attach("load_history_from_path",
                  [](const Call&, const std::string& path) { return entries_reply(load_history_from_path(path)); });
  // The source is read before the stored history is replaced, so an unreadable source leaves that
  // history as it was.
  registry.attach("restore_history_from_path", [](const Call& call, const std::string& path) {
    return entries_reply(restore_history_from_path(call.app(), path));
  });
  registry.attach("get_usage_stats", [](const Call& call) -> Result<Json> {
    Q_TRY_ASSIGN(stats, get_usage_stats(call.app()));
    return to_json(stats);
  });
}

}  // namespace quillorin::history
