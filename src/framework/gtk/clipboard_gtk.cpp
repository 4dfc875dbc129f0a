#include "framework/gtk/clipboard_gtk.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "framework/gtk/gtk_support.h"

namespace quillorin::framework::gtk {
namespace {

using platform::ClipboardHistory;
using platform::ClipboardImage;
using platform::ClipboardText;

// Clipboard managers (Klipper, and those that follow it) keep nothing that offers this target
// with the value "secret".
constexpr const char* kHistoryHintTarget = "x-kde-passwordManagerHint";
constexpr const char* kHistoryHintSecret = "secret";

// The main loop's answer to a read: another owner may take a while, a stalled loop must not
// hold the insertion for good.
constexpr auto kReadWait = std::chrono::seconds(2);
// A put runs on the main loop without waiting for anyone; when the loop does not get to it in
// this time, the clipboard counts as held.
constexpr auto kPutWait = std::chrono::seconds(1);

std::string busy_text() { return std::string(platform::kClipboardBusyText); }

// A reply filled once on the main thread and awaited by the caller.
template <class T>
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<core::Result<T>> result;

  void finish(core::Result<T> r) {
    std::lock_guard lock(mu);
    if (!result) result.emplace(std::move(r));
    cv.notify_all();
  }
  core::Result<T> wait(std::chrono::milliseconds limit, core::Error on_timeout) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, limit, [&] { return result.has_value(); })) return on_timeout;
    return std::move(*result);
  }
};

// What the clipboard owns while our content is on it; freed by GTK's clear callback.
struct Content {
  std::string text;
  GdkPixbuf* pixbuf = nullptr;
  bool secret = false;
  ~Content() {
    if (pixbuf != nullptr) g_object_unref(pixbuf);
  }
};

void provide(GtkClipboard*, GtkSelectionData* data, guint info, gpointer owner) {
  auto* c = static_cast<Content*>(owner);
  if (info == 1) {
    gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                           reinterpret_cast<const guchar*>(kHistoryHintSecret), std::strlen(kHistoryHintSecret));
  } else if (c->pixbuf != nullptr) {
    gtk_selection_data_set_pixbuf(data, c->pixbuf);
  } else {
    gtk_selection_data_set_text(data, c->text.data(), static_cast<gint>(c->text.size()));
  }
}

void release(GtkClipboard*, gpointer owner) { delete static_cast<Content*>(owner); }

// Puts the content on the clipboard; main thread.
bool put(Content* content) {
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  if (content->pixbuf != nullptr) {
    gtk_target_list_add_image_targets(list, 0, TRUE);
  } else {
    gtk_target_list_add_text_targets(list, 0);
  }
  if (content->secret) gtk_target_list_add(list, gdk_atom_intern_static_string(kHistoryHintTarget), 0, 1);
  gint n = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &n);
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  const bool ok =
      gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(n), provide, release, content) != 0;
  // On failure GTK has not taken the content.
  if (!ok) delete content;
  gtk_target_table_free(targets, n);
  gtk_target_list_unref(list);
  return ok;
}

// Whether the current owner offers the history hint with "secret"; then `done`. Main thread.
struct ReadState {
  std::function<void(bool secret)> done;
};

void on_hint(GtkClipboard*, GtkSelectionData* data, gpointer user) {
  std::unique_ptr<ReadState> state(static_cast<ReadState*>(user));
  bool secret = false;
  if (data != nullptr && gtk_selection_data_get_length(data) > 0) {
    const auto* bytes = reinterpret_cast<const char*>(gtk_selection_data_get_data(data));
    secret = std::string(bytes, static_cast<std::size_t>(gtk_selection_data_get_length(data))) == kHistoryHintSecret;
  }
  state->done(secret);
}

void read_history_hint(GtkClipboard* clipboard, GdkAtom* targets, gint n, std::function<void(bool)> done) {
  const GdkAtom hint = gdk_atom_intern_static_string(kHistoryHintTarget);
  for (gint i = 0; i < n; ++i) {
    if (targets[i] == hint) {
      gtk_clipboard_request_contents(clipboard, hint, on_hint, new ReadState{std::move(done)});
      return;
    }
  }
  done(false);
}

ClipboardHistory history_of(bool secret) { return secret ? ClipboardHistory::Excluded : ClipboardHistory::Allowed; }

// One read on the main loop: the owner's targets, then the history hint, then the content.
template <class T>
struct ReadJob {
  std::shared_ptr<Pending<T>> pending;
  bool (*offers)(GdkAtom*, gint);
  void (*fetch)(GtkClipboard*, std::shared_ptr<Pending<T>>, ClipboardHistory);
  const char* none;
};

template <class T>
void on_targets(GtkClipboard* clipboard, GdkAtom* targets, gint n, gpointer user) {
  std::unique_ptr<ReadJob<T>> job(static_cast<ReadJob<T>*>(user));
  if (targets == nullptr || !job->offers(targets, n)) {
    job->pending->finish(core::err(job->none));
    return;
  }
  read_history_hint(clipboard, targets, n,
                    [clipboard, job = *job](bool secret) { job.fetch(clipboard, job.pending, history_of(secret)); });
}

