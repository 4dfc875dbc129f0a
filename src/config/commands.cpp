#include "config/commands.h"

#include "config/config_reader.h"
#include "config/config_store.h"
#include "config/config_writer.h"

namespace quillorin::config {

using commands::Call;
using core::Json;
using core::Result;

void attach_commands(commands::Registry& registry, std::shared_ptr<platform::Protector> protector, WarnSink warn) {
  registry.attach_record<AppConfig>("AppConfig", [](const Json& value) { return app_config_from_value(value); });

  registry.attach("load_config", [protector, warn](const Call& call) -> Result<Json> {
    Q_TRY_ASSIGN(config, load_config(call.app(), *call.state(), *protector, warn));
    return app_config_to_json(config);
  });

  registry.attach("save_config", [protector, warn](const Call& call, const AppConfig& config) -> Result<Json> {
    Q_TRY_VOID(save_config(call.app(), *call.state(), *protector, config, warn));
    return Json(nullptr);
  });
}

}  // namespace quillorin::config
