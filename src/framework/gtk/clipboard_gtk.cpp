#include "framework/gtk/clipboard_gtk.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/c_callback.h"
#include "framework/gtk/clipboard_read.h"
#include "framework/gtk/gtk_support.h"

namespace quillorin::framework::gtk {
namespace {

using platform::ClipboardHistory;
using platform::ClipboardImage;
using platform::ClipboardOffers;
using platform::ClipboardText;

// The main loop's answer to a read: another owner may take a while, a stalled loop must not
// hold the insertion for good.
constexpr auto kReadWait = std::chrono::seconds(2);
// A put runs on the main loop without waiting for anyone; when the loop does not get to it in
// this time, the clipboard counts as held.
constexpr auto kPutWait = std::chrono::seconds(1);

std::string busy_text() { return std::string(platform::kClipboardBusyText); }

// One call posted to the main loop and awaited by another thread. A caller that stops waiting
// cancels it: a call that has not started never starts, and a read that has started drops
// whatever arrives later. Only a put that has started is awaited to its end (it does not wait
// for anyone), so an answered put has either landed or never will.
template <class T>
class MainCall {
 public:
  // On the main thread, before the work: false when the caller gave up.
  bool start() {
    std::lock_guard lock(mu_);
    if (state_ != State::Waiting) return false;
    state_ = State::Running;
    return true;
  }
  bool cancelled() {
    std::lock_guard lock(mu_);
    return state_ == State::Cancelled;
  }
  void finish(core::Result<T> r) {
    std::lock_guard lock(mu_);
    if (state_ == State::Cancelled || result_) return;
    result_.emplace(std::move(r));
    cv_.notify_all();
  }
  // `finish_started`: a started call is awaited without a limit.
  core::Result<T> wait(std::chrono::milliseconds limit, bool finish_started) {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, limit, [&] { return result_.has_value(); })) return std::move(*result_);
    if (finish_started && state_ == State::Running) {
      cv_.wait(lock, [&] { return result_.has_value(); });
      return std::move(*result_);
    }
    state_ = State::Cancelled;
    return core::err(busy_text());
  }

 private:
  enum class State { Waiting, Running, Cancelled };
  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::Waiting;
  std::optional<core::Result<T>> result_;
};

// What this process holds on one selection; main thread only. Shared with the content on the
// selection, which GTK may clear after the clipboard object is gone.
struct Holding {
  bool ours = false;
  // Its content may go to a clipboard manager (it is not kept out of clipboard history).
  bool storable = false;
};

// What a selection owns while our content is on it; freed by GTK's clear callback.
struct Content {
  std::string text;
  GdkPixbuf* pixbuf = nullptr;
  bool secret = false;
  std::shared_ptr<Holding> holding;
  ~Content() {
    if (pixbuf != nullptr) g_object_unref(pixbuf);
  }
};

void provide(GtkClipboard*, GtkSelectionData* data, guint info, gpointer owner) {
  core::guard_c_callback("clipboard get", [&] {
    auto* c = static_cast<Content*>(owner);
    if (info == 1) {
      gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                             reinterpret_cast<const guchar*>(kHistoryHintSecret.data()),
                             static_cast<gint>(kHistoryHintSecret.size()));
    } else if (c->pixbuf != nullptr) {
      gtk_selection_data_set_pixbuf(data, c->pixbuf);
    } else {
      gtk_selection_data_set_text(data, c->text.data(), static_cast<gint>(c->text.size()));
    }
  });
}

void release(GtkClipboard*, gpointer owner) {
  core::guard_c_callback("clipboard clear", [&] {
    auto* c = static_cast<Content*>(owner);
    if (c->holding != nullptr) *c->holding = Holding{};
    delete c;
  });
}

