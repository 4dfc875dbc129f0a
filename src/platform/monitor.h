#pragma once
// The monitors of the display, in physical pixels: the one model that the framework's windows
// (framework::Monitor) and the desktop functions (platform::Desktop) both read. On the real
// display platform/gdk fills it; the doubles build it by hand.

#include <cstdint>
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

}  // namespace quillorin::platform
