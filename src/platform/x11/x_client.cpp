#include "platform/x11/x_client.h"

// The setup's resource-id mask is kept only in Xlib's private display record; this file alone
// includes that header, whose macros would clash with the standard library elsewhere.
#include <X11/Xlibint.h>
#include <X11/extensions/XRes.h>

namespace quillorin::platform::x11 {

unsigned long client_resource_mask(Display* d) { return reinterpret_cast<_XDisplay*>(d)->resource_mask; }

bool can_tell_processes(Display* d) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  return XResQueryExtension(d, &event_base, &error_base) && XResQueryVersion(d, &major, &minor) != 0 &&
         (major > 1 || (major == 1 && minor >= 2));
}

std::optional<pid_t> client_process(Display* d, XID resource) {
  if (resource == 0) return std::nullopt;
  XResClientIdSpec query{resource, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* ids = nullptr;
  std::optional<pid_t> out;
  if (XResQueryClientIds(d, 1, &query, &count, &ids) == Success) {
    for (long i = 0; i < count && !out; ++i) {
      const pid_t pid = XResGetClientPid(&ids[i]);
      if (pid > 0) out = pid;
    }
  }
  if (ids != nullptr) XResClientIdsDestroy(count, ids);
  return out;
}

std::vector<XID> clients_of_process(Display* d, pid_t pid, std::size_t limit) {
  // No client named: every client's process.
  XResClientIdSpec query{0, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* ids = nullptr;
  std::vector<XID> out;
  if (XResQueryClientIds(d, 1, &query, &count, &ids) == Success) {
    for (long i = 0; i < count && out.size() < limit; ++i) {
      if (pid > 0 && XResGetClientPid(&ids[i]) == pid) out.push_back(ids[i].spec.client);
    }
  }
  if (ids != nullptr) XResClientIdsDestroy(count, ids);
  return out;
}

}  // namespace quillorin::platform::x11
