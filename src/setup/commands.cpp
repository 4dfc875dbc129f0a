/*
 * Binds command names to the key, start-at-login and privacy functions. Each handler takes the
 * environment and the keys.env path from its call when it runs, while the protector and the
 * autostart store are captured as shared pointers and so live as long as the handlers do. Commands
 * with nothing to tell answer JSON null, and a failure is passed on as the error of the Result.
 */
#include "setup/commands.h"

#include "setup/key_commands.h"
#include "setup/keys_env.h"
#include "setup/privacy_doc.h"
#include "setup/start_at_login.h"

namespace quillorin::setup {

using commands::Call;
using core::Json;
using core::Result;

void attach_commands(commands::Registry& registry, std::shared_ptr<platform::Protector> protector,
                     std::shared_ptr<platform::Autostart> autostart) {
  registry.attach_record<ApiKeys>("ApiKeys", [](const Json& value) { return api_keys_from_value(value); });

  registry.attach("save_api_keys", [protector](const Call& call, const ApiKeys& keys) -> Result<Json> {
    // A failed save leaves the handler here with its error, so null is answered only after the
    // file was written.
    Q_TRY_VOID(save_api_keys(call.env(), keys_env_path(call.app()), *protector, keys));
    return Json(nullptr);
  });

  registry.attach("clear_api_keys", [](const Call& call) -> Result<Json> {
    Q_TRY_VOID(clear_api_keys(call.env(), keys_env_path(call.app())));
    return Json(nullptr);
  });

  registry.attach("get_api_keys", [](const Call& call) -> Result<Json> { return to_json(get_api_keys(call.env())); });

  registry.attach("check_setup", [](const Call& call) -> Result<Json> { return check_setup(call.env()); });

  registry.attach("get_api_key_diagnostics", [protector](const Call& call) -> Result<Json> {
    return get_api_key_diagnostics(call.env(), keys_env_path(call.app()), *protector);
  });

  registry.attach("get_start_with_windows",
                  [autostart](const Call&) -> Result<Json> { return Json(read_start_with_windows(*autostart)); });

  registry.attach("set_start_with_windows", [autostart](const Call&, bool enabled) -> Result<Json> {
    // The executable path is worked out on each call, also when `enabled` is false.
    Q_TRY_VOID(write_start_with_windows(*autostart, enabled, running_executable_path_text()));
    return Json(nullptr);
  });

  registry.attach("read_privacy_security_doc", [](const Call&) -> Result<Json> {
    Q_TRY_ASSIGN(doc, read_privacy_security_doc());
    return to_json(doc);
  });
}

}  // namespace quillorin::setup
