#include "platform/x11/selection_owner.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>

#include "core/text.h"
#include "platform/x11/clipboard_read.h"
#include "platform/x11/x_client.h"
#include "platform/x11/x_handle.h"

// X headers last: they define None, True and False as macros.
#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace quillorin::platform::x11::selection {
namespace {

using namespace std::chrono_literals;

// A put waits only for the server's time.
constexpr auto kTimeWait = 1s;
// An outgoing transfer in pieces whose requestor stops taking them is dropped.
constexpr auto kIncrStall = 5s;
// Transfers remembered for wait_for_fetch; older ones are of earlier puts.
constexpr std::size_t kFetchMemory = 64;

bool time_not_before(Time t, Time since) {
  return t == CurrentTime || since == CurrentTime || static_cast<std::int32_t>(t - since) >= 0;
}

std::string latin1_of(std::string_view utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const char32_t c = core::next_scalar(utf8, i);
    out.push_back(c < 0x100 ? static_cast<char>(c) : '?');
  }
  return out;
}

}  // namespace

// --- The log of fetches --------------------------------------------------------------------------

void FetchLog::set_resource_mask(unsigned long mask) {
  std::lock_guard lock(mu_);
  resource_mask_ = mask;
}

std::uint64_t FetchLog::put(int sel) {
  std::lock_guard lock(mu_);
  generation_[sel] = ++puts_;
  held_[sel] = true;
  cv_.notify_all();
  return generation_[sel];
}

void FetchLog::dropped(int sel) {
  std::lock_guard lock(mu_);
  held_[sel] = false;
  cv_.notify_all();
}

void FetchLog::dropped_all() {
  std::lock_guard lock(mu_);
  held_[kClipboard] = held_[kPrimary] = false;
  cv_.notify_all();
}

std::uint64_t FetchLog::generation(int sel) {
  std::lock_guard lock(mu_);
  return generation_[sel];
}

void FetchLog::fetched(int sel, std::uint64_t generation, Window requestor, std::optional<pid_t> process) {
  std::lock_guard lock(mu_);
  fetches_.push_back(Fetch{sel, generation, requestor, process});
  if (fetches_.size() > kFetchMemory) fetches_.erase(fetches_.begin());
  cv_.notify_all();
}

bool FetchLog::relayed(int sel) const {
  return relay_[sel].generation != 0 && relay_[sel].generation == generation_[sel];
}

void FetchLog::taken_over(int sel, XID client, Window owner, Window ours) {
  std::lock_guard lock(mu_);
  if (same_client(resource_mask_, client, ours)) return;
  const std::uint64_t generation = generation_[sel];
  const bool copied =
      generation != 0 && std::any_of(fetches_.begin(), fetches_.end(), [&](const Fetch& f) {
        return f.sel == sel && f.generation == generation && same_client(resource_mask_, f.requestor, owner);
      });
  relay_[sel] = copied ? Relay{generation, client} : Relay{};
  cv_.notify_all();
}

std::optional<std::uint64_t> FetchLog::relayed_request(int sel, XID client, Window ours) {
  std::lock_guard lock(mu_);
  if (same_client(resource_mask_, client, ours)) return std::nullopt;
  if (!relayed(sel) || same_client(resource_mask_, client, relay_[sel].owner)) return std::nullopt;
  return generation_[sel];
}

bool FetchLog::wait(XID window, pid_t target, Clock::time_point until) {
  std::unique_lock lock(mu_);
  bool taken = false;
  cv_.wait_until(lock, until, [&] {
    // The primary selection's latest put belongs to the paste only when it followed the
    // clipboard's (Shift+Insert puts both); otherwise it is older content of the user's.
    const bool primary_counts = generation_[kPrimary] > generation_[kClipboard];
    for (const Fetch& f : fetches_) {
      if (f.generation != generation_[f.sel] || (f.sel == kPrimary && !primary_counts)) continue;
      if (same_client(resource_mask_, f.requestor, window) || (target > 0 && f.process == target)) taken = true;
    }
    // Content no longer ours, nor served by a manager that took it over, can be taken by nobody.
    return taken || (!held_[kClipboard] && !held_[kPrimary] && !relayed(kClipboard) && !relayed(kPrimary));
  });
  return taken;
}

// --- The owner -----------------------------------------------------------------------------------

