/*
 * Opens Xlib connections, routes X errors to the connection they belong to, and reads window
 * properties and the window tree over them. Opening enters the display in a process-wide registry;
 * the error callback looks it up there and sets that connection's flag, which take_error reads and
 * clears. The helpers here make the Xlib calls and free the replies, while decode_longs and
 * find_client decide what the answers mean.
 */
#include "platform/x11/x_connection.h"

#include <map>

#include <X11/Xatom.h>

#include "platform/x11/x_handle.h"
#include "platform/x11/x_property.h"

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
// Read and written only under registry_mutex, like the map.
XErrorHandler previous_handler = nullptr;

bool has_wm_state(Display* d, Window w, Atom wm_state) {
  Atom type = 0;
  int format = 0;
  unsigned long n = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // Asks for zero items, because the returned type is enough: a property that is not set answers
  // with Success and type 0.
  const int rc = XGetWindowProperty(d, w, wm_state, 0, 0, False, AnyPropertyType, &type, &format, &n, &after, &data);
  const XReply<unsigned char> owned(data);
  return rc == Success && type != 0;
}

// The window tree of a display, as find_client walks it.
struct DisplayTree {
  Display* d;
  Atom wm_state;
  bool has_wm_state(Window w) const { return x11::has_wm_state(d, w, wm_state); }
  Window parent(Window w) const;
  std::vector<Window> children(Window w) const;
};

std::vector<Window> children_of(Display* d, Window w, Window* parent) {
  Window root = 0;
  Window par = 0;
  Window* kids = nullptr;
  unsigned int count = 0;
  std::vector<Window> out;
  const int ok = XQueryTree(d, w, &root, &par, &kids, &count);
  const XReply<Window> owned(kids);
  if (ok != 0) {
    out.assign(kids, kids + count);
    if (parent != nullptr) *parent = par;
  } else if (parent != nullptr) {
    *parent = 0;
  }
  return out;
}

Window DisplayTree::parent(Window w) const {
  Window parent = 0;
  (void)children_of(d, w, &parent);
  return parent;
}

std::vector<Window> DisplayTree::children(Window w) const { return children_of(d, w, nullptr); }

}  // namespace

std::shared_ptr<XConnection> XConnection::open(const char* name) {
  DisplayHandle display(XOpenDisplay(name));
  if (display == nullptr) return nullptr;
  Display* d = display.get();
  std::shared_ptr<XConnection> c(new XConnection(std::move(display)));
  std::lock_guard lock(registry_mutex());
  // The registry can become empty and fill again while on_error is still installed. Saving
  // on_error as its own predecessor would make it forward to itself without end, hence the
  // comparison below.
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
    registry().erase(display_.get());
  }
  // display_ closes after this, out of the registry.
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
    // Copied out so that the handler runs after the lock is released; one that came back to the
    // registry would otherwise deadlock on the mutex.
    forward = previous_handler;
  }
  return forward != nullptr ? forward(display, event) : 0;
}

Atom XConnection::atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

std::optional<std::vector<unsigned long>> XConnection::cardinal_property(Display* d, Window w, Atom property,
                                                                         Atom type) {
  PropertyReply reply;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // The length counts 32-bit units, so at most the first 1024 items come back.
  reply.status = XGetWindowProperty(d, w, property, 0, 1024, False, type, &reply.actual_type, &reply.actual_format,
                                    &reply.count, &after, &data);
  // Owns the reply until the return, by which time decode_longs has copied the items into its own
  // vector.
  const XReply<unsigned char> owned(data);
  reply.data = data;
  return decode_longs(reply, type, false);
}

Window XConnection::client_of(Display* d, Window w) {
  DisplayTree tree{d, atom(d, "WM_STATE")};
  return find_client(tree, w, DefaultRootWindow(d));
}

}  // namespace quillorin::platform::x11
