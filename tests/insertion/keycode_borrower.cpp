// An instance of the input facility for the display tests that ends without giving its borrowed
// keycodes back: it types TEXT (characters the layout lacks go on spare keycodes), writes READY,
// and waits to be killed.
//   insertion_keycode_borrower TEXT READY

#include <unistd.h>

#include <fstream>
#include <iostream>

#include "platform/x11/input_x11.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  auto input = quillorin::platform::x11::make_input_simulator();
  auto sim = input->create();
  if (!sim) return 1;
  if (auto typed = (*sim)->text(argv[1]); !typed) {
    std::cerr << typed.error() << "\n";
    return 1;
  }
  std::ofstream(argv[2]) << "typed\n";
  for (;;) pause();
}
