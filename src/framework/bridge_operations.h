#pragma once
// The framework operations a page calls through the bridge ({"kind":"op","plugin":P,"op":O,
// "args":{...}}): windows and monitors, events, the app's identity, the opener, the process,
// the file and message dialogs and the updater, each a handler found by its name "P.O".

#include <functional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "framework/app.h"

namespace quillorin::framework {

/// Hears an operation's answer exactly once, possibly later and on another thread.
using OperationDone = std::function<void(core::Result<core::Json>)>;

/// Runs operation `op` of `plugin` on `app` for the window `label`, whose capability the caller
/// checked. An operation without a handler answers "P.O is not available".
void run_operation(App& app, const std::string& label, const std::string& plugin, const std::string& op,
                   const core::Json& args, const OperationDone& done);

}  // namespace quillorin::framework
