#include "platform/monitor.h"

#include <algorithm>
#include <limits>

namespace quillorin::platform {
namespace {

std::int32_t sat(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::uint32_t extent(std::int32_t from, std::int32_t to) {
  return to > from ? static_cast<std::uint32_t>(std::int64_t{to} - from) : 0u;
}

Rect rect_of(PhysicalPosition p, PhysicalSize s) {
  return Rect{p.x, p.y, sat(std::int64_t{p.x} + s.width), sat(std::int64_t{p.y} + s.height)};
}

std::int64_t axis_distance(std::int64_t v, std::int64_t lo, std::int64_t hi_exclusive) {
  if (v < lo) return lo - v;
  if (v >= hi_exclusive) return v - (hi_exclusive - 1);
  return 0;
}

}  // namespace

Rect Monitor::bounds() const { return rect_of(position, size); }
Rect Monitor::work_area() const { return rect_of(work_position, work_size); }

Rect scale_rect(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height, std::int32_t scale) {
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

}  // namespace quillorin::platform
