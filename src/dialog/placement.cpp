/*
 * Turns measurements of the bar and its monitor into window sizes and corners. The placing
 * functions work inside a range that is the monitor less its margins; where a window is larger
 * than that range, the left or top limit wins and the window runs over on the far side.
 * place_beside_bar gives the default place, and place_beside_bar_clear starts from it and searches
 * sideways, then across the bar, only when an obstacle is in the way. place_attached_tool instead
 * tries fixed spots around another window. Nothing is kept between calls.
 */
#include "dialog/placement.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace quillorin::dialog {
namespace {

// Sums and differences run in 64 bits and saturate on the way back, so that extreme values
// clamp instead of wrapping; within the 32-bit range the results are those of 32-bit arithmetic.
using I64 = std::int64_t;

std::int32_t sat(I64 v) {
  return static_cast<std::int32_t>(
      std::clamp<I64>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Division truncating toward zero, as the C++ operator does.
I64 half(I64 v) { return v / 2; }

}  // namespace

std::string_view edge_text(Edge edge) {
  switch (edge) {
    case Edge::Above: return "above";
    case Edge::Below: return "below";
  }
  // Reached only for a value that is neither enumerator, such as a cast integer.
  return "above";
}

std::int32_t round_to_i32(double value) {
  if (std::isnan(value)) return 0;
  const double r = std::round(value);
  // Converting a double outside the 32-bit range is undefined, so both limits, and with them the
  // infinities, are answered before the cast.
  if (r >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (r <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

// At scale 1.25 the gap is 7.5 rounded to 8 and the margin is 10.
std::int32_t placement_gap(double scale) { return round_to_i32(6.0 * scale); }
std::int32_t placement_margin(double scale) { return round_to_i32(8.0 * scale); }

PixelSize scaled_dialog_size(const BarGeometry& bar, double width, double height) {
  const I64 margin = placement_margin(bar.scale);
  const auto clamp_extent = [&](double logical, std::uint32_t extent) {
    // std::clamp needs its upper limit not to be below its lower one, hence at least 1 even on a
    // monitor smaller than two margins. At scale 1.5 an extent of 1920 leaves 1920 - 24 = 1896, so
    // a wanted 1400 (2100 physical) becomes 1896.
    const I64 most = std::max<I64>(1, I64{extent} - 2 * margin);
    return sat(std::clamp<I64>(round_to_i32(logical * bar.scale), 1, most));
  };
  return {clamp_extent(width, bar.monitor_width), clamp_extent(height, bar.monitor_height)};
}

DialogPlacement place_beside_bar(const BarGeometry& g, std::int32_t w, std::int32_t h) {
  const I64 gap = placement_gap(g.scale);
  const I64 margin = placement_margin(g.scale);
  const I64 left = sat(I64{g.monitor_x} + margin);
  const I64 top = sat(I64{g.monitor_y} + margin);
  const I64 bottom = sat(I64{g.monitor_y} + sat(I64{g.monitor_height}) - margin);

  const I64 max_x = std::max(left, I64{sat(I64{g.monitor_x} + sat(I64{g.monitor_width}) - margin - w)});
  // Truncation pulls an odd difference toward the bar: a bar at 500 with width 100 and a dialog of
  // 301 give 500 + (-201 / 2) = 400.
  const I64 centred = sat(I64{g.bar_x} + half(I64{sat(I64{g.bar_width})} - w));
  DialogPlacement p;
  p.x = sat(centred < left ? left : std::min(centred, max_x));

  const I64 max_y = std::max(top, I64{sat(bottom - h)});
  const I64 bar_top = g.bar_y;
  const I64 bar_bottom = sat(bar_top + sat(I64{g.bar_height}));
  const I64 above = sat(bar_top - gap - h);
  const I64 below = sat(bar_bottom + gap);
  // With scale 1, a monitor of height 1080 at 0, a bar of height 40 at y 500 and h 300, above is
  // 194, which is past top (8), so it is taken. With the bar at y 200, above is -106, and below
  // (246) is used since it is within max_y (772).
  if (above >= top) {
    p.edge = Edge::Above;
    p.y = sat(std::min(above, max_y));
  } else if (below <= max_y) {
    p.edge = Edge::Below;
    p.y = sat(std::max(top, below));
  } else {
    // Neither side holds the dialog with its gap, so it is pinned to the margin on the roomier
    // side and may cover the bar.
    const I64 room_above = bar_top - top;
    const I64 room_below = bottom - bar_bottom;
    if (room_above >= room_below) {
      p.edge = Edge::Above;
      p.y = sat(top);
    } else {
      p.edge = Edge::Below;
      p.y = sat(max_y);
    }
  }
  return p;
}

bool overlaps(const PixelRect& a, const PixelRect& b) {
  // Widened sums, because x + w of a window near the 32-bit limit would overflow.
  return I64{a.x} < I64{b.x} + b.w && I64{b.x} < I64{a.x} + a.w && I64{a.y} < I64{b.y} + b.h &&
         I64{b.y} < I64{a.y} + a.h;
}

bool MonitorBounds::contains(const PixelRect& r) const {
  return r.x >= left && r.y >= top && I64{r.x} + r.w <= right && I64{r.y} + r.h <= bottom;
}

MonitorBounds monitor_bounds(const BarGeometry& g) {
  const I64 margin = placement_margin(g.scale);
  return {sat(I64{g.monitor_x} + margin), sat(I64{g.monitor_y} + margin),
          sat(I64{g.monitor_x} + sat(I64{g.monitor_width}) - margin),
          sat(I64{g.monitor_y} + sat(I64{g.monitor_height}) - margin)};
}

DialogPlacement place_beside_bar_clear(const BarGeometry& g, std::int32_t w, std::int32_t h,
                                       const std::vector<PixelRect>& obstacles) {
  const auto clear = [&](const PixelRect& r) {
    return std::none_of(obstacles.begin(), obstacles.end(), [&](const PixelRect& o) { return overlaps(r, o); });
  };
  const DialogPlacement centred = place_beside_bar(g, w, h);
  if (clear({centred.x, centred.y, w, h})) return centred;

  const MonitorBounds b = monitor_bounds(g);
  const I64 gap = placement_gap(g.scale);
  // Rows are searched in order of preference; the opposite side joins only when the dialog fits
  // there without clamping.
  std::vector<DialogPlacement> rows{centred};
  const I64 bar_bottom = I64{g.bar_y} + sat(I64{g.bar_height});
  if (centred.edge == Edge::Above) {
    const I64 below = bar_bottom + gap;
    if (below + h <= b.bottom) rows.push_back({centred.x, sat(below), Edge::Below});
  } else {
    const I64 above = I64{g.bar_y} - gap - h;
    if (above >= b.top) rows.push_back({centred.x, sat(above), Edge::Above});
  }
  for (const DialogPlacement& row : rows) {
    // Takes effect on the opposite row, whose centred x has not been tried yet.
    if (clear({row.x, row.y, w, h})) return row;
    std::optional<DialogPlacement> best;
    I64 best_distance = 0;
    for (const PixelRect& o : obstacles) {
      // One gap right of the obstacle, then one gap left. With gap 6, w 300, centred.x 400 and an
      // obstacle at 400 of width 300, these are 706 and 94, both 306 away; the strict comparison
      // below keeps the first.
      for (const I64 x : {I64{o.x} + o.w + gap, I64{o.x} - gap - w}) {
        const PixelRect r{sat(x), row.y, w, h};
        if (!b.contains(r) || !clear(r)) continue;
        const I64 distance = x > centred.x ? x - centred.x : centred.x - x;
        if (!best || distance < best_distance) {
          best = DialogPlacement{r.x, row.y, row.edge};
          best_distance = distance;
        }
      }
    }
    // A free place in the preferred row ends the search, even if the other row has a nearer one.
    if (best) return *best;
  }
  return centred;
}

PixelPoint place_attached_tool(const PixelRect& s, std::int32_t w, std::int32_t h, const MonitorBounds& b,
                               std::int32_t gap, const std::vector<PixelRect>& placed) {
  const I64 left = b.left;
  const I64 top = b.top;
  const I64 max_x = std::max(left, I64{b.right} - w);
  const I64 max_y = std::max(top, I64{b.bottom} - h);

  const I64 centred = I64{s.x} + half(I64{s.w} - w);
  // The array order is the preference. Only the spot above is shifted sideways to fit; the other
  // two are dropped by the contains test when they stick out.
  const PixelPoint candidates[] = {
      {sat(centred < left ? left : std::min(centred, max_x)), sat(I64{s.y} - gap - h)},  // above
      {sat(I64{s.x} + s.w + gap), s.y},                                                  // right
      {sat(I64{s.x} - gap - w), s.y},                                                    // left
  };
  for (const PixelPoint& c : candidates) {
    const PixelRect r{c.x, c.y, w, h};
    if (!b.contains(r)) continue;
    if (std::none_of(placed.begin(), placed.end(), [&](const PixelRect& p) { return overlaps(r, p); })) return c;
  }
  // The last resort steps diagonally off the lower right corner. The clamps are valid because
  // max_x and max_y were held at or above left and top.
  const I64 x = I64{s.x} + s.w + gap;
  const I64 y = I64{s.y} + s.h + gap;
  return {sat(std::clamp(x, left, max_x)), sat(std::clamp(y, top, max_y))};
}

}  // namespace quillorin::dialog