template <class T>
using Fetched = std::pair<std::shared_ptr<Pending<T>>, ClipboardHistory>;

ClipboardImage to_image(GdkPixbuf* pixbuf) {
  // Always 8-bit RGBA rows without padding.
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? GDK_PIXBUF(g_object_ref(pixbuf))
                                                     : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  ClipboardImage out;
  out.width = static_cast<std::size_t>(gdk_pixbuf_get_width(rgba));
  out.height = static_cast<std::size_t>(gdk_pixbuf_get_height(rgba));
  const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(rgba));
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  out.rgba.reserve(out.width * out.height * 4);
  for (std::size_t y = 0; y < out.height; ++y) {
    out.rgba.insert(out.rgba.end(), pixels + y * stride, pixels + y * stride + out.width * 4);
  }
  g_object_unref(rgba);
  return out;
}

void fetch_text(GtkClipboard* clipboard, std::shared_ptr<Pending<ClipboardText>> pending, ClipboardHistory history) {
  gtk_clipboard_request_text(
      clipboard,
      [](GtkClipboard*, const gchar* text, gpointer user) {
        std::unique_ptr<Fetched<ClipboardText>> f(static_cast<Fetched<ClipboardText>*>(user));
        if (text == nullptr) return f->first->finish(core::err("the clipboard holds no text"));
        f->first->finish(ClipboardText{text, f->second});
      },
      new Fetched<ClipboardText>(std::move(pending), history));
}

void fetch_image(GtkClipboard* clipboard, std::shared_ptr<Pending<ClipboardImage>> pending, ClipboardHistory history) {
  gtk_clipboard_request_image(
      clipboard,
      [](GtkClipboard*, GdkPixbuf* pixbuf, gpointer user) {
        std::unique_ptr<Fetched<ClipboardImage>> f(static_cast<Fetched<ClipboardImage>*>(user));
        if (pixbuf == nullptr) return f->first->finish(core::err("the clipboard holds no image"));
        ClipboardImage image = to_image(pixbuf);
        image.history = f->second;
        f->first->finish(std::move(image));
      },
      new Fetched<ClipboardImage>(std::move(pending), history));
}

class GtkClipboardImpl final : public platform::Clipboard {
 public:
  GtkClipboardImpl() : main_(std::this_thread::get_id()) {}

  core::Result<ClipboardText> get_text() override {
    return read<ClipboardText>([](GdkAtom* targets, gint n) { return gtk_targets_include_text(targets, n) != 0; },
                               fetch_text, "the clipboard holds no text");
  }

  core::Result<ClipboardImage> get_image() override {
    return read<ClipboardImage>(
        [](GdkAtom* targets, gint n) { return gtk_targets_include_image(targets, n, FALSE) != 0; }, fetch_image,
        "the clipboard holds no image");
  }

  core::Result<void> set_text(std::string_view text, ClipboardHistory history) override {
    auto* content = new Content{std::string(text), nullptr, history == ClipboardHistory::Excluded};
    return run_put(content);
  }

  core::Result<void> set_image(const ClipboardImage& image, ClipboardHistory history) override {
    Image rgba{static_cast<std::uint32_t>(image.width), static_cast<std::uint32_t>(image.height), image.rgba};
    GdkPixbuf* pixbuf = pixbuf_from_image(rgba);
    if (pixbuf == nullptr) return core::err("Unknown error while interacting with the clipboard: the image is empty");
    return run_put(new Content{std::string(), pixbuf, history == ClipboardHistory::Excluded});
  }

 private:
  template <class T>
  core::Result<T> read(bool (*offers)(GdkAtom*, gint),
                       void (*fetch)(GtkClipboard*, std::shared_ptr<Pending<T>>, ClipboardHistory), const char* none) {
    if (std::this_thread::get_id() == main_) return core::err("the clipboard cannot be read on the main thread");
    auto pending = std::make_shared<Pending<T>>();
    post_to_main([job = ReadJob<T>{pending, offers, fetch, none}] {
      gtk_clipboard_request_targets(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), on_targets<T>, new ReadJob<T>(job));
    });
    return pending->wait(kReadWait, core::err(busy_text()));
  }

  core::Result<void> run_put(Content* content) {
    const core::Error failed = core::err(std::string(platform::kClipboardPutTextFailedText));
    if (std::this_thread::get_id() == main_) {
      if (put(content)) return core::ok();
      return failed;
    }
    auto pending = std::make_shared<Pending<bool>>();
    post_to_main([pending, content] { pending->finish(put(content)); });
    auto r = pending->wait(kPutWait, core::err(busy_text()));
    if (!r) return std::move(r).take_error();
    if (!*r) return failed;
    return core::ok();
  }

  std::thread::id main_;
};

}  // namespace

std::shared_ptr<platform::Clipboard> make_clipboard() { return std::make_shared<GtkClipboardImpl>(); }

}  // namespace quillorin::framework::gtk
