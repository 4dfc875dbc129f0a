// A text-entry window of another process for the display tests: a GtkTextView (with --entry a
// one-line GtkEntry) that has the focus, whose whole text is written to the file OUT (replaced
// atomically) once the changes of a burst of input are in.
// With a second argument, that text is put on the clipboard at start (this process owns it).
// SIGUSR1 empties the text. With --paint-log LOG, each frame that first shows a change of the
// text appends "changed=NS painted=NS before=NS length=N" to LOG: the monotonic time of the
// change, of the end of that frame's paint, of the view's last paint before the change (0: none)
// and the text's length in bytes.
//   insertion_text_entry [--entry] [--paint-log LOG] OUT [CLIPBOARD_TEXT]

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <ctime>
#include <cstdio>
#include <string>

namespace {

std::string out_path;
GtkTextBuffer* buffer = nullptr;
GtkEntry* entry = nullptr;

void write_out() {
  gchar* text = nullptr;
  if (entry != nullptr) {
    text = g_strdup(gtk_entry_get_text(entry));
  } else {
    GtkTextIter start;
    GtkTextIter end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
  }
  const std::string tmp = out_path + ".tmp";
  if (FILE* f = std::fopen(tmp.c_str(), "wb")) {
    std::fputs(text, f);
    std::fclose(f);
    std::rename(tmp.c_str(), out_path.c_str());
  }
  g_free(text);
}

guint pending_write = 0;

std::string paint_log;
long long changed_ns = 0;  // the first change not yet painted (0: none)
long long drawn_ns = 0;    // the view's last paint
long long drawn_before_change_ns = 0;

long long monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

std::size_t text_length() {
  if (entry != nullptr) return std::string(gtk_entry_get_text(entry)).size();
  GtkTextIter start;
  GtkTextIter end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
  const std::size_t n = std::string(text).size();
  g_free(text);
  return n;
}

gboolean on_draw(GtkWidget*, cairo_t*, gpointer) {
  drawn_ns = monotonic_ns();
  return FALSE;
}

// The frame's paint is over: when the view was drawn after the change, this frame shows it.
void on_after_paint(GdkFrameClock*, gpointer) {
  if (changed_ns == 0 || drawn_ns < changed_ns) return;
  const long long painted = monotonic_ns();
  if (FILE* f = std::fopen(paint_log.c_str(), "a")) {
    std::fprintf(f, "changed=%lld painted=%lld before=%lld length=%zu\n", changed_ns, painted, drawn_before_change_ns,
                 text_length());
    std::fclose(f);
  }
  changed_ns = 0;
}

void note_change() {
  if (paint_log.empty() || changed_ns != 0) return;
  changed_ns = monotonic_ns();
  drawn_before_change_ns = drawn_ns;
}

gboolean write_now(gpointer) {
  pending_write = 0;
  write_out();
  return G_SOURCE_REMOVE;
}

// Below the input's priority: the file is written when the queued key events are handled.
void schedule_write(gpointer, gpointer) {
  note_change();
  if (pending_write == 0) pending_write = g_idle_add_full(G_PRIORITY_LOW, write_now, nullptr, nullptr);
}

gboolean clear(gpointer) {
  if (entry != nullptr) {
    gtk_entry_set_text(entry, "");
  } else {
    gtk_text_buffer_set_text(buffer, "", 0);
  }
  write_out();
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || !gtk_init_check(&argc, &argv)) return 2;
  const bool one_line = std::string(argv[1]) == "--entry";
  if (one_line) {
    --argc;
    ++argv;
  }
  if (argc > 2 && std::string(argv[1]) == "--paint-log") {
    paint_log = argv[2];
    argc -= 2;
    argv += 2;
  }
  if (argc < 2) return 2;
  out_path = argv[1];
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "insertion test entry");
  gtk_window_set_default_size(GTK_WINDOW(window), 600, one_line ? 60 : 400);
  gtk_window_move(GTK_WINDOW(window), 200, 150);
  GtkWidget* view = nullptr;
  if (one_line) {
    view = gtk_entry_new();
    entry = GTK_ENTRY(view);
    // The whole of a long dictation.
    gtk_entry_set_max_length(entry, 0);
    g_signal_connect(view, "changed", G_CALLBACK(schedule_write), nullptr);
  } else {
    view = gtk_text_view_new();
    buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    g_signal_connect(buffer, "changed", G_CALLBACK(schedule_write), nullptr);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_unix_signal_add(SIGUSR1, clear, nullptr);
  if (argc > 2) gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), argv[2], -1);
  gtk_widget_show_all(window);
  if (!paint_log.empty()) {
    g_signal_connect_after(view, "draw", G_CALLBACK(on_draw), nullptr);
    g_signal_connect(gdk_window_get_frame_clock(gtk_widget_get_window(window)), "after-paint",
                     G_CALLBACK(on_after_paint), nullptr);
  }
  gtk_widget_grab_focus(view);
  write_out();
  gtk_main();
  return 0;
}
