#include "platform/x11/x_connection.h"

#include <map>

#include <X11/Xatom.h>

namespace quillorin::platform::x11 {
namespace {

// The process-wide Xlib error handler is shared with GDK's: errors on our connections are
// noted there, every other one goes to the handler that was installed before.
// Never destroyed: a connection held by a static may close after other statics are gone.
std::mutex& registry_mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::map<Display*, XConnection*>& registry() {
  static auto* r = new std::map<Display*, XConnection*>;
  return *r;
}
XErrorHandler previous_handler = nullptr;

bool has_wm_state(Display* d, Window w, Atom wm_state) {
  Atom type = 0;
  int format = 0;
  unsigned long n = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const int rc = XGetWindowProperty(d, w, wm_state, 0, 0, False, AnyPropertyType, &type, &format, &n, &after, &data);
  if (data != nullptr) XFree(data);
  return rc == Success && type != 0;
}

std::vector<Window> children_of(Display* d, Window w, Window* parent) {
  Window root = 0;
  Window par = 0;
  Window* kids = nullptr;
  unsigned int count = 0;
  std::vector<Window> out;
  if (XQueryTree(d, w, &root, &par, &kids, &count) != 0) {
    out.assign(kids, kids + count);
    if (parent != nullptr) *parent = par;
  } else if (parent != nullptr) {
    *parent = 0;
  }
  if (kids != nullptr) XFree(kids);
  return out;
}

Window find_client_below(Display* d, Window w, Atom wm_state, int depth) {
  if (has_wm_state(d, w, wm_state)) return w;
  if (depth == 0) return 0;
  for (Window child : children_of(d, w, nullptr)) {
    if (Window c = find_client_below(d, child, wm_state, depth - 1)) return c;
  }
  return 0;
}

}  // namespace

std::shared_ptr<XConnection> XConnection::open() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return nullptr;
  std::shared_ptr<XConnection> c(new XConnection(d));
  std::lock_guard lock(registry_mutex());
  if (registry().empty()) {
    XErrorHandler before = XSetErrorHandler(&XConnection::on_error);
    if (before != &XConnection::on_error) previous_handler = before;
  }
  registry()[d] = c.get();
  return c;
}

XConnection::~XConnection() {
  {
    std::lock_guard lock(registry_mutex());
    registry().erase(display_);
  }
  XCloseDisplay(display_);
}

int XConnection::on_error(Display* display, XErrorEvent* event) {
  XErrorHandler forward = nullptr;
  {
    std::lock_guard lock(registry_mutex());
    auto it = registry().find(display);
    if (it != registry().end()) {
      it->second->error_.store(true);
      return 0;
    }
    forward = previous_handler;
  }
  return forward != nullptr ? forward(display, event) : 0;
}

Atom XConnection::atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

std::optional<std::vector<unsigned long>> XConnection::cardinal_property(Display* d, Window w, Atom property,
                                                                         Atom type) {
  Atom actual = 0;
  int format = 0;
  unsigned long n = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const int rc = XGetWindowProperty(d, w, property, 0, 1024, False, type, &actual, &format, &n, &after, &data);
  std::optional<std::vector<unsigned long>> out;
  if (rc == Success && actual == type && format == 32 && data != nullptr) {
    // Xlib hands 32-bit items over as longs.
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    out.emplace(items, items + n);
  }
  if (data != nullptr) XFree(data);
  return out;
}

Window XConnection::client_of(Display* d, Window w) {
  const Atom wm_state = atom(d, "WM_STATE");
  const Window root = DefaultRootWindow(d);
  // Up: the window itself or an ancestor may be the client.
  Window top = w;
  for (Window cur = w; cur != 0 && cur != root;) {
    if (has_wm_state(d, cur, wm_state)) return cur;
    Window parent = 0;
    (void)children_of(d, cur, &parent);
    top = cur;
    cur = parent;
  }
  // Down: `top` is a child of the root, a frame around the client (or a window of no client).
  if (top == root) return 0;
  return find_client_below(d, top, wm_state, 3);
}

}  // namespace quillorin::platform::x11
