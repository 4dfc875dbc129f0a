#include "platform/x11/clipboard_x11.h"

// The thread that serves the clipboard: its connection and window, the event loop, and the
// hand-off of callers' calls to it. What it serves and what it reads are the selection owner's
// and the selection reader's (selection_owner.h, selection_reader.h), both its own.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/thread_name.h"
#include "platform/x11/clipboard_read.h"
#include "platform/x11/selection_owner.h"
#include "platform/x11/selection_reader.h"
#include "platform/x11/selection_requests.h"
#include "platform/x11/selection_window.h"
#include "platform/x11/x_connection.h"

// X headers last: they define None, True and False as macros.
#include <X11/Xlib.h>

namespace quillorin::platform::x11 {
namespace {

using namespace std::chrono_literals;
using selection::Clock;
using selection::Content;
using selection::kClipboard;
using selection::kPrimary;
using selection::Sel;
using selection::Taken;
using selection::Want;

// An owner's whole answer to a read; one that does not answer must not hold the insertion.
constexpr auto kReadWait = 2s;
// A put waits only for the server; queued behind a read, it gives up after this.
constexpr auto kPutWait = 1s;
// The clipboard manager's answer when the process ends.
constexpr auto kManagerWait = 5s;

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

// What we hold ourselves needs no request.
Taken taken_of_own(const Content& c, Want want) {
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

// Threads: the public calls come from any thread and hand their work to the selection thread as
// a job, waiting for it within their bound; the connection, the window, the owner and the reader
// are the selection thread's alone; the fetch log is shared under its own mutex.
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
      owner_->give_up(kPrimary);
      return core::Result<bool>(true);
    });
  }

  void keep_after_exit() override {
    (void)call<bool>(kManagerWait, [this] {
      // The manager copies what we offer (served meanwhile) and then owns the clipboard itself.
      if (owner_->offer_to_manager()) {
        const selection::Atoms& a = window_.atoms;
        reader_->ask(a.manager, a.save_targets, a.save_property, Clock::now() + kManagerWait);
      }
      return core::Result<bool>(true);
    });
  }

  bool wait_for_fetch(platform::WindowHandle window, std::chrono::milliseconds limit) override {
    const auto until = Clock::now() + limit;
    // The window's program, which may ask through a connection other than its window's (a
    // clipboard of its own, as LibreOffice's).
    auto process = call<std::optional<pid_t>>(kPutWait, [this, window] {
      return core::Result<std::optional<pid_t>>(owner_->process_of(static_cast<XID>(window)));
    });
    pid_t target = 0;
    if (process && process->has_value()) target = **process;
    return fetches_.wait(static_cast<XID>(window), target, until);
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
        if (stop_.load() || owner_ == nullptr) {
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
    return call<Taken>(kReadWait, [this, sel, want]() -> core::Result<Taken> {
      if (const Content* own = owner_->held(sel)) return taken_of_own(*own, want);
      return reader_->take(sel, want, Clock::now() + kReadWait);
    });
  }

  core::Result<void> put(Sel sel, std::shared_ptr<Content> content) {
    auto r = call<bool>(
        kPutWait, [this, sel, content = std::move(content)]() mutable { return owner_->own(sel, std::move(content)); });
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
    window_.display = d;
    window_.window =
        XCreateWindow(d, root, -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent, CWEventMask, &attributes);
    window_.atoms = selection::Atoms::intern(d);
    window_.pump = [this](const std::function<bool()>& done, Clock::time_point until) {
      return pump_until(done, until);
    };
    reader_ = std::make_unique<selection::SelectionReader>(window_, *x_);
    owner_ = std::make_unique<selection::SelectionOwner>(window_, fetches_);
    XSync(d, False);
    requests_.open(d, [this](const selection::SelectionRequests::Request& r) { owner_->on_recorded(r); });
    const int xfd = ConnectionNumber(d);
    while (!stop_.load()) {
      if (run_one_job()) continue;
      if (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        handle(ev);
        continue;
      }
      owner_->expire();
      requests_.process();
      pollfd fds[3] = {{xfd, POLLIN, 0}, {wake_fd_, POLLIN, 0}, {requests_.fd(), POLLIN, 0}};
      if (poll(fds, 3, poll_timeout(std::nullopt)) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) {
        std::uint64_t n = 0;
        (void)!read_fd(n);
      }
    }
    requests_.close(d);
    XDestroyWindow(d, window_.window);
    XSync(d, False);
    fetches_.dropped_all();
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
    if (const auto stall = owner_->next_deadline(); stall && (!next || *stall < *next)) next = stall;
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
      owner_->expire();
      pollfd fd{xfd, POLLIN, 0};
      if (poll(&fd, 1, poll_timeout(until)) < 0 && errno != EINTR) return done();
    }
  }

  void handle(XEvent& ev) {
    switch (ev.type) {
      case SelectionRequest: owner_->on_request(ev.xselectionrequest); break;
      case SelectionClear: owner_->on_clear(ev.xselectionclear); break;
      case SelectionNotify: reader_->on_notify(ev.xselection); break;
      case PropertyNotify:
        owner_->on_property(ev.xproperty);
        reader_->on_property(ev.xproperty);
        break;
      default: break;
    }
  }

  // Shared with callers.
  std::shared_ptr<XConnection> x_;
  int wake_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex jobs_mu_;
  std::deque<std::function<void()>> jobs_;
  bool ended_ = false;
  selection::FetchLog fetches_;

  // The selection thread's alone.
  Display* d_ = nullptr;
  selection::SelectionWindow window_;
  selection::SelectionRequests requests_;
  std::unique_ptr<selection::SelectionReader> reader_;
  std::unique_ptr<selection::SelectionOwner> owner_;
};

}  // namespace

std::shared_ptr<Clipboard> make_clipboard() {
  std::shared_ptr<XConnection> connection = XConnection::open();
  if (!connection) return platform::make_null_clipboard();
  return std::make_shared<X11Clipboard>(std::move(connection));
}

}  // namespace quillorin::platform::x11