// A transfer in pieces (INCR) to a requestor.
struct SelectionOwner::Outgoing {
  Window requestor = None;
  Atom property = None;
  Atom type = None;
  std::shared_ptr<const std::string> bytes;
  std::size_t sent = 0;
  Clock::time_point stall_deadline;
  int sel = 0;
  std::uint64_t generation = 0;
};

// One target's answer.
struct SelectionOwner::Payload {
  Atom type = None;
  int format = 8;
  std::shared_ptr<const std::string> bytes;
  std::vector<long> items;  // format 32
  bool content = false;     // the content itself, not a list or a mark
};

SelectionOwner::SelectionOwner(const SelectionWindow& window, FetchLog& log)
    : w_(window), d_(window.display), a_(window.atoms), log_(log) {
  for (const ImageFormat& f : offered_image_formats()) {
    image_targets_.emplace_back(XInternAtom(d_, f.mime_type.c_str(), False), f.name);
  }
  long max_request = XExtendedMaxRequestSize(d_);
  if (max_request == 0) max_request = XMaxRequestSize(d_);
  // A property larger than one request goes in pieces (the size GTK uses too).
  incr_chunk_ = std::min<std::size_t>(256 * 1024, static_cast<std::size_t>(max_request) * 4 - 100);
  log_.set_resource_mask(client_resource_mask(d_));
  tells_processes_ = can_tell_processes(d_);
}

SelectionOwner::~SelectionOwner() = default;

