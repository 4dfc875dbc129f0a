#pragma once
// Where dialog windows go beside the floating bar and beside the settings window. Pure
// arithmetic in physical pixels; no window is touched here.

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/monitor.h"

namespace quillorin::dialog {

/// The bar window's outer rectangle, the whole rectangle of its monitor (not the work area),
/// and its scale factor (physical pixels per logical pixel).
struct BarGeometry {
  std::int32_t bar_x = 0;
  std::int32_t bar_y = 0;
  std::uint32_t bar_width = 0;
  std::uint32_t bar_height = 0;
  std::int32_t monitor_x = 0;
  std::int32_t monitor_y = 0;
  std::uint32_t monitor_width = 0;
  std::uint32_t monitor_height = 0;
  double scale = 1.0;
};

/// The side of the bar a dialog sits on.
enum class Edge { Above, Below };

/// "above" or "below".
std::string_view edge_text(Edge edge);

/// A dialog's top-left corner and its side of the bar.
struct DialogPlacement {
  std::int32_t x = 0;
  std::int32_t y = 0;
  Edge edge = Edge::Above;
  bool operator==(const DialogPlacement&) const = default;
};

/// Rounds half away from zero to a 32-bit signed integer; values beyond the range are clamped
/// to it and a value that is not a number gives 0.
std::int32_t round_to_i32(double value);

/// The gap between a dialog and the bar (6 × scale) and the margin inside the monitor
/// (8 × scale), rounded as round_to_i32.
std::int32_t placement_gap(double scale);
std::int32_t placement_margin(double scale);

/// A dialog's size in physical pixels.
struct PixelSize {
  std::int32_t w = 0;
  std::int32_t h = 0;
  bool operator==(const PixelSize&) const = default;
};

/// The physical size of a dialog wanted at width × height logical pixels: scaled by the bar's
/// scale, rounded as round_to_i32, then held between 1 and the monitor's extent less two margins.
PixelSize scaled_dialog_size(const BarGeometry& bar, double width, double height);

/// Places a dialog of w × h physical pixels above the bar when it fits, else below it, else on
/// the roomier side (a tie goes above), centred on the bar and held inside the monitor's margins.
DialogPlacement place_beside_bar(const BarGeometry& bar, std::int32_t w, std::int32_t h);

/// A window rectangle: left, top, width, height.
struct PixelRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t w = 0;
  std::int32_t h = 0;
  bool operator==(const PixelRect&) const = default;
};

/// Whether each begins before the other ends on both axes (touching is no overlap).
bool overlaps(const PixelRect& a, const PixelRect& b);

/// The bar monitor's rectangle less the margin on every side; right and bottom exclusive.
struct MonitorBounds : platform::Rect {
  /// Whether `r` lies inside.
  bool contains(const PixelRect& r) const;
};

/// The bounds on the bar's monitor with the margin of its scale.
MonitorBounds monitor_bounds(const BarGeometry& bar);

/// A window's top-left corner.
struct PixelPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PixelPoint&) const = default;
};

/// Places a dialog of w × h beside the bar as place_beside_bar does, but clear of `obstacles`
/// (the dialogs already on screen): when the centred place overlaps one, the nearest place on the
/// same side of the bar, right or left beside an obstacle, that lies inside the monitor's margins
/// and overlaps none (a tie goes right); failing that the same on the other side of the bar when
/// the dialog fits there; failing that the centred place.
DialogPlacement place_beside_bar_clear(const BarGeometry& bar, std::int32_t w, std::int32_t h,
                                       const std::vector<PixelRect>& obstacles);

/// Places a tool window of w × h beside the settings window: above it (centred), to its right,
/// to its left, the first that lies inside `bounds` and overlaps none of `placed`; when none
/// does, below and to the right of it, held inside the bounds, overlapping or not.
PixelPoint place_attached_tool(const PixelRect& settings, std::int32_t w, std::int32_t h, const MonitorBounds& bounds,
                               std::int32_t gap, const std::vector<PixelRect>& placed);

}  // namespace quillorin::dialog
