#pragma once
// Which client of the X server created a resource: the server gives each client a range of
// resource ids, the same high bits for all of them; and the process of that client, where the
// server can tell (X-Resource 1.2, local clients).

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <vector>

#include <X11/Xlib.h>

namespace quillorin::platform::x11 {

/// The bits of a resource id that number the resource within its client (the rest name the
/// client), as the server told this connection at its setup.
unsigned long client_resource_mask(Display* d);

/// Whether `a` and `b` were created by the same client, given the mask above.
inline bool same_client(unsigned long mask, XID a, XID b) {
  return mask != 0 && a != 0 && b != 0 && (a & ~mask) == (b & ~mask);
}

/// Whether the server can name a client's process (X-Resource 1.2). Two round trips: ask once.
bool can_tell_processes(Display* d);

/// The process of the client that created `resource`; nullopt where the server cannot tell (a
/// client over the network, one that is gone). Only where `can_tell_processes`. One round trip.
std::optional<pid_t> client_process(Display* d, XID resource);

/// The clients of process `pid` (each by its resource-id base), at most `limit` of them; empty
/// where the server cannot tell. Only where `can_tell_processes`. One round trip.
std::vector<XID> clients_of_process(Display* d, pid_t pid, std::size_t limit);

}  // namespace quillorin::platform::x11
