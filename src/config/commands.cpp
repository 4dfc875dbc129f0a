#include "config/commands.h"

#include "config/config_reader.h"
#include "config/config_store.h"
#include "config/config_writer.h"
#include "config/context.h"

namespace quillorin::config {

void attach_commands(commands::Registry& registry) {
  registry.attach_record("AppConfig", [](const core::Json& value) -> core::Result<std::any> {
    Q_TRY_ASSIGN(config, app_config_from_value(value));
    return std::any(std::move(config));
  });

  registry.attach("load_config", [](const commands::Call& call) -> core::Result<core::Json> {
    auto protector = protector_for(call.app);
    Q_TRY_ASSIGN(config, load_config(call.app, *call.state, *protector));
    return app_config_to_json(config);
  });

  registry.attach("save_config", [](const commands::Call& call) -> core::Result<core::Json> {
    auto protector = protector_for(call.app);
    Q_TRY_VOID(save_config(call.app, *call.state, *protector, call.args.record<AppConfig>("config")));
    return core::Json(nullptr);
  });
}

}  // namespace quillorin::config
