#pragma once
// What every platform::Clipboard does, checked on the fake in insertion_test and on the X11
// clipboard under Xvfb (tests/platform), so that the fake cannot drift: text and images read back with their
// history mark, and a put replaces the other kind.

#include <gtest/gtest.h>

#include <functional>

#include "platform/clipboard.h"

namespace quillorin::insertion::testing {

/// `run` runs the calls where the clipboard may be used (off the GTK main thread, with the
/// loop pumped, for the real one).
inline void check_clipboard_contract(platform::Clipboard& clipboard,
                                     const std::function<void(std::function<void()>)>& run) {
  using platform::ClipboardHistory;
  const platform::ClipboardImage image{2, 1, {255, 0, 0, 255, 0, 0, 255, 128}, ClipboardHistory::Excluded};
  std::vector<core::Result<platform::ClipboardText>> texts;
  core::Result<platform::ClipboardImage> read_image = core::err("not run");
  core::Result<platform::ClipboardText> text_of_image = core::err("not run");
  core::Result<platform::ClipboardImage> image_of_text = core::err("not run");
  run([&] {
    for (ClipboardHistory h : {ClipboardHistory::Allowed, ClipboardHistory::Excluded}) {
      if (clipboard.set_text("Grüße", h)) texts.push_back(clipboard.get_text());
    }
    image_of_text = clipboard.get_image();
    if (clipboard.set_image(image, ClipboardHistory::Excluded)) {
      read_image = clipboard.get_image();
      text_of_image = clipboard.get_text();
    }
  });
  ASSERT_EQ(texts.size(), 2u);
  ASSERT_TRUE(texts[0].ok()) << texts[0].error();
  EXPECT_EQ(*texts[0], (platform::ClipboardText{"Grüße", ClipboardHistory::Allowed}));
  ASSERT_TRUE(texts[1].ok()) << texts[1].error();
  EXPECT_EQ(*texts[1], (platform::ClipboardText{"Grüße", ClipboardHistory::Excluded}));
  EXPECT_FALSE(image_of_text.ok());
  ASSERT_TRUE(read_image.ok()) << read_image.error();
  EXPECT_EQ(*read_image, image);
  EXPECT_FALSE(text_of_image.ok());
}

}  // namespace quillorin::insertion::testing
