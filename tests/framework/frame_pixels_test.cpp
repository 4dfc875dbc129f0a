// What a window shows of a rendering of its page: the shape of the painted pixels, and those
// pixels made solid where nothing shows through the window.
#include "framework/frame_pixels.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using quillorin::framework::FramePixels;
using quillorin::framework::kSolidAlpha;
using quillorin::framework::make_solid;
using quillorin::framework::painted_region;
using quillorin::platform::Rect;

// A premultiplied pixel: the colour (r, g, b) at alpha `a`.
std::uint32_t px(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
  return a << 24 | (r * a / 255) << 16 | (g * a / 255) << 8 | (b * a / 255);
}

FramePixels frame_of(std::vector<std::uint32_t>& data, int width, int stride) {
  return {data.data(), width, static_cast<int>(data.size()) / stride, stride};
}

TEST(FramePixels, TheShapeIsTheRunsOfPaintedPixelsWithEqualRowsMerged) {
  const std::uint32_t o = px(200, 200, 200, 255);
  const std::uint32_t faint = px(200, 200, 200, 0x30);
  // Five rows of a rounded pill, its corners faint; a sixth word per row lies past the width.
  std::vector<std::uint32_t> data = {
      0,     faint, o, o, faint, 0xffffffff,  //
      faint, o,     o, o, o,     0xffffffff,  //
      faint, o,     o, o, o,     0xffffffff,  //
      o,     o,     0, o, o,     0xffffffff,  //
      0,     0,     0, 0, 0,     0xffffffff,  //
  };
  const FramePixels f = frame_of(data, 5, 6);
  EXPECT_EQ(painted_region(f, kSolidAlpha),
            (std::vector<Rect>{{2, 0, 4, 1}, {1, 1, 5, 3}, {0, 3, 2, 4}, {3, 3, 5, 4}}));
  // With the faintest alpha counted (a compositing manager blends it), the corners are in.
  EXPECT_EQ(painted_region(f, 1), (std::vector<Rect>{{1, 0, 5, 1}, {0, 1, 5, 3}, {0, 3, 2, 4}, {3, 3, 5, 4}}));
  EXPECT_TRUE(painted_region(FramePixels{}, 1).empty());
}

TEST(FramePixels, SolidPixelsKeepTheirOwnColourNeverDarkened) {
  struct Case {
    const char* what;
    std::uint32_t in;
    std::uint32_t out;
  };
  const Case cases[] = {
      {"opaque stays", px(10, 20, 30, 255), px(10, 20, 30, 255)},
      {"a 35 % card is its theme colour", px(242, 242, 242, 89), px(242, 242, 242, 255)},
      {"a half-covered border pixel is the border's colour", px(186, 186, 186, 128), px(186, 186, 186, 255)},
      {"a faint edge is left out", px(186, 186, 186, kSolidAlpha - 1), 0},
      {"clear stays clear", 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::uint32_t> data = {c.in};
    FramePixels f = frame_of(data, 1, 1);
    make_solid(f, kSolidAlpha);
    const auto channel = [](std::uint32_t p, int shift) { return static_cast<int>((p >> shift) & 0xff); };
    for (int shift : {24, 16, 8, 0}) EXPECT_NEAR(channel(data[0], shift), channel(c.out, shift), 2) << c.what;
  }
}

}  // namespace
