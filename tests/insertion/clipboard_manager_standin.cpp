// A clipboard manager for the display tests, as the freedesktop clipboard-manager protocol has
// it: it owns CLIPBOARD_MANAGER; asked for SAVE_TARGETS it copies the listed targets of the
// clipboard from its owner, answers, and then owns the clipboard itself, serving the copies.
// Small transfers only (no INCR), which is all the tests hand it.
//   insertion_clipboard_manager

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <climits>
#include <map>
#include <vector>

namespace {

// One saved target as its owner delivered it, kept with type and format so that it can be served
// again unchanged. The bytes keep Xlib's in-memory layout: an item of format 32 takes
// sizeof(long), not 4 bytes.
struct Data {
  Atom type = None;
  int format = 8;
  std::vector<unsigned char> bytes;
};

// Used with XIfEvent, which takes out only the matching event. A SelectionRequest that arrives
// during the wait stays queued for the main loop.
Bool is_notify(Display*, XEvent* e, XPointer) { return e->type == SelectionNotify ? True : False; }

// Reads the whole property and deletes it, so the same slot can receive the next conversion. Type,
// format and item count come back through the references; a missing property gives an empty
// vector.
std::vector<unsigned char> take_property(Display* d, Window w, Atom property, Atom& type, int& format,
                                         unsigned long& items) {
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned char> out;
  if (XGetWindowProperty(d, w, property, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format, &items, &after,
                         &data) == Success &&
      data != nullptr) {
    // Xlib hands format 32 over as an array of long: with 8-byte longs, 3 atoms are 24 bytes,
    // where format / 8 would copy only 12.
    const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
    out.assign(data, data + items * unit);
  }
  if (data != nullptr) XFree(data);
  return out;
}

// Answers a request. The data must already be in the requestor's property when this is sent;
// property None means refused.
void notify(Display* d, const XSelectionRequestEvent& r, Atom property) {
  XEvent e{};
  e.xselection.type = SelectionNotify;
  e.xselection.requestor = r.requestor;
  e.xselection.selection = r.selection;
  e.xselection.target = r.target;
  e.xselection.property = property;
  e.xselection.time = r.time;
  XSendEvent(d, r.requestor, False, 0, &e);
  XFlush(d);
}

}  // namespace

int main() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 2;
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const Atom manager = XInternAtom(d, "CLIPBOARD_MANAGER", False);
  const Atom save = XInternAtom(d, "SAVE_TARGETS", False);
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  const Atom targets = XInternAtom(d, "TARGETS", False);
  const Atom incr = XInternAtom(d, "INCR", False);
  const Atom slot = XInternAtom(d, "STANDIN_SLOT", False);
  XSetSelectionOwner(d, manager, w, CurrentTime);
  XFlush(d);
  std::map<Atom, Data> saved;
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type != SelectionRequest) continue;
    const XSelectionRequestEvent r = e.xselectionrequest;
    if (r.selection == manager && r.target == save) {
      std::vector<Atom> wanted;
      if (r.property != None) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0;
        const auto bytes = take_property(d, r.requestor, r.property, type, format, items);
        const auto* atoms = reinterpret_cast<const long*>(bytes.data());
        for (unsigned long i = 0; i < items && format == 32; ++i) wanted.push_back(static_cast<Atom>(atoms[i]));
      }
      // Reached with no property, an empty list and a list whose format is not 32.
      if (wanted.empty()) {
        // No list: every target the owner offers.
        XConvertSelection(d, clipboard, targets, slot, w, r.time);
        XEvent n;
        // Blocks until the owner answers. With no owner the X server itself answers, with property
        // None.
        XIfEvent(d, &n, is_notify, nullptr);
        if (n.xselection.property != None) {
          Atom type = None;
          int format = 0;
          unsigned long items = 0;
          const auto bytes = take_property(d, w, slot, type, format, items);
          const auto* atoms = reinterpret_cast<const long*>(bytes.data());
          for (unsigned long i = 0; i < items && format == 32; ++i) wanted.push_back(static_cast<Atom>(atoms[i]));
        }
      }
      // Copies of an earlier save must not be offered next to the new ones.
      saved.clear();
      for (Atom t : wanted) {
        // These describe the selection or wrap requests and are not content; TARGETS is answered
        // from the saved map below.
        if (t == targets || t == save || t == XInternAtom(d, "MULTIPLE", False) ||
            t == XInternAtom(d, "TIMESTAMP", False)) {
          continue;
        }
        XConvertSelection(d, clipboard, t, slot, w, r.time);
        XEvent n;
        XIfEvent(d, &n, is_notify, nullptr);
        if (n.xselection.property == None) continue;
        Data data;
        unsigned long items = 0;
        data.bytes = take_property(d, w, slot, data.type, data.format, items);
        // A property of type INCR only announces a transfer in pieces, so storing it would serve
        // the announcement as content.
        if (data.type != incr) saved[t] = std::move(data);
      }
      // The answer waits for the last copy, since the asking process may end once it has it. The
      // clipboard is also taken only now: earlier, the conversions above would have come to this
      // window itself.
      notify(d, r, r.property);
      XSetSelectionOwner(d, clipboard, w, CurrentTime);
      XFlush(d);
    } else if (r.selection == clipboard && r.target == targets) {
      // TARGETS lists itself first, so two saved targets give three atoms.
      std::vector<long> list{static_cast<long>(targets)};
      for (const auto& [t, data] : saved) list.push_back(static_cast<long>(t));
      XChangeProperty(d, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
      notify(d, r, r.property);
    } else if (auto it = saved.find(r.target); r.selection == clipboard && it != saved.end()) {
      const Data& data = it->second;
      const std::size_t unit = data.format == 32 ? sizeof(long) : static_cast<std::size_t>(data.format / 8);
      XChangeProperty(d, r.requestor, r.property, data.type, data.format, PropModeReplace, data.bytes.data(),
                      static_cast<int>(data.bytes.size() / unit));
      notify(d, r, r.property);
    } else {
      // Refuses what is left: other targets of the manager selection and clipboard targets that
      // were not saved.
      notify(d, r, None);
    }
  }
}
