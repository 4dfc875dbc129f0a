#include "activity_log/commands.h"

#include "activity_log/activity_log.h"

namespace quillorin::activity_log {

void attach_commands(commands::Registry& registry) {
  registry.attach("append_activity_log", [](const commands::Call& call) -> core::Result<core::Json> {
    Q_TRY_VOID(append_activity_log(call.app, call.args.string("level"), call.args.string("source"),
                                   call.args.string("message")));
    return core::Json(nullptr);
  });
  registry.attach("load_activity_logs", [](const commands::Call& call) -> core::Result<core::Json> {
    Q_TRY_ASSIGN(entries, load_activity_logs(call.app.app_data_dir(), call.args.opt_count("limit")));
    core::Json out = core::Json::array();
    for (const auto& e : entries) out.push_back(to_json(e));
    return out;
  });
  registry.attach("compact_activity_logs", [](const commands::Call& call) -> core::Result<core::Json> {
    Q_TRY_ASSIGN(kept, compact_activity_logs(call.app.app_data_dir(), call.args.count("maxEntries")));
    return core::Json(kept);
  });
  registry.attach("clear_activity_logs", [](const commands::Call& call) -> core::Result<core::Json> {
    Q_TRY_VOID(clear_activity_logs(call.app.app_data_dir()));
    return core::Json(nullptr);
  });
  registry.attach("export_activity_logs_to_path", [](const commands::Call& call) -> core::Result<core::Json> {
    Q_TRY_VOID(export_activity_logs_to_path(call.app.app_data_dir(), call.args.string("path")));
    return core::Json(nullptr);
  });
}

}  // namespace quillorin::activity_log
