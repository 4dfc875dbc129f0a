#include "setup/commands.h"

#include "config/context.h"
#include "setup/context.h"
#include "setup/key_commands.h"
#include "setup/keys_env.h"
#include "setup/privacy_doc.h"
#include "setup/start_at_login.h"

namespace quillorin::setup {

void attach_commands(commands::Registry& registry) {
  registry.attach_record("ApiKeys", [](const core::Json& value) -> core::Result<std::any> {
    Q_TRY_ASSIGN(keys, api_keys_from_value(value));
    return std::any(std::move(keys));
  });

  registry.attach("save_api_keys", [](const commands::Call& call) -> core::Result<core::Json> {
    auto protector = config::protector_for(call.app);
    Q_TRY_VOID(save_api_keys(call.app.env(), keys_env_path(call.app), *protector, call.args.record<ApiKeys>("keys")));
    return core::Json(nullptr);
  });

  registry.attach("clear_api_keys", [](const commands::Call& call) -> core::Result<core::Json> {
    Q_TRY_VOID(clear_api_keys(call.app.env(), keys_env_path(call.app)));
    return core::Json(nullptr);
  });

  registry.attach("get_api_keys", [](const commands::Call& call) -> core::Result<core::Json> {
    return to_json(get_api_keys(call.app.env()));
  });

  registry.attach("check_setup", [](const commands::Call& call) -> core::Result<core::Json> {
    return check_setup(call.app.env());
  });

  registry.attach("get_api_key_diagnostics", [](const commands::Call& call) -> core::Result<core::Json> {
    auto protector = config::protector_for(call.app);
    return get_api_key_diagnostics(call.app.env(), keys_env_path(call.app), *protector);
  });

  registry.attach("get_start_with_windows", [](const commands::Call& call) -> core::Result<core::Json> {
    return core::Json(read_start_with_windows(*autostart_for(call.app)));
  });

  registry.attach("set_start_with_windows", [](const commands::Call& call) -> core::Result<core::Json> {
    Q_TRY_VOID(write_start_with_windows(*autostart_for(call.app), call.args.boolean("enabled"),
                                        running_executable_path_text()));
    return core::Json(nullptr);
  });

  registry.attach("read_privacy_security_doc", [](const commands::Call&) -> core::Result<core::Json> {
    Q_TRY_ASSIGN(doc, read_privacy_security_doc());
    return to_json(doc);
  });
}

}  // namespace quillorin::setup
