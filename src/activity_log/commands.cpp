/*
 * Connects the registry's named commands to the activity log functions. Each handler takes the app
 * or its data folder from the call, runs one log function and turns the outcome into JSON; a
 * failed step leaves through the Q_TRY macros before any result is built. No state is kept here.
 */
#include "activity_log/commands.h"

#include "activity_log/activity_log.h"

namespace quillorin::activity_log {

using commands::Call;
using core::Json;
using core::Result;

void attach_commands(commands::Registry& registry) {
  registry.attach("append_activity_log",
                  [](const Call& call, const std::string& level, const std::string& source,
                     const std::string& message) -> Result<Json> {
                    Q_TRY_VOID(append_activity_log(call.app(), level, source, message));
                    return Json(nullptr);
                  });
  // An absent limit is passed on as nullopt, so load_activity_logs decides how much that means.
  registry.attach("load_activity_logs", [](const Call& call, std::optional<std::uint64_t> limit) -> Result<Json> {
    Q_TRY_ASSIGN(entries, load_activity_logs(call.app().app_data_dir(), limit));
    // Starting from an explicit array makes an empty log come back as [] and not as null.
    Json out = Json::array();
    for (const auto& e : entries) out.push_back(to_json(e));
    return out;
  });
  registry.attach("compact_activity_logs", [](const Call& call, std::uint64_t max_entries) -> Result<Json> {
    Q_TRY_ASSIGN(kept, compact_activity_logs(call.app().app_data_dir(), max_entries));
    return Json(kept);
  });
  registry.attach("clear_activity_logs", [](const Call& call) -> Result<Json> {
    Q_TRY_VOID(clear_activity_logs(call.app().app_data_dir()));
    return Json(nullptr);
  });
  registry.attach("export_activity_logs_to_path", [](const Call& call, const std::string& path) -> Result<Json> {
    Q_TRY_VOID(export_activity_logs_to_path(call.app().app_data_dir(), path));
    return Json(nullptr);
  });
}

}  // namespace quillorin::activity_log