// Puts the content on the selection; main thread.
bool put(GdkAtom selection, Content* content) {
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  if (content->pixbuf != nullptr) {
    gtk_target_list_add_image_targets(list, 0, TRUE);
  } else {
    gtk_target_list_add_text_targets(list, 0);
  }
  if (content->secret) gtk_target_list_add(list, gdk_atom_intern_static_string(kHistoryHintTarget.data()), 0, 1);
  gint n = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &n);
  GtkClipboard* clipboard = gtk_clipboard_get(selection);
  std::shared_ptr<Holding> holding = content->holding;
  const bool secret = content->secret;
  const bool ok =
      gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(n), provide, release, content) != 0;
  if (ok) {
    if (holding != nullptr) *holding = Holding{true, !secret};
    // A clipboard manager may keep it after the process ends; never the dictated text or a
    // content its owner kept out of history.
    if (!secret && selection == GDK_SELECTION_CLIPBOARD) gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  } else {
    delete content;  // GTK has not taken it
  }
  gtk_target_table_free(targets, n);
  gtk_target_list_unref(list);
  return ok;
}

bool offers_target(GdkAtom* targets, gint n, GdkAtom target) {
  for (gint i = 0; i < n; ++i) {
    if (targets[i] == target) return true;
  }
  return false;
}

std::string selection_bytes(GtkSelectionData* data) {
  if (data == nullptr || gtk_selection_data_get_length(data) <= 0) return {};
  return std::string(reinterpret_cast<const char*>(gtk_selection_data_get_data(data)),
                     static_cast<std::size_t>(gtk_selection_data_get_length(data)));
}

// One read on the main loop: the owner's targets, then (when the owner offers it) the history
// hint, then the content. Each step runs only while the caller still waits.
struct Read {
  GdkAtom selection;
  enum class Kind { Offers, Text, Image } kind;
  std::shared_ptr<MainCall<ReadReply>> call;
  GdkAtom content_target = GDK_NONE;
  ClipboardHistory history = ClipboardHistory::Allowed;
};

void fetch_content(std::unique_ptr<Read> read);

void on_content(GtkClipboard*, GtkSelectionData* data, gpointer user) {
  core::guard_c_callback("clipboard contents", [&] {
    std::unique_ptr<Read> read(static_cast<Read*>(user));
    if (read->call->cancelled()) return;
    ReadReply reply;
    reply.history = read->history;
    if (data == nullptr || gtk_selection_data_get_length(data) < 0) {
      read->call->finish(
          core::err(read->kind == Read::Kind::Text ? "the clipboard holds no text" : "the clipboard holds no image"));
      return;
    }
    const std::size_t length = static_cast<std::size_t>(gtk_selection_data_get_length(data));
    if (length > (read->kind == Read::Kind::Text ? kMaxTextBytes : kMaxImageBytes)) {
      read->call->finish(
          core::err(std::string(read->kind == Read::Kind::Text ? kTextTooLargeText : kImageTooLargeText)));
      return;
    }
    reply.found = true;
    gchar* type = gdk_atom_name(gtk_selection_data_get_data_type(data));
    reply.type = type != nullptr ? type : "";
    g_free(type);
    if (read->kind == Read::Kind::Text && reply.type == "COMPOUND_TEXT") {
      // The one text type that needs the display's conversion.
      guchar* text = gtk_selection_data_get_text(data);
      if (text == nullptr) {
        read->call->finish(core::err("the clipboard holds no text"));
        return;
      }
      reply.bytes = reinterpret_cast<const char*>(text);
      reply.type = "UTF8_STRING";
      g_free(text);
    } else {
      // Decoded by the caller, off the main loop.
      reply.bytes = selection_bytes(data);
    }
    read->call->finish(std::move(reply));
  });
}

void on_hint(GtkClipboard*, GtkSelectionData* data, gpointer user) {
  core::guard_c_callback("clipboard history hint", [&] {
    std::unique_ptr<Read> read(static_cast<Read*>(user));
    if (read->call->cancelled()) return;
    read->history = history_of_hint(selection_bytes(data));
    fetch_content(std::move(read));
  });
}

