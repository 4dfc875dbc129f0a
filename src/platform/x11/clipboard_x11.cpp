#include "platform/x11/clipboard_x11.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/c_callback.h"
#include "core/c_handle.h"
#include "core/text.h"
#include "core/thread_name.h"
#include "platform/x11/clipboard_read.h"
#include "platform/x11/x_client.h"
#include "platform/x11/x_connection.h"
#include "platform/x11/x_handle.h"

// X headers last: they define None, True and False as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/Xutil.h>
#include <X11/extensions/record.h>

namespace quillorin::platform::x11 {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An owner's whole answer to a read; one that does not answer must not hold the insertion.
constexpr auto kReadWait = 2s;
// A put waits only for the server; queued behind a read, it gives up after this.
constexpr auto kPutWait = 1s;
// An outgoing transfer in pieces whose requestor stops taking them is dropped.
constexpr auto kIncrStall = 5s;
// The clipboard manager's answer when the process ends.
constexpr auto kManagerWait = 5s;
// Transfers remembered for wait_for_fetch; older ones are of earlier puts.
constexpr std::size_t kFetchMemory = 64;
// Properties of our window that receive conversions, used in turn.
constexpr int kReadSlots = 8;

enum Sel { kClipboard = 0, kPrimary = 1 };

std::string busy_text() { return std::string(platform::kClipboardBusyText); }

// One call run on the selection thread and awaited by its caller. A caller that stops waiting
// cancels it: a call that has not started never starts; one that has started is awaited to its
// end (each bounds itself), so an answered put has either landed or never will.
template <class T>
class Job {
 public:
  bool start() {
    std::lock_guard lock(mu_);
    if (state_ != State::Waiting) return false;
    state_ = State::Running;
    return true;
  }
  void finish(core::Result<T> r) {
    std::lock_guard lock(mu_);
    result_.emplace(std::move(r));
    cv_.notify_all();
  }
  core::Result<T> wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, limit, [&] { return result_.has_value(); })) return std::move(*result_);
    if (state_ == State::Running) {
      cv_.wait(lock, [&] { return result_.has_value(); });
      return std::move(*result_);
    }
    state_ = State::Cancelled;
    return core::err(busy_text());
  }

 private:
  enum class State { Waiting, Running, Cancelled };
  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::Waiting;
  std::optional<core::Result<T>> result_;
};

// What this process offers on a selection.
struct Content {
  bool image = false;
  std::string text;
  platform::ClipboardImage rgba;
  // The image by format name: PNG from the put, the others made on their first request.
  std::map<std::string, std::shared_ptr<const std::string>> encoded;
  bool secret = false;
};

struct Held {
  std::shared_ptr<Content> content;
  Time since = CurrentTime;
};

// What a read found on another program's selection.
struct Taken {
  platform::ClipboardOffers offers;
  // Present when the kind was asked for and is offered.
  std::optional<core::Result<ReadReply>> text;
  std::optional<core::Result<ReadReply>> image;
};

enum class Want { Offers, Text, Image, Content };

// One conversion of another program's selection into a property of our window.
struct Conversion {
  Atom selection = None;
  Atom target = None;
  Atom property = None;
  std::size_t limit = 0;
  // Only the answer counts (SAVE_TARGETS): no property is read.
  bool notify_only = false;
  enum class State { Waiting, Incr, Done } state = State::Waiting;
  bool ok = false;
  bool too_large = false;
  Atom type = None;
  int format = 8;
  std::string bytes;  // format 32 items as 32-bit values in host order
};

// A transfer in pieces (INCR) to a requestor.
struct Outgoing {
  Window requestor = None;
  Atom property = None;
  Atom type = None;
  std::shared_ptr<const std::string> bytes;
  std::size_t sent = 0;
  Clock::time_point stall_deadline;
  int sel = 0;
  std::uint64_t generation = 0;
};

// A requestor that took the content of a put, for wait_for_fetch.
struct Fetch {
  int sel = 0;
  std::uint64_t generation = 0;
  Window requestor = None;
  std::optional<pid_t> process;
};

bool time_not_before(Time t, Time since) {
  return t == CurrentTime || since == CurrentTime || static_cast<std::int32_t>(t - since) >= 0;
}

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && core::ascii_iequals(s.substr(0, prefix.size()), prefix);
}

std::string latin1_of(std::string_view utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const char32_t c = core::next_scalar(utf8, i);
    out.push_back(c < 0x100 ? static_cast<char>(c) : '?');
  }
  return out;
}

// The selection requests of every client, as the RECORD extension shows them: who takes a
// selection (SetSelectionOwner) and who asks an owner for it (ConvertSelection). A clipboard
// manager that takes the clipboard over after each change serves our text from then on, and the
// target's paste is a request to it, which only this shows. Calls on the selection thread.
class SelectionRequests {
 public:
  struct Request {
    bool take = false;     // SetSelectionOwner; else ConvertSelection
    XID client = 0;        // the id base of the client that sent it
    Window window = None;  // the new owner, or the requestor
    Atom selection = None;
    Atom target = None;
  };