// A server timestamp: the time of a change to a property of our window.
std::optional<Time> SelectionOwner::server_time() {
  got_time_.reset();
  XChangeProperty(d_, w_.window, a_.time_property, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XFlush(d_);
  if (!w_.pump([&] { return got_time_.has_value(); }, Clock::now() + kTimeWait)) return std::nullopt;
  return got_time_;
}

core::Result<bool> SelectionOwner::own(Sel sel, std::shared_ptr<Content> content) {
  const core::Error failed = core::err(std::string(platform::kClipboardPutTextFailedText));
  const std::optional<Time> now = server_time();
  if (!now) return failed;
  XSetSelectionOwner(d_, a_.selection[sel], w_.window, *now);
  if (XGetSelectionOwner(d_, a_.selection[sel]) != w_.window) return failed;
  held_[sel] = Held{std::move(content), *now};
  log_.put(sel);
  return true;
}

void SelectionOwner::drop(int sel) {
  held_[sel] = Held{};
  log_.dropped(sel);
}

void SelectionOwner::give_up(Sel sel) {
  if (!held_[sel].content) return;
  if (XGetSelectionOwner(d_, a_.selection[sel]) == w_.window) {
    const std::optional<Time> now = server_time();
    XSetSelectionOwner(d_, a_.selection[sel], None, now.value_or(CurrentTime));
    XFlush(d_);
  }
  drop(sel);
}

const Content* SelectionOwner::held(Sel sel) const {
  if (!held_[sel].content || XGetSelectionOwner(d_, a_.selection[sel]) != w_.window) return nullptr;
  return held_[sel].content.get();
}

void SelectionOwner::on_clear(const XSelectionClearEvent& e) {
  const int sel = a_.sel_of(e.selection);
  if (sel < 0 || e.window != w_.window || !held_[sel].content) return;
  // A loss older than our latest put is of an earlier one.
  if (!time_not_before(e.time, held_[sel].since)) return;
  drop(sel);
}

// The freedesktop clipboard-manager protocol: the manager copies what we offer and then owns the
// clipboard itself. Never content kept out of clipboard history.
bool SelectionOwner::offer_to_manager() {
  const Held& held = held_[kClipboard];
  if (!held.content || held.content->secret) return false;
  if (XGetSelectionOwner(d_, a_.selection[kClipboard]) != w_.window) return false;
  if (XGetSelectionOwner(d_, a_.manager) == None) return false;
  std::vector<long> targets;
  for (Atom t : content_targets(*held.content)) targets.push_back(static_cast<long>(t));
  XChangeProperty(d_, w_.window, a_.save_property, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(targets.data()), static_cast<int>(targets.size()));
  return true;
}

std::optional<pid_t> SelectionOwner::process_of(XID resource) {
  if (!tells_processes_) return std::nullopt;
  return client_process(d_, resource);
}

// --- Serving -------------------------------------------------------------------------------------

std::vector<Atom> SelectionOwner::content_targets(const Content& c) const {
  std::vector<Atom> out;
  if (c.image) {
    for (const auto& [atom, name] : image_targets_) out.push_back(atom);
  } else {
    out = {a_.utf8, a_.plain_utf8, a_.plain, XA_STRING, a_.text, a_.compound};
  }
  return out;
}

std::optional<SelectionOwner::Payload> SelectionOwner::payload(Atom target, Content& c, Time since) {
  Payload p;
  if (target == a_.targets) {
    p.type = XA_ATOM;
    p.format = 32;
    for (Atom t : {a_.targets, a_.timestamp, a_.multiple}) p.items.push_back(static_cast<long>(t));
    for (Atom t : content_targets(c)) p.items.push_back(static_cast<long>(t));
    if (c.secret) p.items.push_back(static_cast<long>(a_.hint));
    return p;
  }
  if (target == a_.timestamp) {
    p.type = XA_INTEGER;
    p.format = 32;
    p.items.push_back(static_cast<long>(since));
    return p;
  }
  if (target == a_.hint) {
    if (!c.secret) return std::nullopt;
    p.type = a_.hint;
    p.bytes = std::make_shared<const std::string>(kHistoryHintSecret);
    return p;
  }
  p.content = true;
  if (c.image) {
    for (const auto& [atom, name] : image_targets_) {
      if (atom != target) continue;
      auto& bytes = c.encoded[name];
      if (!bytes) {
        auto encoded = encode_clipboard_image(c.rgba, name);
        if (!encoded) return std::nullopt;
        bytes = std::make_shared<const std::string>(std::move(encoded).value());
      }
      p.type = target;
      p.bytes = bytes;
      return p;
    }
    return std::nullopt;
  }
  if (target == a_.utf8 || target == a_.plain_utf8 || target == a_.plain) {
    p.type = target;
    p.bytes = std::make_shared<const std::string>(c.text);
    return p;
  }
  if (target == XA_STRING) {
    p.type = XA_STRING;
    p.bytes = std::make_shared<const std::string>(latin1_of(c.text));
    return p;
  }
  if (target == a_.text || target == a_.compound) {
    // TEXT: STRING where Latin-1 holds the text, else compound text, as the display converts.
    char* list[] = {const_cast<char*>(c.text.c_str())};
    XTextProperty property{};
    if (Xutf8TextListToTextProperty(d_, list, 1, target == a_.text ? XStdICCTextStyle : XCompoundTextStyle, &property) <
        0) {
      return std::nullopt;
    }
    const XReply<unsigned char> value(property.value);
    p.type = property.encoding;
    p.format = property.format;
    p.bytes = std::make_shared<const std::string>(reinterpret_cast<const char*>(value.get()), property.nitems);
    return p;
  }
  return std::nullopt;
}

// Writes one target's data for a requestor; false when it is refused.
bool SelectionOwner::serve_one(Window requestor, Atom target, Atom property, int sel, bool& content_sent) {
  Held& held = held_[sel];
  std::optional<Payload> p = payload(target, *held.content, held.since);
  if (!p) return false;
  if (p->format == 32) {
    XChangeProperty(d_, requestor, property, p->type, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(p->items.data()), static_cast<int>(p->items.size()));
    return true;
  }
  if (p->bytes->size() > incr_chunk_) {
    // In pieces: the requestor deletes the property for each next one.
    XSelectInput(d_, requestor, PropertyChangeMask);
    const long size = static_cast<long>(p->bytes->size());
    XChangeProperty(d_, requestor, property, a_.incr, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&size), 1);
    const std::uint64_t generation = log_.generation(sel);
    outgoing_.push_back(Outgoing{requestor, property, p->type, p->bytes, 0, Clock::now() + kIncrStall, sel,
                                 p->content ? generation : 0});
    return true;
  }
  XChangeProperty(d_, requestor, property, p->type, p->format, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(p->bytes->data()), static_cast<int>(p->bytes->size()));
  content_sent = content_sent || p->content;
  return true;
}

void SelectionOwner::on_request(const XSelectionRequestEvent& r) {
  const Atom property = r.property != None ? r.property : r.target;  // obsolete requestors
  const int sel = a_.sel_of(r.selection);
  bool ok = false;
  bool content_sent = false;
  // Whatever the request's time: a target that acts on the chord late asks with the chord's
  // time, and the text put again for the user meanwhile (the clipboard fallback) must still
  // reach it.
  if (sel >= 0 && r.owner == w_.window && held_[sel].content) {
    if (r.target == a_.multiple) {
      ok = serve_multiple(r.requestor, property, sel, content_sent);
    } else {
      ok = serve_one(r.requestor, r.target, property, sel, content_sent);
    }
  }
  XEvent n{};
  n.xselection.type = SelectionNotify;
  n.xselection.display = d_;
  n.xselection.requestor = r.requestor;
  n.xselection.selection = r.selection;
  n.xselection.target = r.target;
  n.xselection.property = ok ? property : None;
  n.xselection.time = r.time;
  XSendEvent(d_, r.requestor, False, NoEventMask, &n);
  XFlush(d_);
  if (content_sent) note_fetch(sel, r.requestor, log_.generation(sel));
}

