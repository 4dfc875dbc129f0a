#pragma once
// The selection requests of every client, as the RECORD extension shows them: who takes a
// selection (SetSelectionOwner) and who asks an owner for it (ConvertSelection). A clipboard
// manager that takes the clipboard over after each change serves our text from then on, and the
// target's paste is a request to it, which only this shows. Part of the clipboard
// (clipboard_x11.cpp), which alone uses it in src/.
//
// Threads: the selection thread's alone: `open`, `process` and `close` run there, and so does
// the callback, from `process`. The records arrive on a connection of their own; the context is
// made and ended on the selection thread's connection.

#include <functional>

#include <X11/Xlib.h>
#include <X11/extensions/record.h>

#include "platform/x11/x_handle.h"

namespace quillorin::platform::x11::selection {

class SelectionRequests {
 public:
  struct Request {
    bool take = false;     // SetSelectionOwner; else ConvertSelection
    XID client = 0;        // the id base of the client that sent it
    Window window = None;  // the new owner, or the requestor
    Atom selection = None;
    Atom target = None;
  };

  /// Starts recording on `ctrl`'s server; nothing is recorded where the server has no RECORD
  /// or the context cannot be made.
  void open(Display* ctrl, std::function<void(const Request&)> on_request);
  void close(Display* ctrl);

  /// The descriptor to wait on (-1: none).
  int fd() const { return data_ != nullptr ? ConnectionNumber(data_.get()) : -1; }
  /// Hands what arrived to the callback.
  void process();

 private:
  static void on_data(XPointer closure, XRecordInterceptData* d);

  DisplayHandle data_;
  XRecordContext ctx_ = 0;
  std::function<void(const Request&)> on_request_;
};

}  // namespace quillorin::platform::x11::selection
