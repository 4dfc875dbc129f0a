// A clipboard manager of the eager kind: whenever the clipboard gets a new owner (XFixes tells)
// it copies its text at once, asking for UTF8_STRING whatever the owner offers or marks, and
// appends each copy and a line feed to FILE.
//   insertion_clipboard_copier FILE

#include <climits>
#include <fstream>
#include <string>

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  Display* d = XOpenDisplay(nullptr);
  int event_base = 0, error_base = 0;
  if (d == nullptr || !XFixesQueryExtension(d, &event_base, &error_base)) return 2;
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  const Atom slot = XInternAtom(d, "COPIER_SLOT", False);
  XFixesSelectSelectionInput(d, w, clipboard, XFixesSetSelectionOwnerNotifyMask);
  XSync(d, False);
  std::ofstream(argv[1]).flush();
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == event_base + XFixesSelectionNotify) {
      const auto& n = reinterpret_cast<const XFixesSelectionNotifyEvent&>(e);
      if (n.owner != None && n.owner != w) XConvertSelection(d, clipboard, utf8, slot, w, CurrentTime);
      continue;
    }
    if (e.type != SelectionNotify || e.xselection.property == None) continue;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, slot, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr) {
      std::ofstream(argv[1], std::ios::app) << std::string(reinterpret_cast<char*>(data), count) << '\n';
    }
    if (data != nullptr) XFree(data);
  }
}