  void open(Display* ctrl, std::function<void(const Request&)> on_request) {
    int major = 0, minor = 0;
    if (XRecordQueryVersion(ctrl, &major, &minor) == 0) return;
    on_request_ = std::move(on_request);
    data_.reset(XOpenDisplay(DisplayString(ctrl)));
    if (data_ == nullptr) return;
    XRecordRange* range = XRecordAllocRange();
    if (range == nullptr) return;
    range->core_requests.first = X_SetSelectionOwner;
    range->core_requests.last = X_ConvertSelection;
    XRecordClientSpec all = XRecordAllClients;
    ctx_ = XRecordCreateContext(ctrl, 0, &all, 1, &range, 1);
    XFree(range);
    XSync(ctrl, False);
    if (ctx_ == 0 || XRecordEnableContextAsync(data_.get(), ctx_, &SelectionRequests::on_data,
                                               reinterpret_cast<XPointer>(this)) == 0) {
      close(ctrl);
    }
  }

  void close(Display* ctrl) {
    if (ctx_ != 0) {
      XRecordDisableContext(ctrl, ctx_);
      XRecordFreeContext(ctrl, ctx_);
      XSync(ctrl, False);
      ctx_ = 0;
    }
    data_.reset();
  }

  // The descriptor to wait on (-1: none).
  int fd() const { return data_ != nullptr ? ConnectionNumber(data_.get()) : -1; }
  void process() {
    if (data_ != nullptr) XRecordProcessReplies(data_.get());
  }

 private:
  static std::uint32_t word(const unsigned char* p, bool swapped) {
    std::uint32_t v = 0;
    std::memcpy(&v, p, 4);
    return swapped ? __builtin_bswap32(v) : v;
  }

  static void on_data(XPointer closure, XRecordInterceptData* d) {
    const core::CHandle<XRecordInterceptData, XRecordFreeData> owned(d);
    core::guard_c_callback("the selection-request recorder", [&] {
      auto* self = reinterpret_cast<SelectionRequests*>(closure);
      // Both requests hold four words after their header (data_len counts words).
      if (d->category != XRecordFromClient || d->data == nullptr || d->data_len < 4) return;
      const unsigned char* b = d->data;
      const bool swapped = d->client_swapped != 0;
      Request r;
      r.client = d->id_base;
      r.window = word(b + 4, swapped);
      r.selection = word(b + 8, swapped);
      if (b[0] == X_SetSelectionOwner) {
        r.take = true;
      } else if (b[0] == X_ConvertSelection) {
        r.target = word(b + 12, swapped);
      } else {
        return;
      }
      self->on_request_(r);
    });
  }

  DisplayHandle data_;
  XRecordContext ctx_ = 0;
  std::function<void(const Request&)> on_request_;
};

