// The plugins on GTK: file and message dialogs, desktop notifications, the URL opener.

#include <gio/gio.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <utility>

#include "core/c_callback.h"
#include "framework/capability.h"
#include "framework/gtk/gtk_support.h"
#include "platform/gdk/gdk_monitors.h"
#include "platform/glib/glib_error.h"

namespace quillorin::framework::gtk {
namespace {

struct Closure {
  std::function<void()> fn;
};

gboolean run_closure(gpointer data) {
  core::guard_c_callback("main-loop task", [&] { static_cast<Closure*>(data)->fn(); });
  return G_SOURCE_REMOVE;
}

void free_closure(gpointer data) { delete static_cast<Closure*>(data); }

void add_filters(GtkFileChooser* chooser, const std::vector<DialogFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) {
      gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : ("*." + ext).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// A file chooser's answer. The response handler owns it (connect_owned), so it is freed
// however the chooser ends; `done` runs at most once.
template <class Answer>
struct ChooserState {
  std::function<void(core::Result<Answer>)> done;
  Answer (*read)(GtkFileChooser*);  // what an accepted chooser answers
  const char* where;
};

template <class Answer>
void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* s = static_cast<ChooserState<Answer>*>(data);
  core::guard_c_callback(s->where, [&] {
    auto fn = std::exchange(s->done, nullptr);
    if (!fn) return;
    // The reference the shown chooser held to itself (show_chooser): answered, it ends here.
    const GRef<GtkNativeDialog> self(dialog);
    fn(response == GTK_RESPONSE_ACCEPT ? s->read(GTK_FILE_CHOOSER(dialog)) : Answer{});
  });
}

template <class Answer>
void show_chooser(GRef<GtkFileChooserNative> native, std::function<void(core::Result<Answer>)> done,
                  Answer (*read)(GtkFileChooser*), const char* where) {
  connect_owned(native.get(), "response", G_CALLBACK(on_chooser_response<Answer>),
                std::make_unique<ChooserState<Answer>>(ChooserState<Answer>{std::move(done), read, where}));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native.get()));
  // No one else holds a native dialog: it keeps itself until it is answered.
  (void)native.release();
}

std::vector<std::string> chosen_paths(GtkFileChooser* chooser) {
  std::vector<std::string> paths;
  GSList* files = gtk_file_chooser_get_filenames(chooser);
  for (GSList* l = files; l != nullptr; l = l->next) paths.emplace_back(static_cast<char*>(l->data));
  g_slist_free_full(files, g_free);
  return paths;
}

std::optional<std::string> chosen_path(GtkFileChooser* chooser) {
  const core::CHandle<char, g_free> f(gtk_file_chooser_get_filename(chooser));
  if (f == nullptr) return std::nullopt;
  return std::string(f.get());
}

}  // namespace

void post_to_main(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_closure, new Closure{std::move(fn)}, free_closure);
}

GRef<GdkPixbuf> pixbuf_from_image(const Image& image) {
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return nullptr;
  }
  const core::CHandle<GBytes, g_bytes_unref> bytes(g_bytes_new(image.rgba.data(), image.rgba.size()));
  return GRef<GdkPixbuf>(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                   static_cast<int>(image.width), static_cast<int>(image.height),
                                                   static_cast<int>(image.width) * 4));
}

void show_open_dialog(GtkWindow* parent, const OpenDialogOptions& options,
                      std::function<void(core::Result<std::vector<std::string>>)> done) {
  GRef<GtkFileChooserNative> native(gtk_file_chooser_native_new(
      options.title.empty() ? "Open" : options.title.c_str(), parent,
      options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel"));
  auto* chooser = GTK_FILE_CHOOSER(native.get());
  gtk_file_chooser_set_select_multiple(chooser, options.multiple);
  add_filters(chooser, options.filters);
  if (!options.default_path.empty()) {
    std::error_code ec;
    if (std::filesystem::is_directory(options.default_path, ec)) {
      gtk_file_chooser_set_current_folder(chooser, options.default_path.c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, options.default_path.c_str());
    }
  }
  show_chooser(std::move(native), std::move(done), chosen_paths, "open dialog response");
}

void show_save_dialog(GtkWindow* parent, const SaveDialogOptions& options,
                      std::function<void(core::Result<std::optional<std::string>>)> done) {
  GRef<GtkFileChooserNative> native(gtk_file_chooser_native_new(options.title.empty() ? "Save" : options.title.c_str(),
                                                                parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save",
                                                                "_Cancel"));
  auto* chooser = GTK_FILE_CHOOSER(native.get());
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, options.filters);
  if (!options.default_path.empty()) {
    std::filesystem::path p(options.default_path);
    if (p.has_parent_path() && p.is_absolute()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
    if (p.has_filename()) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
  }
  show_chooser(std::move(native), std::move(done), chosen_path, "save dialog response");
}

namespace {

// The work area of the monitor that shows `parent` (the primary one when none is known).
GdkRectangle work_area_of(GtkWindow* parent) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(parent));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(parent));
  GdkMonitor* monitor = gdk != nullptr ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  GdkRectangle area{0, 0, 0, 0};
  if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &area);
  return area;
}

