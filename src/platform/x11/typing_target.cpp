#include "platform/x11/typing_target.h"

#include <poll.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "core/c_callback.h"
#include "core/c_handle.h"
#include "platform/x11/x_client.h"

// Xlib's macros come after every header that uses their names.
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/Xutil.h>
#include <X11/extensions/XKB.h>
#include <X11/extensions/record.h>

namespace quillorin::platform::x11 {
namespace {

using Clock = TypingTarget::Clock;
using namespace std::chrono_literals;

// A target that asked for the map is taken to have all its copies once it has not asked for
// this long.
constexpr auto kAskQuiet = 10ms;

}  // namespace

Window focused_client(XConnection& x, Display* d) {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  if (focus == None || focus == PointerRoot) return focus;
  const Window client = x.client_of(d, focus);
  return client != 0 ? client : focus;
}

bool send_to(XConnection& x, Display* d, Window window, const std::function<void()>& keys) {
  XGrabServer(d);
  const bool there = focused_client(x, d) == window;
  if (there) keys();
  XUngrabServer(d);
  XSync(d, False);
  return there;
}

void TypingTarget::open(XConnection& x, Display* ctrl, int xkb_opcode) {
  x_ = &x;
  wm_protocols_ = x.atom(ctrl, "WM_PROTOCOLS");
  net_wm_ping_ = x.atom(ctrl, "_NET_WM_PING");
  xkb_opcode_ = xkb_opcode;
  mask_ = client_resource_mask(ctrl);
  processes_ = can_tell_processes(ctrl);
  int major = 0, minor = 0;
  if (XRecordQueryVersion(ctrl, &major, &minor) == 0) return;
  data_.reset(XOpenDisplay(DisplayString(ctrl)));
  if (data_ == nullptr) return;
  // A resource names our connection to the recorder.
  own_ = XCreatePixmap(ctrl, DefaultRootWindow(ctrl), 1, 1, 1);
  range_.reset(XRecordAllocRange());
  range_->core_requests.first = X_ChangeKeyboardMapping;
  range_->core_requests.last = X_GetKeyboardMapping;
  range_->ext_requests.ext_major.first = range_->ext_requests.ext_major.last = static_cast<unsigned char>(xkb_opcode);
  range_->ext_requests.ext_minor.first = X_kbGetMap;
  range_->ext_requests.ext_minor.last = X_kbSetMap;
  XRecordClientSpec clients = own_;
  XRecordRange* ranges[] = {range_.get()};
  ctx_ = XRecordCreateContext(ctrl, 0, &clients, 1, ranges, 1);
  XSync(ctrl, False);
  if (x.take_error() || ctx_ == 0 ||
      XRecordEnableContextAsync(data_.get(), ctx_, &TypingTarget::on_data, reinterpret_cast<XPointer>(this)) == 0) {
    close(ctrl);
  }
}

void TypingTarget::close(Display* ctrl) {
  if (ctx_ != 0) {
    XRecordDisableContext(ctrl, ctx_);
    XRecordFreeContext(ctrl, ctx_);
    ctx_ = 0;
  }
  if (own_ != 0) XFreePixmap(ctrl, own_);
  own_ = 0;
  XSync(ctrl, False);
  data_.reset();
  range_.reset();
  recorded_.clear();
}

void TypingTarget::set_target(Display* ctrl, Window focus) {
  if (!recorded_.empty()) {
    XRecordUnregisterClients(ctrl, ctx_, recorded_.data(), static_cast<int>(recorded_.size()));
    recorded_.clear();
  }
  if (client_ != 0 && !gone_) XSelectInput(ctrl, client_, NoEventMask);
  focus_ = focus;
  client_ = focus != 0 ? x_->client_of(ctrl, focus) : 0;
  if (client_ == 0) client_ = focus;
  ping_ = false;
  gone_ = false;
  if (client_ != 0) {
    // A new client may be given the ids of one that ended, the window the focus is in too.
    XSelectInput(ctrl, client_, StructureNotifyMask);
    Atom* protocols = nullptr;
    int n = 0;
    const int got = XGetWMProtocols(ctrl, client_, &protocols, &n);
    const XReply<Atom> owned(protocols);
    if (got != 0) ping_ = std::find(protocols, protocols + n, net_wm_ping_) != protocols + n;
    if (data_ != nullptr) {
      std::vector<XRecordClientSpec> clients = target_clients(ctrl);
      XRecordRange* ranges[] = {range_.get()};
      XRecordRegisterClients(ctrl, ctx_, 0, clients.data(), static_cast<int>(clients.size()), ranges, 1);
      recorded_ = std::move(clients);
    }
  }
  XSync(ctrl, False);
  if (x_->take_error()) {
    client_ = 0;
    recorded_.clear();
  }
  // Keys sent from now on under the current change are the new target's own.
  floor_ = sent_ > 0 ? sent_ - 1 : 0;
  taken_at_ = sent_;
  fetched_after_ = 0;
  receiver_fetched_ = false;
  others_.clear();
  pinged_ = 0;
}

bool TypingTarget::wait(Display* ctrl, std::uint64_t change, Clock::time_point end,
                        const std::function<void()>& probe) {
  if (read(change)) return true;
  const bool by_record = by_requests();
  if (by_record && sent_ <= change) probe();
  if (ping_ && pinged_ < change) {
    if (!ping(ctrl, end)) return false;
  }
  if (!by_record) return read(change);
  for (;;) {
    XRecordProcessReplies(data_.get());
    // Asked after a later change, and quiet since.
    if (fetched_after_ > change && Clock::now() - fetched_at_ >= kAskQuiet) return read(change);
    const auto now = Clock::now();
    if (now >= end) return false;
    pollfd fd{ConnectionNumber(data_.get()), POLLIN, 0};
    (void)poll(&fd, 1, 2);
  }
}

bool TypingTarget::holds(std::uint64_t change) const {
  if (!shown()) return false;
  const auto now = Clock::now();
  return std::all_of(others_.begin(), others_.end(),
                     [&](const auto& o) { return o.second.after >= change && now - o.second.at >= kAskQuiet; });
}

bool TypingTarget::wait_holds(std::uint64_t change, Clock::time_point end, const std::function<bool()>& trigger) {
  if (!recording()) return true;
  XRecordProcessReplies(data_.get());
  if (holds(change)) return true;
  if (!shown() && !trigger()) return false;
  for (;;) {
    XRecordProcessReplies(data_.get());
    if (holds(change)) return true;
    if (Clock::now() >= end) return false;
    pollfd fd{ConnectionNumber(data_.get()), POLLIN, 0};
    (void)poll(&fd, 1, 2);
  }
}

// The clients of the target's process (the one its window came from first), where the
// server names processes.
std::vector<XRecordClientSpec> TypingTarget::target_clients(Display* ctrl) const {
  std::vector<XRecordClientSpec> out{client_};
  if (!processes_) return out;
  if (const std::optional<pid_t> pid = client_process(ctrl, client_)) {
    for (XID c : clients_of_process(ctrl, *pid, 16)) {
      if (!same_client(mask_, c, client_)) out.push_back(c);
    }
  }
  return out;
}

// Whether the target's requests prove its keys read: they come on the keys' connection, or,
// where they come on another, no ping answer does it instead.
bool TypingTarget::by_requests() const { return recording() && (receiver_fetched_ || others_.empty() || !ping_); }

// What is known read: the change before the target's last request after a change of ours
// (with the recorder), and what its last ping answer covers (for targets that answer pings);
// everything before the target became the target.
std::uint64_t TypingTarget::proven() const {
  std::uint64_t p = std::numeric_limits<std::uint64_t>::max();
  bool known = false;
  if (by_requests()) {
    p = std::min(p, fetched_after_ > 0 ? fetched_after_ - 1 : 0);
    known = true;
  }
  if (ping_) {
    p = std::min(p, pinged_);
    known = true;
  }
  return std::max(known ? p : 0, floor_);
}

bool TypingTarget::ping(Display* ctrl, Clock::time_point end) {
  // Answers to earlier pings that came too late are of no use now.
  XEvent ev;
  while (XCheckTypedEvent(ctrl, ClientMessage, &ev)) {
  }
  while (XCheckTypedEvent(ctrl, DestroyNotify, &ev)) note(ev);
  const std::uint64_t covers = sent_;
  const long stamp = static_cast<long>(++pings_);
  XEvent ping{};
  ping.xclient.type = ClientMessage;
  ping.xclient.window = client_;
  ping.xclient.message_type = wm_protocols_;
  ping.xclient.format = 32;
  ping.xclient.data.l[0] = static_cast<long>(net_wm_ping_);
  ping.xclient.data.l[1] = stamp;
  ping.xclient.data.l[2] = static_cast<long>(client_);
  // Ping answers go to the root window, whose structure events are taken in only while one is
  // awaited: every window of the desktop moving would otherwise queue its events here for good
  // (nothing reads this connection between insertions). Qt sends its answer to those who select
  // the root window's own structure events, the rest to those who select its children's.
  const Window root = DefaultRootWindow(ctrl);
  XSelectInput(ctrl, root, StructureNotifyMask | SubstructureNotifyMask);
  XSendEvent(ctrl, client_, False, NoEventMask, &ping);
  XFlush(ctrl);
  for (;;) {
    while (XPending(ctrl) > 0) {
      XNextEvent(ctrl, &ev);
      note(ev);
      if (ev.type == ClientMessage && ev.xclient.message_type == wm_protocols_ &&
          static_cast<Atom>(ev.xclient.data.l[0]) == net_wm_ping_ && ev.xclient.data.l[1] == stamp) {
        pinged_ = std::max(pinged_, covers);
        XSelectInput(ctrl, root, NoEventMask);
        return true;
      }
    }
    const auto now = Clock::now();
    if (now >= end) {
      XSelectInput(ctrl, root, NoEventMask);
      return false;
    }
    pollfd fd{ConnectionNumber(ctrl), POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
    (void)poll(&fd, 1, static_cast<int>(std::clamp<long long>(left, 1, 50)));
  }
}

void TypingTarget::on_data(XPointer closure, XRecordInterceptData* d) {
  const core::CHandle<XRecordInterceptData, XRecordFreeData> owned(d);
  core::guard_c_callback("the keyboard-map recorder", [&] {
    auto* self = reinterpret_cast<TypingTarget*>(closure);
    if (d->category == XRecordFromClient && d->data != nullptr && d->data_len > 0) {
      const unsigned major = d->data[0];
      const unsigned minor = d->data[1];
      const bool xkb = major == static_cast<unsigned>(self->xkb_opcode_);
      // A client's resource ids lie just above its id base.
      const auto owns = [&](XID id) { return id != 0 && id >= d->id_base && id - d->id_base < (XID{1} << 18); };
      const bool asks = (xkb && minor == X_kbGetMap) || major == X_GetKeyboardMapping;
      if (owns(self->own_)) {
        if (xkb && minor == X_kbSetMap) ++self->seen_;
      } else if (asks && owns(self->client_)) {
        self->fetched_after_ = self->seen_;
        self->fetched_at_ = Clock::now();
        // A program may read the map on this connection once (Chromium at its start) and take
        // it from another one later: the keys' connection reads it with them when it asks
        // after a change of ours.
        if (self->seen_ > self->taken_at_) self->receiver_fetched_ = true;
      } else if (asks) {
        for (XID c : self->recorded_) {
          if (owns(c)) self->others_[c] = Fetch{self->seen_, Clock::now()};
        }
      }
    }
  });
}
}  // namespace quillorin::platform::x11