class X11Clipboard final : public platform::Clipboard {
 public:
  explicit X11Clipboard(std::shared_ptr<XConnection> connection) : x_(std::move(connection)) {
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] {
      core::name_this_thread("x11-clipboard");
      try {
        x_->use([this](Display* d) { thread_main(d); });
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[clipboard] the selection thread ended: %s\n", e.what());
      }
      // Calls queued from now on are answered at once.
      std::deque<std::function<void()>> left;
      {
        std::lock_guard lock(jobs_mu_);
        ended_ = true;
        left.swap(jobs_);
      }
      for (auto& job : left) job();
    });
  }

  ~X11Clipboard() override {
    stop_.store(true);
    wake();
    thread_.join();
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  core::Result<platform::ClipboardOffers> offers() override {
    Q_TRY_ASSIGN(taken, read(kClipboard, Want::Offers));
    return taken.offers;
  }

  core::Result<platform::ClipboardText> get_text() override {
    Q_TRY_ASSIGN(taken, read(kClipboard, Want::Text));
    if (!taken.text) return core::err("the clipboard holds no text");
    return text_of(std::move(*taken.text));
  }

  core::Result<platform::ClipboardImage> get_image() override {
    Q_TRY_ASSIGN(taken, read(kClipboard, Want::Image));
    if (!taken.image) return core::err("the clipboard holds no image");
    return image_of(std::move(*taken.image));
  }

  // One request to the owner for its list of formats, the text and the history mark at once;
  // a second only for an image or a text in an older format.
  core::Result<platform::ClipboardContent> get_content() override {
    Q_TRY_ASSIGN(taken, read(kClipboard, Want::Content));
    if (taken.text) {
      if (auto text = text_of(std::move(*taken.text))) return platform::ClipboardContent(std::move(text).value());
    }
    if (taken.image) {
      Q_TRY_ASSIGN(image, image_of(std::move(*taken.image)));
      return platform::ClipboardContent(std::move(image));
    }
    if (taken.offers.text) return core::err("the clipboard's text could not be read");
    return platform::ClipboardContent();
  }

  core::Result<void> set_text(std::string_view text, platform::ClipboardHistory history) override {
    auto content = std::make_shared<Content>();
    content->text = std::string(text);
    content->secret = history == platform::ClipboardHistory::Excluded;
    return put(kClipboard, std::move(content));
  }

  core::Result<void> set_image(const platform::ClipboardImage& image, platform::ClipboardHistory history) override {
    // Encoded here, on the caller's thread: the selection thread only hands out bytes.
    Q_TRY_ASSIGN(png, encode_clipboard_image(image, "png"));
    auto content = std::make_shared<Content>();
    content->image = true;
    content->rgba = image;
    content->rgba.history = history;
    content->encoded["png"] = std::make_shared<const std::string>(std::move(png));
    content->secret = history == platform::ClipboardHistory::Excluded;
    return put(kClipboard, std::move(content));
  }

  core::Result<std::optional<platform::ClipboardText>> get_primary_text() override {
    Q_TRY_ASSIGN(taken, read(kPrimary, Want::Text));
    if (!taken.text) return std::optional<platform::ClipboardText>();
    Q_TRY_ASSIGN(text, text_of(std::move(*taken.text)));
    return std::optional<platform::ClipboardText>(std::move(text));
  }

  core::Result<void> set_primary_text(std::string_view text, platform::ClipboardHistory history) override {
    auto content = std::make_shared<Content>();
    content->text = std::string(text);
    content->secret = history == platform::ClipboardHistory::Excluded;
    return put(kPrimary, std::move(content));
  }

  void clear_primary() override {
    (void)call<bool>(kPutWait, [this] {
      give_up(kPrimary);
      return core::Result<bool>(true);
    });
  }

  void keep_after_exit() override {
    (void)call<bool>(kManagerWait, [this] {
      hand_to_manager();
      return core::Result<bool>(true);
    });
  }

  bool wait_for_fetch(platform::WindowHandle window, std::chrono::milliseconds limit) override {
    const auto until = Clock::now() + limit;
    // The window's program, which may ask through a connection other than its window's (a
    // clipboard of its own, as LibreOffice's).
    auto process = call<std::optional<pid_t>>(kPutWait, [this, window] {
      if (!tells_processes_) return core::Result<std::optional<pid_t>>(std::nullopt);
      return core::Result<std::optional<pid_t>>(client_process(d_, static_cast<XID>(window)));
    });
    pid_t target = 0;
    if (process && process->has_value()) target = **process;
    std::unique_lock lock(fetch_mu_);
    bool taken = false;
    fetch_cv_.wait_until(lock, until, [&] {
      // The primary selection's latest put belongs to the paste only when it followed the
      // clipboard's (Shift+Insert puts both); otherwise it is older content of the user's.
      const bool primary_counts = generation_[kPrimary] > generation_[kClipboard];
      for (const Fetch& f : fetches_) {
        if (f.generation != generation_[f.sel] || (f.sel == kPrimary && !primary_counts)) continue;
        if (same_client(resource_mask_, f.requestor, static_cast<XID>(window)) || (target > 0 && f.process == target)) {
          taken = true;
        }
      }
      // Content no longer ours, nor served by a manager that took it over, can be taken by nobody.
      return taken || (!held_flag_[kClipboard] && !held_flag_[kPrimary] && !relayed(kClipboard) && !relayed(kPrimary));
    });
    return taken;
  }

 private:
  // --- Callers' side --------------------------------------------------------------------------

  template <class T>
  core::Result<T> call(std::chrono::milliseconds limit, std::function<core::Result<T>()> work) {
    auto job = std::make_shared<Job<T>>();
    {
      std::lock_guard lock(jobs_mu_);
      if (ended_) return core::err(busy_text());
      jobs_.push_back([job, work = std::move(work), this] {
        if (!job->start()) return;
        if (stop_.load() || d_ == nullptr) {
          job->finish(core::err(busy_text()));
          return;
        }
        job->finish(work());
      });
    }
    wake();
    return job->wait(limit);
  }

  core::Result<Taken> read(Sel sel, Want want) {
    return call<Taken>(kReadWait, [this, sel, want] { return take(sel, want, Clock::now() + kReadWait); });
  }

  core::Result<void> put(Sel sel, std::shared_ptr<Content> content) {
    auto r = call<bool>(kPutWait,
                        [this, sel, content = std::move(content)]() mutable { return own(sel, std::move(content)); });
    if (!r) return std::move(r).take_error();
    return core::ok();
  }

  static core::Result<platform::ClipboardText> text_of(core::Result<ReadReply> reply) {
    Q_TRY_ASSIGN(r, std::move(reply));
    Q_TRY_ASSIGN(text, decode_clipboard_text(r.type, r.bytes));
    return platform::ClipboardText{std::move(text), r.history};
  }

  static core::Result<platform::ClipboardImage> image_of(core::Result<ReadReply> reply) {
    Q_TRY_ASSIGN(r, std::move(reply));
    Q_TRY_ASSIGN(image, decode_clipboard_image(r.bytes));
    image.history = r.history;
    return image;
  }

  void wake() {
    if (wake_fd_ < 0) return;
    const std::uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
  }

  // --- The selection thread -------------------------------------------------------------------

  void thread_main(Display* d) {
    d_ = d;
    const Window root = DefaultRootWindow(d);
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    window_ =
        XCreateWindow(d, root, -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent, CWEventMask, &attributes);
    intern_atoms();
    long max_request = XExtendedMaxRequestSize(d);
    if (max_request == 0) max_request = XMaxRequestSize(d);
    // A property larger than one request goes in pieces (the size GTK uses too).
    incr_chunk_ = std::min<std::size_t>(256 * 1024, static_cast<std::size_t>(max_request) * 4 - 100);
    XSync(d, False);
    {
      std::lock_guard lock(fetch_mu_);
      resource_mask_ = client_resource_mask(d);
    }
    tells_processes_ = can_tell_processes(d);
    requests_.open(d, [this](const SelectionRequests::Request& r) { on_request(r); });
    const int xfd = ConnectionNumber(d);
    while (!stop_.load()) {
      if (run_one_job()) continue;
      if (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        handle(ev);
        continue;
      }
      expire_outgoing();
      requests_.process();
      pollfd fds[3] = {{xfd, POLLIN, 0}, {wake_fd_, POLLIN, 0}, {requests_.fd(), POLLIN, 0}};
      if (poll(fds, 3, poll_timeout(std::nullopt)) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) {
        std::uint64_t n = 0;
        (void)!read_fd(n);
      }
    }
    requests_.close(d);
    XDestroyWindow(d, window_);
    XSync(d, False);
    std::lock_guard lock(fetch_mu_);
    held_flag_[kClipboard] = held_flag_[kPrimary] = false;
    fetch_cv_.notify_all();
  }

  bool read_fd(std::uint64_t& n) { return ::read(wake_fd_, &n, sizeof n) == static_cast<ssize_t>(sizeof n); }

  bool run_one_job() {
    std::function<void()> job;
    {
      std::lock_guard lock(jobs_mu_);
      if (jobs_.empty()) return false;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
    return true;
  }

  int poll_timeout(std::optional<Clock::time_point> until) const {
    std::optional<Clock::time_point> next = until;
    for (const Outgoing& o : outgoing_) {
      if (!next || o.stall_deadline < *next) next = o.stall_deadline;
    }
    if (!next) return -1;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, 60000));
  }

  // Handles events until `done` holds or `until` passes; answers `done()`.
  bool pump_until(const std::function<bool()>& done, Clock::time_point until) {
    const int xfd = ConnectionNumber(d_);
    for (;;) {
      while (XPending(d_) > 0) {
        XEvent ev;
        XNextEvent(d_, &ev);
        handle(ev);
      }
      if (done()) return true;
      if (Clock::now() >= until) return false;
      expire_outgoing();
      pollfd fd{xfd, POLLIN, 0};
      if (poll(&fd, 1, poll_timeout(until)) < 0 && errno != EINTR) return done();
    }
  }

  void intern_atoms() {
    const char* names[] = {"CLIPBOARD",
                           "PRIMARY",
                           "TARGETS",
                           "TIMESTAMP",
                           "MULTIPLE",
                           "ATOM_PAIR",
                           "INCR",
                           "UTF8_STRING",
                           "TEXT",
                           "COMPOUND_TEXT",
                           "text/plain;charset=utf-8",
                           "text/plain",
                           kHistoryHintTarget.data(),
                           "CLIPBOARD_MANAGER",
                           "SAVE_TARGETS",
                           "QUILLORIN_TIMESTAMP",
                           "QUILLORIN_SAVE_TARGETS",
                           "image/png"};
    Atom atoms[std::size(names)] = {};
    XInternAtoms(d_, const_cast<char**>(names), static_cast<int>(std::size(names)), False, atoms);
    selection_[kClipboard] = atoms[0];
    selection_[kPrimary] = atoms[1];
    targets_ = atoms[2];
    timestamp_ = atoms[3];
    multiple_ = atoms[4];
    atom_pair_ = atoms[5];
    incr_ = atoms[6];
    utf8_ = atoms[7];
    text_ = atoms[8];
    compound_ = atoms[9];
    plain_utf8_ = atoms[10];
    plain_ = atoms[11];
    hint_ = atoms[12];
    manager_ = atoms[13];
    save_targets_ = atoms[14];
    time_property_ = atoms[15];
    save_property_ = atoms[16];
    png_ = atoms[17];
    for (int i = 0; i < kReadSlots; ++i) {
      slots_[i] = XInternAtom(d_, ("QUILLORIN_SELECTION_" + std::to_string(i)).c_str(), False);
    }
    for (const ImageFormat& f : offered_image_formats()) {
      image_targets_.emplace_back(XInternAtom(d_, f.mime_type.c_str(), False), f.name);
    }
  }

  int sel_of(Atom selection) const {
    if (selection == selection_[kClipboard]) return kClipboard;
    if (selection == selection_[kPrimary]) return kPrimary;
    return -1;
  }

  void handle(XEvent& ev) {
    switch (ev.type) {
      case SelectionRequest: serve(ev.xselectionrequest); break;
      case SelectionClear: on_clear(ev.xselectionclear); break;
      case SelectionNotify: on_notify(ev.xselection); break;
      case PropertyNotify: on_property(ev.xproperty); break;
      default: break;
    }
  }

  // A server timestamp: the time of a change to a property of our window.
  std::optional<Time> server_time() {
    got_time_.reset();
    XChangeProperty(d_, window_, time_property_, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XFlush(d_);
    if (!pump_until([&] { return got_time_.has_value(); }, Clock::now() + kPutWait)) return std::nullopt;
    return got_time_;
  }

  // --- Owning ---------------------------------------------------------------------------------

  core::Result<bool> own(Sel sel, std::shared_ptr<Content> content) {
    const core::Error failed = core::err(std::string(platform::kClipboardPutTextFailedText));
    const std::optional<Time> now = server_time();
    if (!now) return failed;
    XSetSelectionOwner(d_, selection_[sel], window_, *now);
    if (XGetSelectionOwner(d_, selection_[sel]) != window_) return failed;
    held_[sel] = Held{std::move(content), *now};
    std::lock_guard lock(fetch_mu_);
    generation_[sel] = ++puts_;
    held_flag_[sel] = true;
    fetch_cv_.notify_all();
    return true;
  }

  void drop(int sel) {
    held_[sel] = Held{};
    std::lock_guard lock(fetch_mu_);
    held_flag_[sel] = false;
    fetch_cv_.notify_all();
  }

  void give_up(Sel sel) {
    if (!held_[sel].content) return;
    if (XGetSelectionOwner(d_, selection_[sel]) == window_) {
      const std::optional<Time> now = server_time();
      XSetSelectionOwner(d_, selection_[sel], None, now.value_or(CurrentTime));
      XFlush(d_);
    }
    drop(sel);
  }

  void on_clear(const XSelectionClearEvent& e) {
    const int sel = sel_of(e.selection);
    if (sel < 0 || e.window != window_ || !held_[sel].content) return;
    // A loss older than our latest put is of an earlier one.
    if (!time_not_before(e.time, held_[sel].since)) return;
    drop(sel);
  }

  // The freedesktop clipboard-manager protocol: the manager copies what we offer and then owns
  // the clipboard itself. Never content kept out of clipboard history.
  void hand_to_manager() {
    const Held& held = held_[kClipboard];
    if (!held.content || held.content->secret) return;
    if (XGetSelectionOwner(d_, selection_[kClipboard]) != window_) return;
    if (XGetSelectionOwner(d_, manager_) == None) return;
    std::vector<long> targets;
    for (Atom t : content_targets(*held.content)) targets.push_back(static_cast<long>(t));
    XChangeProperty(d_, window_, save_property_, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(targets.data()), static_cast<int>(targets.size()));
    Conversion save;
    save.selection = manager_;
    save.target = save_targets_;
    save.property = save_property_;
    save.notify_only = true;
    start(save);
    (void)pump_until([&] { return save.state == Conversion::State::Done; }, Clock::now() + kManagerWait);
    forget(save);
  }

  // --- Serving --------------------------------------------------------------------------------

  std::vector<Atom> content_targets(const Content& c) const {
    std::vector<Atom> out;
    if (c.image) {
      for (const auto& [atom, name] : image_targets_) out.push_back(atom);
    } else {
      out = {utf8_, plain_utf8_, plain_, XA_STRING, text_, compound_};
    }
    return out;
  }

  struct Payload {
    Atom type = None;
    int format = 8;
    std::shared_ptr<const std::string> bytes;
    std::vector<long> items;  // format 32
    bool content = false;     // the content itself, not a list or a mark
  };

  std::optional<Payload> payload(Atom target, Content& c, Time since) {
    Payload p;
    if (target == targets_) {
      p.type = XA_ATOM;
      p.format = 32;
      for (Atom t : {targets_, timestamp_, multiple_}) p.items.push_back(static_cast<long>(t));
      for (Atom t : content_targets(c)) p.items.push_back(static_cast<long>(t));
      if (c.secret) p.items.push_back(static_cast<long>(hint_));
      return p;
    }
    if (target == timestamp_) {
      p.type = XA_INTEGER;
      p.format = 32;
      p.items.push_back(static_cast<long>(since));
      return p;
    }
    if (target == hint_) {
      if (!c.secret) return std::nullopt;
      p.type = hint_;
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
    if (target == utf8_ || target == plain_utf8_ || target == plain_) {
      p.type = target;
      p.bytes = std::make_shared<const std::string>(c.text);
      return p;
    }
    if (target == XA_STRING) {
      p.type = XA_STRING;
      p.bytes = std::make_shared<const std::string>(latin1_of(c.text));
      return p;
    }
    if (target == text_ || target == compound_) {
      // TEXT: STRING where Latin-1 holds the text, else compound text, as the display converts.
      char* list[] = {const_cast<char*>(c.text.c_str())};
      XTextProperty property{};
      if (Xutf8TextListToTextProperty(d_, list, 1, target == text_ ? XStdICCTextStyle : XCompoundTextStyle, &property) <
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
  bool serve_one(Window requestor, Atom target, Atom property, int sel, bool& content_sent) {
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
      XChangeProperty(d_, requestor, property, incr_, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&size), 1);
      std::uint64_t generation = 0;
      {
        std::lock_guard lock(fetch_mu_);
        generation = generation_[sel];
      }
      outgoing_.push_back(Outgoing{requestor, property, p->type, p->bytes, 0, Clock::now() + kIncrStall, sel,
                                   p->content ? generation : 0});
      return true;
    }
    XChangeProperty(d_, requestor, property, p->type, p->format, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(p->bytes->data()), static_cast<int>(p->bytes->size()));
    content_sent = content_sent || p->content;
    return true;
  }

  void serve(const XSelectionRequestEvent& r) {
    const Atom property = r.property != None ? r.property : r.target;  // obsolete requestors
    const int sel = sel_of(r.selection);
    bool ok = false;
    bool content_sent = false;
    // Whatever the request's time: a target that acts on the chord late asks with the chord's
    // time, and the text put again for the user meanwhile (the clipboard fallback) must still
    // reach it.
    if (sel >= 0 && r.owner == window_ && held_[sel].content) {
      if (r.target == multiple_) {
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
    if (content_sent) note_fetch(sel, r.requestor, current_generation(sel));
  }

  // MULTIPLE: the requestor's property lists (target, property) pairs; a refused one gets None.
  bool serve_multiple(Window requestor, Atom property, int sel, bool& content_sent) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* raw = nullptr;
    const int rc =
        XGetWindowProperty(d_, requestor, property, 0, 1024, False, atom_pair_, &type, &format, &count, &after, &raw);
    const XReply<unsigned char> data(raw);
    if (rc != Success || data == nullptr || type != atom_pair_ || format != 32) return false;
    std::vector<long> pairs(reinterpret_cast<const long*>(raw), reinterpret_cast<const long*>(raw) + count);
    for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
      const auto target = static_cast<Atom>(pairs[i]);
      const auto into = static_cast<Atom>(pairs[i + 1]);
      if (target == multiple_ || into == None || !serve_one(requestor, target, into, sel, content_sent)) {
        pairs[i + 1] = None;
      }
    }
    XChangeProperty(d_, requestor, property, atom_pair_, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
    return true;
  }

  std::uint64_t current_generation(int sel) {
    std::lock_guard lock(fetch_mu_);
    return generation_[sel];
  }

  // Under fetch_mu_: whether the latest put of the selection is served by a manager that took it
  // over.
  bool relayed(int sel) const { return relay_[sel].generation != 0 && relay_[sel].generation == generation_[sel]; }

  // A client that takes a selection right after it fetched our latest content of it (a clipboard
  // manager that owns every copy) serves that content from then on, and a request to it for the
  // content is a fetch of it: by the target's program, as the requestor tells. Anyone else
  // taking the selection ends that.
  void on_request(const SelectionRequests::Request& r) {
    const int sel = sel_of(r.selection);
    std::unique_lock lock(fetch_mu_);
    if (sel < 0 || same_client(resource_mask_, r.client, window_)) return;
    const std::uint64_t generation = generation_[sel];
    if (r.take) {
      const bool copied =
          generation != 0 && std::any_of(fetches_.begin(), fetches_.end(), [&](const Fetch& f) {
            return f.sel == sel && f.generation == generation && same_client(resource_mask_, f.requestor, r.window);
          });
      relay_[sel] = copied ? Relay{generation, r.client} : Relay{};
      fetch_cv_.notify_all();
      return;
    }
    if (!relayed(sel) || same_client(resource_mask_, r.client, relay_[sel].owner) || r.target == targets_ ||
        r.target == timestamp_ || r.target == save_targets_) {
      return;
    }
    lock.unlock();
    note_fetch(sel, r.window, generation);
  }

  void note_fetch(int sel, Window requestor, std::uint64_t generation) {
    const std::optional<pid_t> process = tells_processes_ ? client_process(d_, requestor) : std::nullopt;
    std::lock_guard lock(fetch_mu_);
    fetches_.push_back(Fetch{sel, generation, requestor, process});
    if (fetches_.size() > kFetchMemory) fetches_.erase(fetches_.begin());
    fetch_cv_.notify_all();
  }

  void on_property(const XPropertyEvent& e) {
    if (e.window == window_) {
      if (e.atom == time_property_ && e.state == PropertyNewValue) got_time_ = e.time;
      if (e.state == PropertyNewValue) read_piece(e.atom);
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

  void finish_outgoing(std::list<Outgoing>::iterator it) {
    const Window requestor = it->requestor;
    outgoing_.erase(it);
    const bool more =
        std::any_of(outgoing_.begin(), outgoing_.end(), [&](const Outgoing& o) { return o.requestor == requestor; });
    if (!more) XSelectInput(d_, requestor, NoEventMask);
  }

  void expire_outgoing() {
    const auto now = Clock::now();
    for (auto it = outgoing_.begin(); it != outgoing_.end();) {
      auto next = std::next(it);
      if (it->stall_deadline <= now) finish_outgoing(it);
      it = next;
    }
  }

  // --- Reading another program's selection ----------------------------------------------------

  void start(Conversion& c) {
    if (!c.notify_only) XDeleteProperty(d_, window_, c.property);
    XConvertSelection(d_, c.selection, c.target, c.property, window_, CurrentTime);
    XFlush(d_);
    conversions_.push_back(&c);
  }

  void forget(Conversion& c) { std::erase(conversions_, &c); }

  Conversion* waiting_for(Atom selection, Atom target) {
    for (Conversion* c : conversions_) {
      if (c->state == Conversion::State::Waiting && c->selection == selection && c->target == target) return c;
    }
    return nullptr;
  }

  void on_notify(const XSelectionEvent& e) {
    if (e.requestor != window_) return;
    Conversion* c = waiting_for(e.selection, e.target);
    if (c == nullptr) return;
    if (e.property == None || c->notify_only) {
      c->ok = e.property != None;
      c->state = Conversion::State::Done;
      return;
    }
    Atom type = None;
    int format = 0;
    std::size_t size = 0;
    if (!property_size(c->property, type, format, size)) {
      c->state = Conversion::State::Done;
      return;
    }
    if (type == incr_) {
      // The owner sends pieces, one for each deletion of the property.
      c->state = Conversion::State::Incr;
      XDeleteProperty(d_, window_, c->property);
      XFlush(d_);
      return;
    }
    c->state = Conversion::State::Done;
    if (size > c->limit) {
      c->too_large = true;
      XDeleteProperty(d_, window_, c->property);
      return;
    }
    c->ok = take_property(c->property, *c);
  }

  void read_piece(Atom property) {
    Conversion* c = nullptr;
    bool awaited = false;
    for (Conversion* each : conversions_) {
      if (each->property != property) continue;
      awaited = true;
      if (each->state == Conversion::State::Incr) c = each;
    }
    if (c == nullptr) {
      // A piece of a transfer whose read gave up: taken away all the same, so that its owner
      // comes to the end and serves others again.
      if (!awaited && std::find(std::begin(slots_), std::end(slots_), property) != std::end(slots_)) {
        XDeleteProperty(d_, window_, property);
        XFlush(d_);
      }
      return;
    }
    Atom type = None;
    int format = 0;
    std::size_t size = 0;
    if (!property_size(property, type, format, size)) return;
    if (size == 0) {
      XDeleteProperty(d_, window_, property);
      c->ok = true;
      c->state = Conversion::State::Done;
      return;
    }
    if (c->bytes.size() + size > c->limit) {
      // Left unread: the owner gives up by itself.
      c->too_large = true;
      c->state = Conversion::State::Done;
      return;
    }
    Conversion piece;
    if (!take_property(property, piece)) {
      c->state = Conversion::State::Done;
      return;
    }
    c->type = piece.type;
    c->format = piece.format;
    c->bytes += piece.bytes;
  }

  bool property_size(Atom property, Atom& type, int& format, std::size_t& size) {
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const int rc =
        XGetWindowProperty(d_, window_, property, 0, 0, False, AnyPropertyType, &type, &format, &count, &after, &data);
    const XReply<unsigned char> owned(data);
    if (rc != Success || type == None) return false;
    size = after;
    return true;
  }

  // Reads and deletes the property into `c` (bytes, type, format).
  bool take_property(Atom property, Conversion& c) {
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const int rc = XGetWindowProperty(d_, window_, property, 0, LONG_MAX / 4, True, AnyPropertyType, &c.type, &c.format,
                                      &count, &after, &data);
    const XReply<unsigned char> owned(data);
    if (rc != Success || data == nullptr) return false;
    if (c.format == 32) {
      // Xlib widens the 32 bits on the wire to a long each.
      const auto* items = reinterpret_cast<const unsigned long*>(data);
      for (unsigned long i = 0; i < count; ++i) {
        const auto v = static_cast<std::uint32_t>(items[i]);
        c.bytes.append(reinterpret_cast<const char*>(&v), sizeof v);
      }
    } else {
      c.bytes.assign(reinterpret_cast<const char*>(data), count * static_cast<unsigned long>(c.format / 8));
    }
    return true;
  }

  Atom next_slot() {
    next_slot_ = (next_slot_ + 1) % kReadSlots;
    return slots_[next_slot_];
  }

  Conversion conversion(Sel sel, Atom target, std::size_t limit) {
    Conversion c;
    c.selection = selection_[sel];
    c.target = target;
    c.property = next_slot();
    c.limit = limit;
    return c;
  }

  // Starts the conversions, waits for all of them until `until`; false when time ran out.
  bool convert_all(std::initializer_list<Conversion*> batch, Clock::time_point until) {
    for (Conversion* c : batch) start(*c);
    const bool done = pump_until(
        [&] {
          return std::all_of(batch.begin(), batch.end(),
                             [](const Conversion* c) { return c->state == Conversion::State::Done; });
        },
        until);
    for (Conversion* c : batch) forget(*c);
    return done;
  }

  core::Result<Taken> take(Sel sel, Want want, Clock::time_point until) {
    if (held_[sel].content && XGetSelectionOwner(d_, selection_[sel]) == window_) return take_own(sel, want);
    Taken taken;
    if (XGetSelectionOwner(d_, selection_[sel]) == None) return taken;
    // The list of formats first: simple owners answer every target with their one content, so
    // nothing is asked for before it is known to be offered.
    Conversion targets = conversion(sel, targets_, 1 << 20);
    if (!convert_all({&targets}, until)) return core::err(busy_text());
    const std::vector<Atom> offered = atoms_of(targets);
    const std::vector<std::string> names = atom_names(offered);
    const auto offers = [&](Atom a) { return std::find(offered.begin(), offered.end(), a) != offered.end(); };
    for (const std::string& name : names) {
      if (name == "UTF8_STRING" || name == "STRING" || name == "TEXT" || name == "COMPOUND_TEXT" ||
          core::ascii_iequals(name, "text/plain") || istarts_with(name, "text/plain;charset=")) {
        taken.offers.text = true;
      }
      if (istarts_with(name, "image/")) taken.offers.image = true;
    }
    if (want == Want::Offers) return taken;
    // The content and its history mark at once.
    const auto fetch = [&](Atom target, std::size_t limit,
                           std::optional<Conversion>& hint) -> std::optional<Conversion> {
      Conversion content = conversion(sel, target, limit);
      bool done = false;
      if (!hint && offers(hint_)) {
        hint.emplace(conversion(sel, hint_, 64));
        done = convert_all({&content, &*hint}, until);
      } else {
        done = convert_all({&content}, until);
      }
      if (!done) return std::nullopt;
      return content;
    };
    std::optional<Conversion> hint;
    const auto history = [&] {
      return hint && hint->ok ? history_of_hint(hint->bytes) : platform::ClipboardHistory::Allowed;
    };
    if ((want == Want::Text || want == Want::Content) && taken.offers.text) {
      const Atom target = text_target(offered, names);
      std::optional<Conversion> text = fetch(target, kMaxTextBytes, hint);
      if (!text) return core::err(busy_text());
      taken.text = text->too_large ? core::Result<ReadReply>(core::err(std::string(kTextTooLargeText)))
                   : text->ok      ? reply_of(*text, history())
                                   : core::Result<ReadReply>(core::err("the clipboard holds no text"));
      if (taken.text->ok() || want == Want::Text) return taken;
    }
    if (want == Want::Text || !taken.offers.image) return taken;
    // PNG is what the image is read in; an owner offering none cannot be saved, so its image
    // stays with it.
    if (!offers(png_)) {
      taken.image = core::err("the clipboard's image is not offered as PNG");
      return taken;
    }
    std::optional<Conversion> image = fetch(png_, kMaxImageBytes, hint);
    if (!image) return core::err(busy_text());
    taken.image = image->too_large ? core::Result<ReadReply>(core::err(std::string(kImageTooLargeText)))
                  : image->ok      ? reply_of(*image, history())
                                   : core::Result<ReadReply>(core::err("the clipboard holds no image"));
    return taken;
  }

  // What we hold ourselves needs no request.
  core::Result<Taken> take_own(Sel sel, Want want) {
    const Content& c = *held_[sel].content;
    Taken taken;
    taken.offers = platform::ClipboardOffers{!c.image, c.image};
    if (want == Want::Offers) return taken;
    ReadReply reply;
    reply.found = true;
    reply.history = c.secret ? platform::ClipboardHistory::Excluded : platform::ClipboardHistory::Allowed;
    if (!c.image && want != Want::Image) {
      reply.bytes = c.text;
      reply.type = "UTF8_STRING";
      taken.text = reply;
    } else if (c.image && want != Want::Text) {
      reply.bytes = *c.encoded.at("png");
      reply.type = "image/png";
      taken.image = reply;
    }
    return taken;
  }

  std::vector<Atom> atoms_of(const Conversion& c) const {
    std::vector<Atom> out;
    if (!c.ok || c.format != 32) return out;
    for (std::size_t at = 0; at + 4 <= c.bytes.size(); at += 4) {
      std::uint32_t v = 0;
      std::memcpy(&v, c.bytes.data() + at, sizeof v);
      out.push_back(static_cast<Atom>(v));
    }
    return out;
  }

  std::vector<std::string> atom_names(const std::vector<Atom>& atoms) {
    std::vector<std::string> out(atoms.size());
    if (atoms.empty()) return out;
    std::vector<char*> names(atoms.size(), nullptr);
    // One request for all of them; an atom the server does not know leaves its name empty.
    if (XGetAtomNames(d_, const_cast<Atom*>(atoms.data()), static_cast<int>(atoms.size()), names.data()) == 0) {
      (void)x_->take_error();
    }
    for (std::size_t i = 0; i < atoms.size(); ++i) {
      const XReply<char> name(names[i]);
      if (name != nullptr) out[i] = name.get();
    }
    return out;
  }

  // The text target GTK's own text request would pick.
  Atom text_target(const std::vector<Atom>& offered, const std::vector<std::string>& names) const {
    for (Atom wanted : {utf8_, plain_utf8_, XA_STRING, compound_, text_}) {
      if (std::find(offered.begin(), offered.end(), wanted) != offered.end()) return wanted;
    }
    for (std::size_t i = 0; i < offered.size(); ++i) {
      if (istarts_with(names[i], "text/plain")) return offered[i];
    }
    return utf8_;
  }

  ReadReply reply_of(Conversion& c, platform::ClipboardHistory history) {
    ReadReply reply;
    reply.found = true;
    reply.history = history;
    reply.bytes = std::move(c.bytes);
    if (c.type == compound_ || (c.type != XA_STRING && c.target == text_)) {
      // Compound text needs the display's conversion.
      reply.type = "UTF8_STRING";
      XTextProperty property{reinterpret_cast<unsigned char*>(reply.bytes.data()), c.type, c.format,
                             reply.bytes.size() / static_cast<std::size_t>(std::max(1, c.format / 8))};
      char** list = nullptr;
      int count = 0;
      std::string text;
      if (Xutf8TextPropertyToTextList(d_, &property, &list, &count) >= 0 && list != nullptr) {
        const core::CHandle<char*, XFreeStringList> owned(list);
        for (int i = 0; i < count; ++i) text += list[i];
      }
      reply.bytes = std::move(text);
      return reply;
    }
    reply.type = c.type == XA_STRING ? "STRING" : "UTF8_STRING";
    return reply;
  }

  // Shared with callers.
  std::shared_ptr<XConnection> x_;
  int wake_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex jobs_mu_;
  std::deque<std::function<void()>> jobs_;
  bool ended_ = false;
  bool tells_processes_ = false;  // the clipboard thread's own, set before any job runs
  // Guarded by fetch_mu_: what wait_for_fetch looks at.
  std::mutex fetch_mu_;
  std::condition_variable fetch_cv_;
  unsigned long resource_mask_ = 0;
  // The put order: each put takes the next number.
  std::uint64_t puts_ = 0;
  std::uint64_t generation_[2] = {0, 0};
  bool held_flag_[2] = {false, false};
  std::vector<Fetch> fetches_;
  // The put a manager took over, and that manager's client.
  struct Relay {
    std::uint64_t generation = 0;
    XID owner = 0;
  };
  Relay relay_[2];

  // The selection thread's alone.
  Display* d_ = nullptr;
  SelectionRequests requests_;
  Window window_ = None;
  std::size_t incr_chunk_ = 0;
  Held held_[2];
  std::list<Outgoing> outgoing_;
  std::vector<Conversion*> conversions_;
  std::optional<Time> got_time_;
  int next_slot_ = 0;
  Atom selection_[2] = {None, None};
  Atom targets_ = None, timestamp_ = None, multiple_ = None, atom_pair_ = None, incr_ = None, utf8_ = None,
       text_ = None, compound_ = None, plain_utf8_ = None, plain_ = None, hint_ = None, manager_ = None,
       save_targets_ = None, time_property_ = None, save_property_ = None, png_ = None;
  Atom slots_[kReadSlots] = {};
  std::vector<std::pair<Atom, std::string>> image_targets_;
};

}  // namespace

std::shared_ptr<Clipboard> make_clipboard() {
  std::shared_ptr<XConnection> connection = XConnection::open();
  if (!connection) return platform::make_null_clipboard();
  return std::make_shared<X11Clipboard>(std::move(connection));
}

}  // namespace quillorin::platform::x11
