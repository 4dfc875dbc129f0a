#pragma once
// One owner for every object a C library hands out: the pointer and the library's release
// function, called once when the owner goes (GObject references, X11 displays and replies,
// PCRE2 objects, PulseAudio and curl handles).
//
//   core::CHandle<WebKitWebContext, g_object_unref> context{webkit_web_context_new()};
//   core::CHandle<Display, XCloseDisplay> display{XOpenDisplay(nullptr)};
//
// A release function's own result (XCloseDisplay's int) is ignored; null is never released.

#include <memory>

namespace quillorin::core {

/// Calls `Release(p)` for a non-null `p`.
template <auto Release>
struct CRelease {
  template <class T>
  void operator()(T* p) const noexcept {
    if (p != nullptr) (void)Release(p);
  }
};

/// Sole owner of one `T*`: moves, never copies.
template <class T, auto Release>
using CHandle = std::unique_ptr<T, CRelease<Release>>;

}  // namespace quillorin::core
