/*
 * Turns a frame's alpha into a list of rectangles, and rewrites its pixels in place as either
 * opaque or clear. Both functions walk the frame row by row, stepping by stride rather than width,
 * and leave null data alone. Given the same threshold of 1 or more they select the same pixels, so
 * the region fits the rewritten frame too.
 */
#include "framework/frame_pixels.h"

#include <algorithm>
#include <cstddef>

namespace quillorin::framework {

namespace {

const std::uint32_t* row_of(const FramePixels& f, int y) { return f.data + static_cast<std::ptrdiff_t>(y) * f.stride; }

// The runs [left, right) of pixels of at least `min_alpha` in one row.
void runs_of(const std::uint32_t* row, int width, std::uint8_t min_alpha, std::vector<std::int32_t>& out) {
  out.clear();
  const auto painted = [&](int x) { return (row[x] >> 24) >= min_alpha; };
  for (int x = 0; x < width;) {
    if (!painted(x)) {
      ++x;
      continue;
    }
    const int start = x;
    while (x < width && painted(x)) ++x;
    out.push_back(start);
    out.push_back(x);
  }
}

}  // namespace

std::vector<platform::Rect> painted_region(const FramePixels& frame, std::uint8_t min_alpha) {
  std::vector<platform::Rect> out;
  if (frame.data == nullptr || min_alpha == 0) return out;
  std::vector<std::int32_t> runs;
  std::vector<std::int32_t> last;
  std::size_t band = 0;  // where the rectangles of the rows in `last` begin in `out`
  for (int y = 0; y < frame.height; ++y) {
    runs_of(row_of(frame, y), frame.width, min_alpha, runs);
    if (y > 0 && runs == last) {
      // Rows 0 and 1 that both have the runs {2, 5} end as one rectangle with top 0 and bottom 2.
      for (std::size_t i = band; i < out.size(); ++i) out[i].bottom = y + 1;
      continue;
    }
    // An empty row starts a band without rectangles, so equal shapes above and below a gap stay
    // separate.
    band = out.size();
    for (std::size_t i = 0; i < runs.size(); i += 2) out.push_back(platform::Rect{runs[i], y, runs[i + 1], y + 1});
    last.swap(runs);
  }
  return out;
}

void make_solid(FramePixels& frame, std::uint8_t min_alpha) {
  if (frame.data == nullptr) return;
  for (int y = 0; y < frame.height; ++y) {
    std::uint32_t* row = frame.data + static_cast<std::ptrdiff_t>(y) * frame.stride;
    for (int x = 0; x < frame.width; ++x) {
      const std::uint32_t p = row[x];
      const std::uint32_t a = p >> 24;
      // The zero test keeps the division below valid even when `min_alpha` is 0.
      if (a < min_alpha || a == 0) {
        row[x] = 0;
        continue;
      }
      if (a == 0xff) continue;
      const auto solid = [&](int shift) {
        const std::uint32_t c = (p >> shift) & 0xff;
        // Adding a / 2 rounds to nearest: alpha 128 and colour 64 give (16320 + 64) / 128 = 128.
        // The cap keeps a colour larger than its alpha from spilling into the next channel.
        return std::min<std::uint32_t>(0xff, (c * 0xff + a / 2) / a) << shift;
      };
      row[x] = 0xff000000u | solid(16) | solid(8) | solid(0);
    }
  }
}

}  // namespace quillorin::framework
