#pragma once
// The monitors of the display, in physical pixels: the one model that the framework's windows
// (framework::Monitor) and the desktop functions (platform::Desktop) both read. On the real
// display platform/gdk fills it; the doubles build it by hand.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillorin::platform {

/// A rectangle in physical virtual-screen pixels; right and bottom are exclusive.
struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  bool operator==(const Rect&) const = default;
};

/// A position in physical pixels.
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

/// A size in physical pixels.
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

/// A monitor: its whole rectangle and its work area in physical pixels, and its scale factor.
struct Monitor {
  /// The model name; the display may give none.
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  PhysicalPosition work_position;
  PhysicalSize work_size;
  double scale_factor = 1.0;
  /// Whether the display names it its primary monitor.
  bool primary = false;

  /// The whole monitor and its work area as rectangles (edges beyond 32 bits are held at the
  /// range's ends).
  Rect bounds() const;
  Rect work_area() const;
};

/// A rectangle of `width` × `height` at `x`, `y` in units of `scale` physical pixels (GDK's
/// application pixels at an integer scale) in physical pixels: every edge multiplied by the
/// scale (a scale below 1 counts as 1), held inside the 32-bit range.
Rect scale_rect(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height, std::int32_t scale);

/// A monitor whose whole rectangle and work area are `bounds` and `work`.
Monitor monitor_of_rects(std::string name, const Rect& bounds, const Rect& work, double scale_factor, bool primary);

/// MonitorFromPoint with MONITOR_DEFAULTTONEAREST over `monitors` (whole rectangles): the index
/// + 1 of the first monitor holding the point, else of the nearest one; 0 only when there is
/// none.
std::uint64_t nearest_monitor(const std::vector<Rect>& monitors, std::int32_t x, std::int32_t y);

/// The space a panel keeps for itself along the screen's edges (EWMH _NET_WM_STRUT_PARTIAL): the
/// width of the strip taken at each edge of the whole screen, and the span of the edge it covers
/// (inclusive, across the edge: rows for left and right, columns for top and bottom).
struct Strut {
  std::int64_t left = 0, right = 0, top = 0, bottom = 0;
  std::int64_t left_start_y = 0, left_end_y = 0, right_start_y = 0, right_end_y = 0;
  std::int64_t top_start_x = 0, top_end_x = 0, bottom_start_x = 0, bottom_end_x = 0;
};

/// A strut from the 12 values of _NET_WM_STRUT_PARTIAL, or from the 4 of _NET_WM_STRUT (the whole
/// edge) on a screen of `screen_width` × `screen_height`; nullopt for any other count.
std::optional<Strut> strut_of(const std::vector<unsigned long>& values, std::int32_t screen_width,
                              std::int32_t screen_height);

/// The free area of `monitor` on a screen of `screen_width` × `screen_height` (origin 0, 0): the
/// monitor less each strip of `struts` that reaches into it. A screen holds one work area for all
/// its monitors; this is each monitor's own, so a panel on one monitor leaves the others whole.
Rect work_area_without_struts(const Rect& monitor, std::int32_t screen_width, std::int32_t screen_height,
                              const std::vector<Strut>& struts);

}  // namespace quillorin::platform
