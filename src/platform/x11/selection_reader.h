#pragma once
// The selection reader: what another program offers on CLIPBOARD or PRIMARY, read into
// properties of our window: the list of formats first, then the content and its history mark at
// once, each within its byte bound, INCR included; a piece of a read that gave up is still taken
// so that its owner comes to its end. Also the one request whose answer alone counts (the
// clipboard manager's SAVE_TARGETS). Part of the clipboard (clipboard_x11.cpp), which alone uses
// it in src/.
//
// Threads: the selection thread's alone: made there once the window exists, called from its
// event loop and its jobs. A read waits in the thread's loop, which serves our own selections
// meanwhile.

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/clipboard.h"
#include "platform/x11/clipboard_read.h"
#include "platform/x11/selection_window.h"
#include "platform/x11/x_connection.h"

#include <X11/Xlib.h>

namespace quillorin::platform::x11::selection {

enum class Want { Offers, Text, Image, Content };

/// What a read found on a selection.
struct Taken {
  platform::ClipboardOffers offers;
  /// Present when the kind was asked for and is offered.
  std::optional<core::Result<ReadReply>> text;
  std::optional<core::Result<ReadReply>> image;
};

class SelectionReader {
 public:
  /// Properties of our window that receive conversions, used in turn.
  static constexpr int kReadSlots = 8;

  /// On the selection thread, after the window exists; `x` is the connection the window is on.
  SelectionReader(const SelectionWindow& window, XConnection& x);
  ~SelectionReader();
  SelectionReader(const SelectionReader&) = delete;
  SelectionReader& operator=(const SelectionReader&) = delete;

  /// Another program's `sel`, as far as `want` asks, answered by `until`: the formats it
  /// offers, and for a text or an image its bytes and history mark (a failed read of either
  /// kind is its own error, the rest stands); "busy" when its owner did not answer in time. A
  /// selection with no owner offers nothing.
  core::Result<Taken> take(Sel sel, Want want, Clock::time_point until);
  /// Asks the owner of `selection` to convert it to `target` into `property` (filled by the
  /// caller, left as it is) and waits until `until` for the answer, which alone counts.
  void ask(Atom selection, Atom target, Atom property, Clock::time_point until);

  /// Events of the window: an owner's answer, and a piece of a transfer.
  void on_notify(const XSelectionEvent& e);
  void on_property(const XPropertyEvent& e);

 private:
  struct Conversion;

  void start(Conversion& c);
  void forget(Conversion& c);
  Conversion* waiting_for(Atom selection, Atom target);
  void read_piece(Atom property);
  bool property_size(Atom property, Atom& type, int& format, std::size_t& size);
  bool take_property(Atom property, Conversion& c);
  Atom next_slot();
  Conversion conversion(Sel sel, Atom target, std::size_t limit);
  bool convert_all(std::initializer_list<Conversion*> batch, Clock::time_point until);
  std::vector<Atom> atoms_of(const Conversion& c) const;
  std::vector<std::string> atom_names(const std::vector<Atom>& atoms);
  Atom text_target(const std::vector<Atom>& offered, const std::vector<std::string>& names) const;
  ReadReply reply_of(Conversion& c, platform::ClipboardHistory history);

  const SelectionWindow& w_;
  Display* const d_;
  const Atoms& a_;
  XConnection& x_;
  std::vector<Conversion*> conversions_;
  int next_slot_ = 0;
  Atom slots_[kReadSlots] = {};
};

}  // namespace quillorin::platform::x11::selection