void fetch_content(std::unique_ptr<Read> read) {
  GtkClipboard* clipboard = gtk_clipboard_get(read->selection);
  const GdkAtom target = read->content_target;
  gtk_clipboard_request_contents(clipboard, target, on_content, read.release());
}

void on_targets(GtkClipboard* clipboard, GdkAtom* targets, gint n, gpointer user) {
  core::guard_c_callback("clipboard targets", [&] {
    std::unique_ptr<Read> read(static_cast<Read*>(user));
    if (read->call->cancelled()) return;
    if (targets == nullptr) n = 0;
    const bool text = n > 0 && gtk_targets_include_text(targets, n) != 0;
    const bool image = n > 0 && gtk_targets_include_image(targets, n, FALSE) != 0;
    ReadReply reply;
    switch (read->kind) {
      case Read::Kind::Offers:
        reply.offers = ClipboardOffers{text, image};
        read->call->finish(std::move(reply));
        return;
      case Read::Kind::Text:
        if (!text) {
          read->call->finish(std::move(reply));  // no bytes: it holds none
          return;
        }
        // The text target GTK's own text request would pick.
        for (const char* name : {"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "COMPOUND_TEXT", "TEXT"}) {
          if (offers_target(targets, n, gdk_atom_intern(name, FALSE))) {
            read->content_target = gdk_atom_intern(name, FALSE);
            break;
          }
        }
        if (read->content_target == GDK_NONE) {
          for (gint i = 0; i < n && read->content_target == GDK_NONE; ++i) {
            if (gtk_targets_include_text(&targets[i], 1) != 0) read->content_target = targets[i];
          }
        }
        break;
      case Read::Kind::Image:
        if (!image) {
          read->call->finish(std::move(reply));
          return;
        }
        // PNG is what the image is read in (clipboard_read); an owner offering none cannot be
        // saved, so its image stays with it.
        if (!offers_target(targets, n, gdk_atom_intern_static_string("image/png"))) {
          read->call->finish(core::err("the clipboard's image is not offered as PNG"));
          return;
        }
        read->content_target = gdk_atom_intern_static_string("image/png");
        break;
    }
    const GdkAtom hint = gdk_atom_intern_static_string(kHistoryHintTarget.data());
    if (offers_target(targets, n, hint)) {
      gtk_clipboard_request_contents(clipboard, hint, on_hint, read.release());
    } else {
      fetch_content(std::move(read));
    }
  });
}

class GtkClipboardImpl final : public platform::Clipboard {
 public:
  GtkClipboardImpl() : main_(std::this_thread::get_id()) {}

  core::Result<ClipboardOffers> offers() override {
    Q_TRY_ASSIGN(reply, read(GDK_SELECTION_CLIPBOARD, Read::Kind::Offers));
    return reply.offers;
  }

  core::Result<ClipboardText> get_text() override {
    Q_TRY_ASSIGN(reply, read(GDK_SELECTION_CLIPBOARD, Read::Kind::Text));
    return text_of(std::move(reply));
  }

  core::Result<ClipboardImage> get_image() override {
    Q_TRY_ASSIGN(reply, read(GDK_SELECTION_CLIPBOARD, Read::Kind::Image));
    return image_of(std::move(reply));
  }

  core::Result<void> set_text(std::string_view text, ClipboardHistory history) override {
    return run_put(GDK_SELECTION_CLIPBOARD,
                   new Content{std::string(text), nullptr, history == ClipboardHistory::Excluded, clipboard_});
  }

  core::Result<void> set_image(const ClipboardImage& image, ClipboardHistory history) override {
    Image rgba{static_cast<std::uint32_t>(image.width), static_cast<std::uint32_t>(image.height), image.rgba};
    GdkPixbuf* pixbuf = pixbuf_from_image(rgba);
    if (pixbuf == nullptr) return core::err("Unknown error while interacting with the clipboard: the image is empty");
    return run_put(GDK_SELECTION_CLIPBOARD,
                   new Content{std::string(), pixbuf, history == ClipboardHistory::Excluded, clipboard_});
  }

  core::Result<std::optional<ClipboardText>> get_primary_text() override {
    Q_TRY_ASSIGN(reply, read(GDK_SELECTION_PRIMARY, Read::Kind::Text));
    if (!reply.found) return std::optional<ClipboardText>();
    Q_TRY_ASSIGN(text, text_of(std::move(reply)));
    return std::optional<ClipboardText>(std::move(text));
  }

  core::Result<void> set_primary_text(std::string_view text, ClipboardHistory history) override {
    return run_put(GDK_SELECTION_PRIMARY,
                   new Content{std::string(text), nullptr, history == ClipboardHistory::Excluded, primary_});
  }

  void clear_primary() override {
    auto call = std::make_shared<MainCall<bool>>();
    auto work = [primary = primary_, call] {
      if (!call->start()) return;
      if (primary->ours) gtk_clipboard_clear(gtk_clipboard_get(GDK_SELECTION_PRIMARY));
      call->finish(true);
    };
    if (std::this_thread::get_id() == main_) return work();
    post_to_main(work);
    (void)call->wait(kPutWait, true);
  }

  void keep_after_exit() override {
    if (std::this_thread::get_id() != main_) return;
    // Waits for the manager's answer within GTK's own limit; does nothing where none runs.
    if (clipboard_->ours && clipboard_->storable) gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  }

 private:
  core::Result<ReadReply> read(GdkAtom selection, Read::Kind kind) {
    if (std::this_thread::get_id() == main_) return core::err("the clipboard cannot be read on the main thread");
    auto call = std::make_shared<MainCall<ReadReply>>();
    post_to_main([selection, kind, call] {
      if (!call->start()) return;
      gtk_clipboard_request_targets(gtk_clipboard_get(selection), on_targets, new Read{selection, kind, call});
    });
    return call->wait(kReadWait, false);
  }

  static core::Result<ClipboardText> text_of(ReadReply reply) {
    if (!reply.found) return core::err("the clipboard holds no text");
    Q_TRY_ASSIGN(text, decode_clipboard_text(reply.type, reply.bytes));
    return ClipboardText{std::move(text), reply.history};
  }

  static core::Result<ClipboardImage> image_of(ReadReply reply) {
    if (!reply.found) return core::err("the clipboard holds no image");
    Q_TRY_ASSIGN(image, decode_clipboard_image(reply.bytes));
    image.history = reply.history;
    return image;
  }

  core::Result<void> run_put(GdkAtom selection, Content* content) {
    const core::Error failed = core::err(std::string(platform::kClipboardPutTextFailedText));
    if (std::this_thread::get_id() == main_) {
      if (put(selection, content)) return core::ok();
      return failed;
    }
    auto call = std::make_shared<MainCall<bool>>();
    // Freed with the closure when the put does not run: the caller gave up, or the loop ended.
    auto owned = std::make_shared<std::unique_ptr<Content>>(content);
    post_to_main([selection, owned, call] {
      if (!call->start()) return;  // never lands
      call->finish(put(selection, owned->release()));
    });
    auto r = call->wait(kPutWait, true);
    if (!r) return std::move(r).take_error();
    if (!*r) return failed;
    return core::ok();
  }

  std::thread::id main_;
  // Main thread only.
  std::shared_ptr<Holding> clipboard_ = std::make_shared<Holding>();
  std::shared_ptr<Holding> primary_ = std::make_shared<Holding>();
};

}  // namespace

std::shared_ptr<platform::Clipboard> make_clipboard() { return std::make_shared<GtkClipboardImpl>(); }

}  // namespace quillorin::framework::gtk
