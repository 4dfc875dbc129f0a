// A frozen client holding the keyboard: it takes an active keyboard grab, writes "grabbed" to
// FILE and then never reads its connection again, so every key goes to it and nowhere else.
//   insertion_keyboard_grabber FILE

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <X11/Xlib.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 2;
  // Another client may hold the keyboard a moment (the window manager during a key binding).
  while (XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime) != GrabSuccess) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  XSync(d, False);
  std::ofstream(argv[1]) << "grabbed";
  for (;;) pause();
}
