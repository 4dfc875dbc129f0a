// A clipboard manager of the eager kind: whenever the clipboard gets a new owner (XFixes tells)
// it copies its text at once, asking for UTF8_STRING whatever the owner offers or marks, and
// appends each copy and a line feed to FILE. With --take it then takes the clipboard over and
// serves its copy, as managers do that keep the clipboard when its owner ends.
//   insertion_clipboard_copier [--take] FILE

#include <climits>
#include <cstring>
#include <fstream>
#include <string>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

int main(int argc, char** argv) {
  const bool take = argc > 2 && std::strcmp(argv[1], "--take") == 0;
  if (argc < 2 || (take && argc < 3)) return 2;
  const char* file = argv[take ? 2 : 1];
  Display* d = XOpenDisplay(nullptr);
  int event_base = 0, error_base = 0;
  if (d == nullptr || !XFixesQueryExtension(d, &event_base, &error_base)) return 2;
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  const Atom targets = XInternAtom(d, "TARGETS", False);
  const Atom plain_utf8 = XInternAtom(d, "text/plain;charset=utf-8", False);
  const Atom slot = XInternAtom(d, "COPIER_SLOT", False);
  XFixesSelectSelectionInput(d, w, clipboard, XFixesSetSelectionOwnerNotifyMask);
  XSync(d, False);
  std::ofstream(file).flush();
  std::string copy;
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == event_base + XFixesSelectionNotify) {
      const auto& n = reinterpret_cast<const XFixesSelectionNotifyEvent&>(e);
      if (n.owner != None && n.owner != w) XConvertSelection(d, clipboard, utf8, slot, w, CurrentTime);
      continue;
    }
    if (e.type == SelectionRequest) {
      const XSelectionRequestEvent& r = e.xselectionrequest;
      XEvent reply{};
      reply.xselection.type = SelectionNotify;
      reply.xselection.requestor = r.requestor;
      reply.xselection.selection = r.selection;
      reply.xselection.target = r.target;
      reply.xselection.time = r.time;
      reply.xselection.property = r.property;
      if (r.target == targets) {
        const long list[] = {static_cast<long>(targets), static_cast<long>(utf8), static_cast<long>(XA_STRING),
                             static_cast<long>(plain_utf8)};
        XChangeProperty(d, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list), 4);
      } else if (r.target == utf8 || r.target == XA_STRING || r.target == plain_utf8) {
        XChangeProperty(d, r.requestor, r.property, r.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(copy.data()), static_cast<int>(copy.size()));
      } else {
        reply.xselection.property = None;
      }
      XSendEvent(d, r.requestor, False, NoEventMask, &reply);
      XFlush(d);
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
      copy.assign(reinterpret_cast<char*>(data), count);
      std::ofstream(file, std::ios::app) << copy << '\n';
      if (take) {
        XSetSelectionOwner(d, clipboard, w, CurrentTime);
        XFlush(d);
      }
    }
    if (data != nullptr) XFree(data);
  }
}
