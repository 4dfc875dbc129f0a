// X11 properties and the window tree, as other clients set them: a property reply decodes to its
// items only when it is a 32-bit property of the asked type, keeping each item (or its low 32 bits,
// as asked); the client search answers a window with WM_STATE, the nearest one at or above the
// window when there is one, else none or one at most three levels below the top-level window.
// The first bytes shape the reply, the rest a tree of up to 64 windows (window 1 is the root).

#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "platform/x11/x_property.h"

namespace {

namespace x11 = quillorin::platform::x11;

// Window i (1-based) has parent parents[i] < i (0: its parent cannot be read); root is 1.
struct FuzzTree {
  std::vector<Window> parents;
  std::vector<bool> wm_state;
  bool has_wm_state(Window w) const { return w < parents.size() && wm_state[w]; }
  Window parent(Window w) const { return w < parents.size() ? parents[w] : 0; }
  std::vector<Window> children(Window w) const {
    std::vector<Window> out;
    for (Window c = 1; c < parents.size(); ++c) {
      if (parents[c] == w && c != w) out.push_back(c);
    }
    return out;
  }
};

void check_reply(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return;
  constexpr Atom kAsked = 6;  // XA_CARDINAL
  x11::PropertyReply reply;
  reply.status = data[0] % 4 == 0 ? Success : BadWindow;
  reply.actual_type = data[1] % 3 == 0 ? kAsked : data[1] % 3 == 1 ? None : 33;
  const int formats[] = {32, 16, 8, 0};
  reply.actual_format = formats[data[2] % 4];
  std::vector<unsigned long> items((size - 3) / sizeof(unsigned long));
  if (!items.empty()) std::memcpy(items.data(), data + 3, items.size() * sizeof(unsigned long));
  reply.count = items.size();
  reply.data = (data[1] & 0x80) != 0 ? nullptr : reinterpret_cast<const unsigned char*>(items.data());
  const bool low = (data[2] & 0x80) != 0;
  const auto decoded = x11::decode_longs(reply, kAsked, low);
  const bool usable =
      reply.status == Success && reply.actual_type == kAsked && reply.actual_format == 32 && reply.data != nullptr;
  QFUZZ_CHECK(decoded.has_value() == usable);
  if (!decoded) return;
  QFUZZ_CHECK(decoded->size() == items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    QFUZZ_CHECK((*decoded)[i] == (low ? items[i] & 0xFFFFFFFFul : items[i]));
  }
}

void check_client(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return;
  const std::size_t n = std::min<std::size_t>(size - 1, 64);
  FuzzTree tree;
  tree.parents.assign(n + 1, 0);
  tree.wm_state.assign(n + 1, false);
  for (std::size_t i = 1; i <= n; ++i) {
    const std::uint8_t b = data[i];
    tree.wm_state[i] = (b & 0x80) != 0;
    if (i > 1 && (b & 0x40) == 0) tree.parents[i] = 1 + (b & 0x3F) % (i - 1);
  }
  const Window root = 1;
  const Window w = data[0] % (n + 2);  // 0, the root, any window or one that does not exist
  const Window found = x11::find_client(tree, w, root);
  QFUZZ_CHECK(found == 0 || tree.has_wm_state(found));

  Window top = w;
  for (Window cur = w; cur != 0 && cur != root; cur = tree.parent(cur)) {
    if (tree.has_wm_state(cur)) {
      QFUZZ_CHECK(found == cur);  // the nearest at or above
      return;
    }
    top = cur;
  }
  if (top == root || found == 0) {
    QFUZZ_CHECK(top != root || found == 0);
    return;
  }
  // Found below: `top` is its ancestor, at most three levels up.
  Window up = found;
  int levels = 0;
  while (up != top && up != 0 && levels <= x11::kClientSearchDepth) {
    up = tree.parent(up);
    ++levels;
  }
  QFUZZ_CHECK(up == top && levels <= x11::kClientSearchDepth);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte splits the input between the reply and the tree.
  const std::size_t split = std::min<std::size_t>(data[0], size - 1);
  check_reply(data + 1, split);
  check_client(data + 1 + split, size - 1 - split);
  return 0;
}
