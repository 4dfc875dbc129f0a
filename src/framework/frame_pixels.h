#pragma once
// What a window made of a page shows of a frame of it: the pixels that count as painted (its
// shape), and those pixels made solid where nothing behind the window can show through.

#include <cstdint>
#include <vector>

#include "platform/monitor.h"

namespace quillorin::framework {

/// A premultiplied ARGB32 image as cairo lays it out: one native-endian 32-bit word a pixel,
/// alpha in the top byte; `stride` in words.
struct FramePixels {
  std::uint32_t* data = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;
};

/// The least alpha a pixel needs to be shown when the desktop cannot show through the window:
/// under the clearest card a theme paints (35 % opacity), over the faint outer edge of a rounded
/// corner's antialiasing, which would otherwise stand out as a staircase.
inline constexpr std::uint8_t kSolidAlpha = 0x50;

/// The pixels whose alpha is at least `min_alpha` (1 or more), as rectangles in pixels: a run of
/// such pixels in a row is one rectangle, and rows with the same runs share theirs.
std::vector<platform::Rect> painted_region(const FramePixels& frame, std::uint8_t min_alpha);

/// Every pixel whose alpha is at least `min_alpha` becomes opaque in its own colour (the
/// premultiplied colour divided by its alpha), every other pixel clear: the frame as a window
/// without a compositing manager can show it, with no darkening where the page was partly clear.
void make_solid(FramePixels& frame, std::uint8_t min_alpha);

}  // namespace quillorin::framework