int clamp_into(int start, int length, int area_start, int area_length) {
  return std::max(area_start, std::min(start, area_start + area_length - length));
}

// Once mapped, the frame the window manager added is known: pull the whole frame inside.
gboolean keep_frame_inside(GtkWidget* dialog, GdkEvent*, gpointer parent) {
  return core::guard_c_callback("message dialog map", FALSE, [&] {
    g_signal_handlers_disconnect_by_func(dialog, reinterpret_cast<gpointer>(keep_frame_inside), parent);
    GdkWindow* gdk = gtk_widget_get_window(dialog);
    if (gdk == nullptr) return FALSE;
    const GdkRectangle area = work_area_of(GTK_WINDOW(parent));
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    const int x = clamp_into(frame.x, frame.width, area.x, area.width);
    const int y = clamp_into(frame.y, frame.height, area.y, area.height);
    if (x != frame.x || y != frame.y) {
      int wx = 0, wy = 0;
      gtk_window_get_position(GTK_WINDOW(dialog), &wx, &wy);
      gtk_window_move(GTK_WINDOW(dialog), wx + (x - frame.x), wy + (y - frame.y));
    }
    return FALSE;
  });
}

// A box centred on a bar at the bottom of the screen would reach below it: the box opens
// centred on its parent but inside the work area of the parent's monitor.
void place_inside_work_area(GtkWindow* dialog, GtkWindow* parent) {
  const GdkRectangle area = work_area_of(parent);
  if (area.width <= 0 || area.height <= 0) return;
  GtkRequisition size{0, 0};
  gtk_widget_get_preferred_size(GTK_WIDGET(dialog), nullptr, &size);
  int px = 0, py = 0, pw = 0, ph = 0;
  gtk_window_get_position(parent, &px, &py);
  gtk_window_get_size(parent, &pw, &ph);
  gtk_window_set_position(dialog, GTK_WIN_POS_NONE);
  gtk_window_move(dialog, clamp_into(px + (pw - size.width) / 2, size.width, area.x, area.width),
                  clamp_into(py + (ph - size.height) / 2, size.height, area.y, area.height));
  g_signal_connect(dialog, "map-event", G_CALLBACK(keep_frame_inside), parent);
}

gboolean activate_when_mapped(GtkWidget* dialog, GdkEvent*, gpointer) {
  return core::guard_c_callback("message dialog activate", FALSE, [&] {
    g_signal_handlers_disconnect_by_func(dialog, reinterpret_cast<gpointer>(activate_when_mapped), nullptr);
    GdkWindow* gdk = gtk_widget_get_window(dialog);
    platform::gdk::activate_as_user(gdk, platform::gdk::server_time(gdk));
    // Keyboard users see which button Return presses before their first key (GTK shows the
    // focus only after one; a show resets it, hence here).
    gtk_window_set_focus_visible(GTK_WINDOW(dialog), TRUE);
    return FALSE;
  });
}

}  // namespace