// MULTIPLE: the requestor's property lists (target, property) pairs; a refused one gets None.
bool SelectionOwner::serve_multiple(Window requestor, Atom property, int sel, bool& content_sent) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* raw = nullptr;
  const int rc =
      XGetWindowProperty(d_, requestor, property, 0, 1024, False, a_.atom_pair, &type, &format, &count, &after, &raw);
  const XReply<unsigned char> data(raw);
  if (rc != Success || data == nullptr || type != a_.atom_pair || format != 32) return false;
  std::vector<long> pairs(reinterpret_cast<const long*>(raw), reinterpret_cast<const long*>(raw) + count);
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
    const auto target = static_cast<Atom>(pairs[i]);
    const auto into = static_cast<Atom>(pairs[i + 1]);
    if (target == a_.multiple || into == None || !serve_one(requestor, target, into, sel, content_sent)) {
      pairs[i + 1] = None;
    }
  }
  XChangeProperty(d_, requestor, property, a_.atom_pair, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
  return true;
}

// A client that takes a selection right after it fetched our latest content of it (a clipboard
// manager that owns every copy) serves that content from then on, and a request to it for the
// content is a fetch of it: by the target's program, as the requestor tells. Anyone else taking
// the selection ends that.
void SelectionOwner::on_recorded(const SelectionRequests::Request& r) {
  const int sel = a_.sel_of(r.selection);
  if (sel < 0) return;
  if (r.take) {
    log_.taken_over(sel, r.client, r.window, w_.window);
    return;
  }
  if (r.target == a_.targets || r.target == a_.timestamp || r.target == a_.save_targets) return;
  if (const auto generation = log_.relayed_request(sel, r.client, w_.window)) note_fetch(sel, r.window, *generation);
}

void SelectionOwner::note_fetch(int sel, Window requestor, std::uint64_t generation) {
  log_.fetched(sel, generation, requestor, process_of(requestor));
}

void SelectionOwner::on_property(const XPropertyEvent& e) {
  if (e.window == w_.window) {
    if (e.atom == a_.time_property && e.state == PropertyNewValue) got_time_ = e.time;
    return;
  }
  if (e.state != PropertyDelete) return;
  auto it = std::find_if(outgoing_.begin(), outgoing_.end(),
                         [&](const Outgoing& o) { return o.requestor == e.window && o.property == e.atom; });
  if (it == outgoing_.end()) return;
  const std::size_t n = std::min(incr_chunk_, it->bytes->size() - it->sent);
  // The last piece is empty: the transfer is then complete.
  XChangeProperty(d_, it->requestor, it->property, it->type, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(it->bytes->data() + it->sent), static_cast<int>(n));
  XFlush(d_);
  it->sent += n;
  it->stall_deadline = Clock::now() + kIncrStall;
  if (n == 0) {
    if (it->generation != 0) note_fetch(it->sel, it->requestor, it->generation);
    finish_outgoing(it);
  }
}

void SelectionOwner::finish_outgoing(std::list<Outgoing>::iterator it) {
  const Window requestor = it->requestor;
  outgoing_.erase(it);
  const bool more =
      std::any_of(outgoing_.begin(), outgoing_.end(), [&](const Outgoing& o) { return o.requestor == requestor; });
  if (!more) XSelectInput(d_, requestor, NoEventMask);
}

std::optional<Clock::time_point> SelectionOwner::next_deadline() const {
  std::optional<Clock::time_point> next;
  for (const Outgoing& o : outgoing_) {
    if (!next || o.stall_deadline < *next) next = o.stall_deadline;
  }
  return next;
}

void SelectionOwner::expire() {
  const auto now = Clock::now();
  for (auto it = outgoing_.begin(); it != outgoing_.end();) {
    auto next = std::next(it);
    if (it->stall_deadline <= now) finish_outgoing(it);
    it = next;
  }
}

}  // namespace quillorin::platform::x11::selection
