// A process that leaves a text on the clipboard as the insertion's restore does (or, with
// --secret, as content kept out of clipboard history) and then ends as the app ends: the
// clipboard's keep_after_exit called on the main thread.
//   insertion_clipboard_keeper TEXT [--secret]

#include <string>

#include "platform/x11/clipboard_x11.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string text = argv[1];
  const bool secret = argc > 2 && std::string(argv[2]) == "--secret";
  auto clipboard = quillorin::platform::x11::make_clipboard();
  using quillorin::platform::ClipboardHistory;
  const bool put = clipboard->set_text(text, secret ? ClipboardHistory::Excluded : ClipboardHistory::Allowed).ok();
  clipboard->keep_after_exit();
  return put ? 0 : 1;
}
