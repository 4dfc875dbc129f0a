#pragma once
// The selection owner: what this process puts on CLIPBOARD and PRIMARY, taken at a server time
// and served to every requestor (TARGETS, TIMESTAMP, MULTIPLE, the content in each of its
// formats, the history mark for content kept out of history, INCR past one request at any
// request time), given up or lost to the next owner, and handed to a clipboard manager at exit;
// and the log of who fetched which put, which callers wait on. Part of the clipboard
// (clipboard_x11.cpp), which alone uses it in src/.
//
// Threads: `SelectionOwner` is the selection thread's alone: made there once the window exists,
// called from its event loop and its jobs. `FetchLog` is shared: the owner writes it on the
// selection thread and callers wait on it on theirs, under the log's own mutex.

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "platform/clipboard.h"
#include "platform/x11/selection_requests.h"
#include "platform/x11/selection_window.h"

#include <X11/Xlib.h>

namespace quillorin::platform::x11::selection {

/// What this process offers on a selection.
struct Content {
  bool image = false;
  std::string text;
  platform::ClipboardImage rgba;
  /// The image by format name: PNG from the put, the others made on their first request.
  std::map<std::string, std::shared_ptr<const std::string>> encoded;
  bool secret = false;
};

/// Who fetched which put: what `wait_for_fetch` looks at. Each put takes the next number (its
/// generation); a fetch counts for the latest put of its selection only.
class FetchLog {
 public:
  /// The server's resource-id mask (`client_resource_mask`), which tells clients apart.
  void set_resource_mask(unsigned long mask);
  /// A new put of `sel`, ours from now on: its generation.
  std::uint64_t put(int sel);
  /// `sel` is no longer ours.
  void dropped(int sel);
  /// Neither selection is ours any more (the thread ended).
  void dropped_all();
  std::uint64_t generation(int sel);
  /// `requestor` (of `process`, where the server tells) took the content of put `generation`.
  void fetched(int sel, std::uint64_t generation, Window requestor, std::optional<pid_t> process);
  /// `client` took `sel`: a client that fetched our latest put of it right before (a clipboard
  /// manager that owns every copy) serves that put from now on; anyone else ends that. Nothing
  /// for our own client (`ours`, a window of it).
  void taken_over(int sel, XID client, Window owner, Window ours);
  /// `client` asked for `sel`'s content: the generation of our latest put when a manager serves
  /// it and `client` is neither that manager nor ours; the request is then a fetch of that put.
  std::optional<std::uint64_t> relayed_request(int sel, XID client, Window ours);
  /// Waits until `until` for a fetch of the latest clipboard put, or of the latest primary put
  /// when it followed the clipboard's, by `window`'s client or by process `target` (0: none);
  /// false at once when nothing of ours is held or relayed, since nobody can take it then.
  bool wait(XID window, pid_t target, Clock::time_point until);

 private:
  struct Fetch {
    int sel = 0;
    std::uint64_t generation = 0;
    Window requestor = None;
    std::optional<pid_t> process;
  };
  // The put a manager took over, and that manager's client.
  struct Relay {
    std::uint64_t generation = 0;
    XID owner = 0;
  };
  // Under mu_: whether the latest put of `sel` is served by a manager that took it over.
  bool relayed(int sel) const;

  std::mutex mu_;
  std::condition_variable cv_;
  unsigned long resource_mask_ = 0;
  std::uint64_t puts_ = 0;
  std::uint64_t generation_[2] = {0, 0};
  bool held_[2] = {false, false};
  std::vector<Fetch> fetches_;
  Relay relay_[2];
};

class SelectionOwner {
 public:
  /// On the selection thread, after the window exists; asks the server once whether it names
  /// clients' processes.
  SelectionOwner(const SelectionWindow& window, FetchLog& log);
  ~SelectionOwner();
  SelectionOwner(const SelectionOwner&) = delete;
  SelectionOwner& operator=(const SelectionOwner&) = delete;

  /// Takes `sel` for `content` at a fresh server time; fails (the put's failure text) when no
  /// time comes or the server does not name us the owner.
  core::Result<bool> own(Sel sel, std::shared_ptr<Content> content);
  /// Sets `sel` to no owner when it is ours, and forgets its content.
  void give_up(Sel sel);
  /// What we hold on `sel` while the server names us its owner; null otherwise.
  const Content* held(Sel sel) const;
  /// The clipboard-manager protocol's first half: lists our clipboard's targets in the
  /// SAVE_TARGETS property; true when the manager is to be asked (the content is ours, allowed
  /// in history, and a manager runs).
  bool offer_to_manager();
  /// The process of the client that created `resource`, where the server tells.
  std::optional<pid_t> process_of(XID resource);

  /// Events of the window and of requestors.
  void on_request(const XSelectionRequestEvent& r);
  void on_clear(const XSelectionClearEvent& e);
  /// The server time asked for on our window; a requestor's deletion asking for the next piece.
  void on_property(const XPropertyEvent& e);
  /// A selection request of another client, as recorded.
  void on_recorded(const SelectionRequests::Request& r);

  /// When the earliest transfer in pieces gives up on its requestor; none when none runs.
  std::optional<Clock::time_point> next_deadline() const;
  /// Drops the transfers whose requestor stopped taking pieces.
  void expire();

 private:
  struct Held {
    std::shared_ptr<Content> content;
    Time since = CurrentTime;
  };
  struct Outgoing;
  struct Payload;

  std::optional<Time> server_time();
  void drop(int sel);
  std::vector<Atom> content_targets(const Content& c) const;
  std::optional<Payload> payload(Atom target, Content& c, Time since);
  bool serve_one(Window requestor, Atom target, Atom property, int sel, bool& content_sent);
  bool serve_multiple(Window requestor, Atom property, int sel, bool& content_sent);
  void note_fetch(int sel, Window requestor, std::uint64_t generation);
  void finish_outgoing(std::list<Outgoing>::iterator it);

  const SelectionWindow& w_;
  Display* const d_;
  const Atoms& a_;
  FetchLog& log_;
  bool tells_processes_ = false;
  std::size_t incr_chunk_ = 0;
  std::vector<std::pair<Atom, std::string>> image_targets_;
  Held held_[2];
  std::list<Outgoing> outgoing_;
  std::optional<Time> got_time_;
};

}  // namespace quillorin::platform::x11::selection
