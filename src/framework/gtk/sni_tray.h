#pragma once
// The StatusNotifierItem tray of framework/gtk (see sni_tray.cpp); used by make_tray only.

#include <gio/gio.h>

#include <memory>
#include <string>
#include <thread>

#include "core/result.h"
#include "framework/tray.h"

namespace quillorin::framework::gtk {

/// Whether `bus` has a StatusNotifierWatcher (a tray host of the protocol) right now.
bool status_notifier_watcher_present(GDBusConnection* bus);

/// A tray exported on `bus` as a StatusNotifierItem with a dbusmenu menu, registered with
/// every StatusNotifierWatcher that appears. A host's Activate (the primary click) reaches
/// `config.on_icon` as a left-button release; a menu item's "clicked" event reaches
/// `config.on_menu`. Main thread; the host's calls are answered there.
core::Result<std::shared_ptr<Tray>> make_status_notifier_tray(std::thread::id main, GDBusConnection* bus,
                                                              const std::string& app_id, TrayConfig config);

}  // namespace quillorin::framework::gtk
