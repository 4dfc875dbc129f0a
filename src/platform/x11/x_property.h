#pragma once
// The pure part of reading what other X clients set: a window property's reply as Xlib hands it
// over, and the walk that finds a window's client in the window tree. Both read outside data (the
// window manager's and every application's) and make no Xlib call, so they are tested and fuzzed
// without a server.

#include <optional>
#include <vector>

#include <X11/Xlib.h>

namespace quillorin::platform::x11 {

/// What XGetWindowProperty answered.
struct PropertyReply {
  int status = 0;
  Atom actual_type = 0;
  int actual_format = 0;
  /// Items in `data`; for format 32 each is a long (Xlib widens the 32 bits on the wire).
  unsigned long count = 0;
  const unsigned char* data = nullptr;
};

/// The items of a 32-bit-format property of `type`; nullopt when the call failed or the property
/// is absent, of another type or of another format. `low_32_bits` keeps only the 32 bits the wire
/// carried of each item.
inline std::optional<std::vector<unsigned long>> decode_longs(const PropertyReply& reply, Atom type, bool low_32_bits) {
  if (reply.status != Success || reply.actual_type != type || reply.actual_format != 32 || reply.data == nullptr) {
    return std::nullopt;
  }
  const auto* items = reinterpret_cast<const unsigned long*>(reply.data);
  std::vector<unsigned long> out(items, items + reply.count);
  if (low_32_bits) {
    for (unsigned long& v : out) v &= 0xFFFFFFFFul;
  }
  return out;
}

/// How far below a child of the root a window manager's frames may hide the client.
inline constexpr int kClientSearchDepth = 3;

/// The first window with WM_STATE depth-first from `at`, at most `depth` levels down; 0 when none.
template <class Tree>
Window find_client_below(Tree& tree, Window at, int depth) {
  if (tree.has_wm_state(at)) return at;
  if (depth == 0) return 0;
  for (Window child : tree.children(at)) {
    if (Window c = find_client_below(tree, child, depth - 1)) return c;
  }
  return 0;
}

/// The client window (the one with WM_STATE) that holds `w`: `w` or its nearest ancestor below
/// `root` with WM_STATE; else the first one found depth-first at most kClientSearchDepth levels
/// below the root's child that holds `w` (a frame around the client); 0 when there is none.
/// `tree` answers has_wm_state(Window), parent(Window) (0 when it cannot be read) and
/// children(Window) (a list in stacking order).
template <class Tree>
Window find_client(Tree& tree, Window w, Window root) {
  Window top = w;
  for (Window cur = w; cur != 0 && cur != root;) {
    if (tree.has_wm_state(cur)) return cur;
    top = cur;
    cur = tree.parent(cur);
  }
  // `top` is a child of the root: a frame around the client, or a window of no client.
  if (top == root) return 0;
  return find_client_below(tree, top, kClientSearchDepth);
}

}  // namespace quillorin::platform::x11
