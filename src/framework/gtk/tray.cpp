// The tray on Linux: our own StatusNotifierItem when a tray host of that protocol runs (see
// sni_tray.cpp), an AppIndicator for the XEmbed tray otherwise, or the null tray when the
// desktop runs no tray host at all.

#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "core/c_callback.h"
#include "framework/gtk/gtk_support.h"
#include "framework/gtk/sni_tray.h"
#include "platform/glib/glib_error.h"

namespace quillorin::framework::gtk {
namespace {

/// Accepts every request and shows nothing: the desktop has no tray host.
class NullTray : public Tray {
 public:
  core::Result<void> set_icon(const Image&) override { return core::ok(); }
  core::Result<void> set_tooltip(std::string_view) override { return core::ok(); }
  core::Result<void> set_menu(const std::vector<TrayMenuItem>&) override { return core::ok(); }
  core::Result<void> set_visible(bool) override { return core::ok(); }
};

/// The AppIndicator tray. Created and changed on the main thread only (post_to_main when a
/// request comes from elsewhere); the menu handler runs on the main thread.
class IndicatorTray : public Tray, public std::enable_shared_from_this<IndicatorTray> {
 public:
  IndicatorTray(std::thread::id main, const std::string& app_id, TrayConfig config)
      : main_(main), config_(std::move(config)) {
    const char* runtime = g_get_user_runtime_dir();
    icon_dir_ = std::filesystem::path(runtime != nullptr ? runtime : g_get_tmp_dir()) /
                ("quillorin-tray-" + std::to_string(::getpid()));
    indicator_ = app_indicator_new(app_id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  }
  ~IndicatorTray() override {
    // The application owns the tray until exit; this runs at process end.
    std::error_code ec;
    std::filesystem::remove_all(icon_dir_, ec);
  }

  core::Result<void> init() {
    Q_TRY_VOID(apply_icon(config_.icon));
    apply_tooltip(config_.tooltip);
    apply_menu(config_.menu);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return core::ok();
  }

  core::Result<void> set_icon(const Image& icon) override {
    return on_main([icon](IndicatorTray& t) { return t.apply_icon(icon); });
  }
  core::Result<void> set_tooltip(std::string_view tooltip) override {
    return on_main([text = std::string(tooltip)](IndicatorTray& t) {
      t.apply_tooltip(text);
      return core::ok();
    });
  }
  core::Result<void> set_menu(const std::vector<TrayMenuItem>& items) override {
    return on_main([items](IndicatorTray& t) {
      t.apply_menu(items);
      return core::ok();
    });
  }
  core::Result<void> set_visible(bool visible) override {
    return on_main([visible](IndicatorTray& t) {
      app_indicator_set_status(t.indicator_, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
      return core::ok();
    });
  }

 private:
  template <class F>
  core::Result<void> on_main(F f) {
    if (std::this_thread::get_id() == main_) return f(*this);
    // From another thread the change is posted; its outcome is not awaited.
    post_to_main([self = shared_from_this(), f]() mutable { (void)f(*self); });
    return core::ok();
  }

  core::Result<void> apply_icon(const Image& icon) {
    assert_main_thread(main_);
    const GRef<GdkPixbuf> pixbuf = pixbuf_from_image(icon);
    if (pixbuf == nullptr) return core::err("invalid tray icon image");
    std::error_code ec;
    std::filesystem::create_directories(icon_dir_, ec);
    // The indicator protocol names icons by file; a new name makes hosts reload it.
    const std::string name = "icon-" + std::to_string(++icon_serial_);
    const std::string file = (icon_dir_ / (name + ".png")).string();
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(pixbuf.get(), file.c_str(), "png", &error, nullptr);
    std::string why = platform::glib::take_error_text(error, "cannot write the tray icon");
    if (!saved) return core::err(std::move(why));
    app_indicator_set_icon_theme_path(indicator_, icon_dir_.c_str());
    app_indicator_set_icon_full(indicator_, name.c_str(), config_.tooltip.c_str());
    return core::ok();
  }

  void apply_tooltip(const std::string& text) {
    assert_main_thread(main_);
    config_.tooltip = text;
    app_indicator_set_title(indicator_, text.c_str());
  }

  void apply_menu(const std::vector<TrayMenuItem>& items) {
    assert_main_thread(main_);
    config_.menu = items;
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : items) {
      GtkWidget* w = gtk_menu_item_new_with_label(item.label.c_str());
      gtk_widget_set_sensitive(w, item.enabled);
      struct Hit {
        std::weak_ptr<IndicatorTray> tray;
        std::string id;
      };
      connect_owned(w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                      core::guard_c_callback("tray menu activate", [&] {
                        auto* hit = static_cast<Hit*>(data);
                        if (auto tray = hit->tray.lock(); tray && tray->config_.on_menu) tray->config_.on_menu(hit->id);
                      });
                    }),
                    std::make_unique<Hit>(Hit{weak_from_this(), item.id}));
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
  }

  const std::thread::id main_;
  TrayConfig config_;
  AppIndicator* indicator_ = nullptr;
  std::filesystem::path icon_dir_;
  int icon_serial_ = 0;
};

}  // namespace

core::Result<std::shared_ptr<Tray>> make_tray(std::thread::id main, const std::string& app_id, TrayConfig config,
                                              const std::function<bool()>& xembed_tray_present) {
  assert_main_thread(main);
  if (pixbuf_from_image(config.icon) == nullptr) return core::err("invalid tray icon image");
  if (const GRef<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)); bus != nullptr) {
    if (status_notifier_watcher_present(bus.get())) return make_status_notifier_tray(main, bus.get(), app_id, config);
  }
  if (!xembed_tray_present || !xembed_tray_present()) return std::shared_ptr<Tray>(std::make_shared<NullTray>());
  auto tray = std::make_shared<IndicatorTray>(main, app_id, std::move(config));
  Q_TRY_VOID(tray->init());
  return std::shared_ptr<Tray>(tray);
}

}  // namespace quillorin::framework::gtk
