#pragma once
// Helpers shared by the files of framework/gtk only: the main-thread check, posting to the
// main loop, and the builders of the tray and the plugin dialogs.

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/c_handle.h"
#include "core/result.h"
#include "framework/app.h"

namespace quillorin::framework::gtk {

/// Aborts when not on `main`: every GTK call of this folder goes through a function that
/// checks it first. Calling GTK from another thread corrupts its state silently, so failing
/// loudly is the safer answer to a programming error.
inline void assert_main_thread(std::thread::id main) {
  if (std::this_thread::get_id() != main) {
    std::fputs("[framework] GTK called off the main thread\n", stderr);
    std::abort();
  }
}

/// Posts `fn` to the main loop as an owned closure (freed also when it never runs).
void post_to_main(std::function<void()> fn);

/// A GObject reference of our own.
template <class T>
using GRef = core::CHandle<T, g_object_unref>;

/// Connects `handler` to `signal` of `instance` with `data` as its user data, owned by the
/// connection: freed once the handler is disconnected, at the latest when the instance goes.
template <class T>
gulong connect_owned(gpointer instance, const char* signal, GCallback handler, std::unique_ptr<T> data) {
  return g_signal_connect_data(
      instance, signal, handler, data.release(), +[](gpointer p, GClosure*) { delete static_cast<T*>(p); },
      static_cast<GConnectFlags>(0));
}

/// A GdkPixbuf of `image` (null for an empty image).
GRef<GdkPixbuf> pixbuf_from_image(const Image& image);

/// The tray: our StatusNotifierItem when such a host runs, the AppIndicator when
/// `xembed_tray_present` finds an XEmbed tray, else the null tray that accepts every request and
/// shows nothing. Main thread.
core::Result<std::shared_ptr<Tray>> make_tray(std::thread::id main, const std::string& app_id, TrayConfig config,
                                              const std::function<bool()>& xembed_tray_present = {});

/// Plugin operations on the main thread. `parent` may be null.
void show_open_dialog(GtkWindow* parent, const OpenDialogOptions& options,
                      std::function<void(core::Result<std::vector<std::string>>)> done);
void show_save_dialog(GtkWindow* parent, const SaveDialogOptions& options,
                      std::function<void(core::Result<std::optional<std::string>>)> done);
void show_message_dialog(GtkWindow* parent, const MessageDialogOptions& options,
                         std::function<void(core::Result<std::string>)> done);
core::Result<void> send_notification(const std::string& app_name, const Notification& n);
core::Result<void> open_with_default_handler(const std::string& url);

}  // namespace quillorin::framework::gtk
