/*
 * Converts monitor geometry between position with size and edge rectangles, finds the monitor
 * nearest to a point, and subtracts reserved screen strips from a monitor's area. Right and bottom
 * edges are exclusive throughout. Edges are computed in 64 bits and clamped to 32 at the end. For
 * the work area, strut_of turns raw property values into a Strut, and work_area_without_struts
 * applies a list of them to one monitor.
 */
#include "platform/monitor.h"

#include <algorithm>
#include <limits>

namespace quillorin::platform {
namespace {

std::int32_t sat(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Reversed or equal edges give 0. Widening before the subtraction lets even the full 32-bit span,
// 4294967295, come out right.
std::uint32_t extent(std::int32_t from, std::int32_t to) {
  return to > from ? static_cast<std::uint32_t>(std::int64_t{to} - from) : 0u;
}

Rect rect_of(PhysicalPosition p, PhysicalSize s) {
  return Rect{p.x, p.y, sat(std::int64_t{p.x} + s.width), sat(std::int64_t{p.y} + s.height)};
}

// The last coordinate inside is hi_exclusive - 1: for 0 to 1920, 1919 gives 0 and 1920 gives 1.
std::int64_t axis_distance(std::int64_t v, std::int64_t lo, std::int64_t hi_exclusive) {
  if (v < lo) return lo - v;
  if (v >= hi_exclusive) return v - (hi_exclusive - 1);
  return 0;
}

}  // namespace

Rect Monitor::bounds() const { return rect_of(position, size); }
Rect Monitor::work_area() const { return rect_of(work_position, work_size); }

Rect scale_rect(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height, std::int32_t scale) {
  // A scale below 1 counts as 1, so the rectangle never collapses or flips because of it.
  const std::int64_t s = std::max<std::int64_t>(1, scale);
  return Rect{sat(x * s), sat(y * s), sat((std::int64_t{x} + width) * s), sat((std::int64_t{y} + height) * s)};
}

Monitor monitor_of_rects(std::string name, const Rect& bounds, const Rect& work, double scale_factor, bool primary) {
  Monitor m;
  m.name = std::move(name);
  m.position = {bounds.left, bounds.top};
  m.size = {extent(bounds.left, bounds.right), extent(bounds.top, bounds.bottom)};
  m.work_position = {work.left, work.top};
  m.work_size = {extent(work.left, work.right), extent(work.top, work.bottom)};
  m.scale_factor = scale_factor;
  m.primary = primary;
  return m;
}

// Returns a 1-based index, leaving 0 for an empty list. Squared distances suffice for comparing,
// and the strict test keeps the earlier monitor on a tie. With monitors spanning 0 to 1920 and
// 1920 to 3840, x = 1920 gives 2.
std::uint64_t nearest_monitor(const std::vector<Rect>& monitors, std::int32_t x, std::int32_t y) {
  std::uint64_t best = 0;
  std::int64_t best_distance = std::numeric_limits<std::int64_t>::max();
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const Rect& r = monitors[i];
    const std::int64_t dx = axis_distance(x, r.left, r.right);
    const std::int64_t dy = axis_distance(y, r.top, r.bottom);
    const std::int64_t d = dx * dx + dy * dy;
    if (d < best_distance) {
      best_distance = d;
      best = static_cast<std::uint64_t>(i) + 1;
    }
  }
  return best;
}

std::optional<Strut> strut_of(const std::vector<unsigned long>& values, std::int32_t screen_width,
                              std::int32_t screen_height) {
  // The values are CARDINALs: 32 bits on the wire.
  const auto v = [&](std::size_t i) { return static_cast<std::int64_t>(values[i] & 0xFFFFFFFFul); };
  Strut s;
  if (values.size() == 12) {
    s = Strut{v(0), v(1), v(2), v(3), v(4), v(5), v(6), v(7), v(8), v(9), v(10), v(11)};
  } else if (values.size() == 4) {
    // The four-value form has no ranges, so each strip runs along its whole screen edge. Ends are
    // inclusive: a width of 1920 gives 0 to 1919.
    const std::int64_t w = std::max(0, screen_width - 1);
    const std::int64_t h = std::max(0, screen_height - 1);
    s = Strut{v(0), v(1), v(2), v(3), 0, h, 0, h, 0, w, 0, w};
  } else {
    return std::nullopt;
  }
  return s;
}

Rect work_area_without_struts(const Rect& monitor, std::int32_t screen_width, std::int32_t screen_height,
                              const std::vector<Strut>& struts) {
  std::int64_t left = monitor.left, top = monitor.top, right = monitor.right, bottom = monitor.bottom;
  // Whether [from, to] (inclusive) meets the monitor's span [lo, hi).
  const auto meets = [](std::int64_t from, std::int64_t to, std::int64_t lo, std::int64_t hi) {
    // A reversed range meets nothing.
    return from <= to && from < hi && to >= lo;
  };
  // A strip belongs to the monitor its inner edge lies in: one reaching past a whole monitor to
  // the edge of the next (a panel on that one's inner edge) leaves the monitor it crosses alone.
  const auto inside = [](std::int64_t edge, std::int64_t lo, std::int64_t hi) { return edge > lo && edge < hi; };
  for (const Strut& s : struts) {
    if (s.left > 0 && meets(s.left_start_y, s.left_end_y, monitor.top, monitor.bottom) &&
        inside(s.left, monitor.left, monitor.right)) {
      left = std::max(left, s.left);
    }
    if (s.top > 0 && meets(s.top_start_x, s.top_end_x, monitor.left, monitor.right) &&
        inside(s.top, monitor.top, monitor.bottom)) {
      top = std::max(top, s.top);
    }
    // Strips are measured from the edge of the whole screen, not of the monitor: with a width of
    // 3840, a right strip of 50 has its inner edge at 3790, which trims a monitor spanning 1920 to
    // 3840 but not one ending at 1920.
    const std::int64_t right_edge = std::int64_t{screen_width} - s.right;
    if (s.right > 0 && meets(s.right_start_y, s.right_end_y, monitor.top, monitor.bottom) &&
        inside(right_edge, monitor.left, monitor.right)) {
      right = std::min(right, right_edge);
    }
    const std::int64_t bottom_edge = std::int64_t{screen_height} - s.bottom;
    if (s.bottom > 0 && meets(s.bottom_start_x, s.bottom_end_x, monitor.left, monitor.right) &&
        inside(bottom_edge, monitor.top, monitor.bottom)) {
      bottom = std::min(bottom, bottom_edge);
    }
  }
  // Opposing strips that leave no room restore that axis to the monitor's full span; the other
  // axis keeps its trimming.
  if (right <= left) left = monitor.left, right = monitor.right;
  if (bottom <= top) top = monitor.top, bottom = monitor.bottom;
  return Rect{sat(left), sat(top), sat(right), sat(bottom)};
}

}  // namespace quillorin::platform
