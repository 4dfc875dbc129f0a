// A process that leaves a text on the clipboard as the insertion's restore does (or, with
// --secret, as content kept out of clipboard history) and then ends as the app ends: its loop
// stopped, the clipboard's keep_after_exit called on the main thread.
//   insertion_clipboard_keeper TEXT [--secret]

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "framework/gtk/clipboard_gtk.h"

int main(int argc, char** argv) {
  if (argc < 2 || !gtk_init_check(&argc, &argv)) return 2;
  const std::string text = argv[1];
  const bool secret = argc > 2 && std::string(argv[2]) == "--secret";
  auto clipboard = quillorin::framework::gtk::make_clipboard();
  std::atomic<bool> done{false};
  bool put = false;
  std::thread worker([&] {
    using quillorin::platform::ClipboardHistory;
    put = clipboard->set_text(text, secret ? ClipboardHistory::Excluded : ClipboardHistory::Allowed).ok();
    done = true;
  });
  while (!done) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  worker.join();
  clipboard->keep_after_exit();
  return put ? 0 : 1;
}
