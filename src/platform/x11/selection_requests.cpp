/*
 * Records two kinds of request from all clients and turns each into a `Request` for the callback.
 * `open` creates the context on the control connection and enables it on a second one, which then
 * carries the records; `process` reads that one and so triggers `on_data`. `close` ends the
 * context from the control connection before the data connection goes.
 */
#include "platform/x11/selection_requests.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "core/c_callback.h"
#include "core/c_handle.h"

// X headers last: they define None, True and False as macros.
#include <X11/Xproto.h>

namespace quillorin::platform::x11::selection {
namespace {

// From a client of the other byte order, the bytes 00 00 01 02 load as 0x02010000 on a
// little-endian host and become 0x00000102.
std::uint32_t word(const unsigned char* p, bool swapped) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return swapped ? __builtin_bswap32(v) : v;
}

}  // namespace

void SelectionRequests::open(Display* ctrl, std::function<void(const Request&)> on_request) {
  int major = 0, minor = 0;
  if (XRecordQueryVersion(ctrl, &major, &minor) == 0) return;
  on_request_ = std::move(on_request);
  data_.reset(XOpenDisplay(DisplayString(ctrl)));
  if (data_ == nullptr) return;
  XRecordRange* range = XRecordAllocRange();
  if (range == nullptr) return;
  // The range also covers GetSelectionOwner, whose code lies between the two; `on_data` drops it.
  range->core_requests.first = X_SetSelectionOwner;
  range->core_requests.last = X_ConvertSelection;
  XRecordClientSpec all = XRecordAllClients;
  ctx_ = XRecordCreateContext(ctrl, 0, &all, 1, &range, 1);
  XFree(range);
  // The context has to exist on the server before the other connection names it, and requests on
  // two connections have no order between them.
  XSync(ctrl, False);
  if (ctx_ == 0 || XRecordEnableContextAsync(data_.get(), ctx_, &SelectionRequests::on_data,
                                             reinterpret_cast<XPointer>(this)) == 0) {
    close(ctrl);
  }
}

void SelectionRequests::close(Display* ctrl) {
  if (ctx_ != 0) {
    XRecordDisableContext(ctrl, ctx_);
    XRecordFreeContext(ctrl, ctx_);
    XSync(ctrl, False);
    ctx_ = 0;
  }
  data_.reset();
}

void SelectionRequests::process() {
  if (data_ != nullptr) XRecordProcessReplies(data_.get());
}

void SelectionRequests::on_data(XPointer closure, XRecordInterceptData* d) {
  const core::CHandle<XRecordInterceptData, XRecordFreeData> owned(d);
  core::guard_c_callback("the selection-request recorder", [&] {
    auto* self = reinterpret_cast<SelectionRequests*>(closure);
    // Both requests hold four words after their header (data_len counts words).
    if (d->category != XRecordFromClient || d->data == nullptr || d->data_len < 4) return;
    // The window is at byte 4, the selection at 8 and the target at 12, so the 16 bytes checked
    // above cover each read.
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

}  // namespace quillorin::platform::x11::selection
