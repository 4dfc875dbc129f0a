#include "platform/x11/x_client.h"

// The setup's resource-id mask is kept only in Xlib's private display record; this file alone
// includes that header, whose macros would clash with the standard library elsewhere.
#include <X11/Xlibint.h>

namespace quillorin::platform::x11 {

unsigned long client_resource_mask(Display* d) { return reinterpret_cast<_XDisplay*>(d)->resource_mask; }

}  // namespace quillorin::platform::x11