void show_message_dialog(GtkWindow* parent, const MessageDialogOptions& options,
                         std::function<void(core::Result<std::string>)> done) {
  GtkMessageType type = GTK_MESSAGE_INFO;
  switch (options.kind) {
    case MessageKind::Info: type = GTK_MESSAGE_INFO; break;
    case MessageKind::Warning: type = GTK_MESSAGE_WARNING; break;
    case MessageKind::Error: type = GTK_MESSAGE_ERROR; break;
  }
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_NONE, "%s",
                                             options.message.c_str());
  // An untitled box takes its window's title (the application's name): an empty one leaves the
  // user's task list and screen reader with a nameless window.
  const char* title = options.title.empty() ? (parent ? gtk_window_get_title(parent) : nullptr) : options.title.c_str();
  gtk_window_set_title(GTK_WINDOW(dialog), title && *title ? title : g_get_application_name());
  // The bar keeps itself above other windows; its dialogs must not open behind it.
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  // Response ids: 1 Ok, 2 Cancel, 3 Yes, 4 No; closing the box answers the set's "no" button.
  const char* on_close = "Cancel";
  switch (options.buttons) {
    case MessageButtons::Ok:
      gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", 1);
      on_close = "Ok";
      break;
    case MessageButtons::OkCancel:
      gtk_dialog_add_button(GTK_DIALOG(dialog), "_Cancel", 2);
      gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", 1);
      break;
    case MessageButtons::YesNo:
      gtk_dialog_add_button(GTK_DIALOG(dialog), "_No", 4);
      gtk_dialog_add_button(GTK_DIALOG(dialog), "_Yes", 3);
      on_close = "No";
      break;
    case MessageButtons::YesNoCancel:
      gtk_dialog_add_button(GTK_DIALOG(dialog), "_Cancel", 2);
      gtk_dialog_add_button(GTK_DIALOG(dialog), "_No", 4);
      gtk_dialog_add_button(GTK_DIALOG(dialog), "_Yes", 3);
      break;
  }
  // The response handler owns the state, so it goes with the box however the box ends. A box
  // destroyed unanswered (with its parent window) answers nothing: the page that asked is gone.
  struct State {
    std::function<void(core::Result<std::string>)> done;
    std::string on_close;
  };
  connect_owned(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                  core::guard_c_callback("message dialog response", [&] {
                    auto* s = static_cast<State*>(data);
                    auto fn = std::exchange(s->done, nullptr);
                    if (!fn) return;
                    std::string button = s->on_close;
                    switch (response) {
                      case 1: button = "Ok"; break;
                      case 2: button = "Cancel"; break;
                      case 3: button = "Yes"; break;
                      case 4: button = "No"; break;
                      default: break;
                    }
                    gtk_widget_destroy(GTK_WIDGET(d));
                    fn(std::move(button));
                  });
                }),
                std::make_unique<State>(State{std::move(done), on_close}));
  if (parent != nullptr) place_inside_work_area(GTK_WINDOW(dialog), parent);
  // The box takes the keyboard focus, or the Escape or Enter meant for it reaches the window
  // in front (a terminal would run the line). It opens as of now, the server's time, which no
  // input the user made before it can be newer than (our windows, the bar, never had input of
  // their own, so GTK's last user time would be older than the window in front's); once mapped
  // it asks to be activated as the user's own action, since window managers refuse the focus
  // to a box whose parent does not have it.
  g_signal_connect(dialog, "map-event", G_CALLBACK(activate_when_mapped), nullptr);
  gtk_widget_realize(dialog);
  gtk_window_present_with_time(GTK_WINDOW(dialog), platform::gdk::server_time(gtk_widget_get_window(dialog)));
}

core::Result<void> send_notification(const std::string& app_name, const Notification& n) {
  GError* error = nullptr;
  const GRef<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (bus == nullptr)
    return core::err("notifications are unavailable: " + platform::glib::take_error_text(error, "no session bus"));
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Asynchronous: a missing notification daemon must not stall the main loop.
  g_dbus_connection_call(
      bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "Notify",
      g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, "", n.title.c_str(), n.body.c_str(), &actions, &hints, -1),
      nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer) {
        GError* e = nullptr;
        GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &e);
        if (v != nullptr) g_variant_unref(v);
        if (e != nullptr) g_error_free(e);
      },
      nullptr);
  return core::ok();
}

core::Result<void> open_with_default_handler(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(opener_url(url).c_str(), nullptr, &error)) {
    return core::err("Failed to open url: " + platform::glib::take_error_text(error, "no handler"));
  }
  return core::ok();
}

}  // namespace quillorin::framework::gtk
