// A text-entry window of another process for the display tests: a GtkTextView that has the
// focus, whose whole text is written to the file OUT (replaced atomically) once the changes
// of a burst of input are in.
// With a second argument, that text is put on the clipboard at start (this process owns it).
// SIGUSR1 empties the text.
//   insertion_text_entry OUT [CLIPBOARD_TEXT]

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <string>

namespace {

std::string out_path;
GtkTextBuffer* buffer = nullptr;

void write_out(GtkTextBuffer* b, gpointer) {
  GtkTextIter start;
  GtkTextIter end;
  gtk_text_buffer_get_bounds(b, &start, &end);
  gchar* text = gtk_text_buffer_get_text(b, &start, &end, FALSE);
  const std::string tmp = out_path + ".tmp";
  if (FILE* f = std::fopen(tmp.c_str(), "wb")) {
    std::fputs(text, f);
    std::fclose(f);
    std::rename(tmp.c_str(), out_path.c_str());
  }
  g_free(text);
}

guint pending_write = 0;

gboolean write_now(gpointer) {
  pending_write = 0;
  write_out(buffer, nullptr);
  return G_SOURCE_REMOVE;
}

// Below the input's priority: the file is written when the queued key events are handled.
void schedule_write(GtkTextBuffer*, gpointer) {
  if (pending_write == 0) pending_write = g_idle_add_full(G_PRIORITY_LOW, write_now, nullptr, nullptr);
}

gboolean clear(gpointer) {
  gtk_text_buffer_set_text(buffer, "", 0);
  write_out(buffer, nullptr);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || !gtk_init_check(&argc, &argv)) return 2;
  out_path = argv[1];
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "insertion test entry");
  gtk_window_set_default_size(GTK_WINDOW(window), 600, 400);
  gtk_window_move(GTK_WINDOW(window), 200, 150);
  GtkWidget* view = gtk_text_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
  g_signal_connect(buffer, "changed", G_CALLBACK(schedule_write), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_unix_signal_add(SIGUSR1, clear, nullptr);
  if (argc > 2) gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), argv[2], -1);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
  write_out(buffer, nullptr);
  gtk_main();
  return 0;
}
