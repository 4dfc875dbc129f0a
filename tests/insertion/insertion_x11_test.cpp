// The insertion on a private Xvfb display with openbox, into a real GTK text view of another
// process: the target is captured, the first text is typed through XTest (the paste is
// refused, so the run falls back to typing), the second is pasted through the GTK clipboard,
// and the user's earlier clipboard text is back afterwards.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/env.h"
#include "clipboard_contract.h"
#include "entry_process.h"
#include "framework/gtk/clipboard_gtk.h"
#include "insertion/insert_text.h"
#include "insertion/target.h"
#include "platform/x11/desktop_x11.h"
#include "platform/x11/focus_desktop_x11.h"
#include "platform/x11/input_x11.h"

#include "dialog/x11_display.h"

namespace quillorin::insertion::testing {
namespace {

using namespace std::chrono_literals;

// The real clipboard, with puts refused while `refuse` is set.
class RefusingClipboard final : public platform::Clipboard {
 public:
  explicit RefusingClipboard(std::shared_ptr<platform::Clipboard> real) : real_(std::move(real)) {}
  std::atomic<bool> refuse{false};
  core::Result<platform::ClipboardOffers> offers() override { return real_->offers(); }
  core::Result<platform::ClipboardText> get_text() override { return real_->get_text(); }
  core::Result<platform::ClipboardImage> get_image() override { return real_->get_image(); }
  core::Result<void> set_text(std::string_view text, platform::ClipboardHistory h) override {
    if (refuse) return core::err(std::string(platform::kClipboardBusyText));
    return real_->set_text(text, h);
  }
  core::Result<void> set_image(const platform::ClipboardImage& image, platform::ClipboardHistory h) override {
    return real_->set_image(image, h);
  }

 private:
  std::shared_ptr<platform::Clipboard> real_;
};

void pump() {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

TEST(InsertionOnX11, TypesAndPastesIntoAnotherApplication) {
  if (!testing_x11::x_server().ok()) GTEST_SKIP() << testing_x11::x_server().why();
  auto real_clipboard = framework::gtk::make_clipboard();
  auto clipboard = std::make_shared<RefusingClipboard>(real_clipboard);
  core::Env env{{{"QUILLORIN_INSERT_TRACE", "1"}}};
  Context ctx;
  ctx.desktop = platform::x11::make_focus_desktop(platform::x11::make_desktop());
  ctx.input = platform::x11::make_input_simulator();
  ctx.clipboard = clipboard;
  ctx.env = &env;

  EntryProcess entry(core::process_env().get("QUILLORIN_TEXT_ENTRY"), "user's earlier text");
  ASSERT_GT(entry.pid(), 0);
  const platform::WindowHandle window = entry.wait_until_active(*ctx.desktop, 10s, pump);
  ASSERT_NE(window, 0u) << "the entry window did not become active";

  std::atomic<bool> done{false};
  bool captured = false;
  core::Result<InsertResult> typed = core::err("not run");
  core::Result<InsertResult> pasted = core::err("not run");
  core::Result<platform::ClipboardText> after = core::err("not run");
  // The capture runs on the hook thread and the insertions on the blocking pool; this thread
  // is the GTK main thread the clipboard needs.
  std::thread worker([&] {
    captured = capture_insert_target(ctx);
    clipboard->refuse = true;
    typed = perform_text_insertion(ctx, "Grüße, world\n", true, true);
    clipboard->refuse = false;
    pasted = perform_text_insertion(ctx, "Pasted: ½ ✓", true, true);
    after = clipboard->get_text();
    done = true;
  });
  testing_x11::pump_until([&] { return done.load(); }, 20000);
  worker.join();

  EXPECT_TRUE(captured);
  ASSERT_TRUE(typed.ok()) << typed.error();
  EXPECT_EQ(*typed, (InsertResult{"direct_type", true, false, "ok_direct_type"}));
  ASSERT_TRUE(pasted.ok()) << pasted.error();
  EXPECT_EQ(*pasted, (InsertResult{"clipboard_paste", true, false, "ok_paste_at_target"}));
  EXPECT_TRUE(entry.wait_for_text("Grüße, world\nPasted: ½ ✓", 5s, pump)) << entry.text();
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(after->text, "user's earlier text");
}

// More characters the layout lacks than it has empty keycodes: typed in chunks, exactly; a NUL
// fails and types nothing; Tab and Enter are keys.
TEST(XTestTyping, ManyForeignCharactersInChunks) {
  if (!testing_x11::x_server().ok()) GTEST_SKIP() << testing_x11::x_server().why();
  std::shared_ptr<platform::Desktop> desktop;
  std::thread([&] { desktop = platform::x11::make_focus_desktop(platform::make_null_desktop()); }).join();
  auto input = platform::x11::make_input_simulator();
  EntryProcess entry(core::process_env().get("QUILLORIN_TEXT_ENTRY"));
  ASSERT_NE(entry.wait_until_active(*desktop, 10s, pump), 0u);
  const std::string text = "αβγδεζηθικλμνξοπρστυφχψω\tАБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩ\n😀 a\nb";
  auto sim = input->create();
  ASSERT_TRUE(sim.ok());
  EXPECT_FALSE((*sim)->text(std::string("x\0y", 3)).ok());
  ASSERT_TRUE((*sim)->text("").ok());
  ASSERT_TRUE((*sim)->text(text).ok());
  EXPECT_TRUE(entry.wait_for_text(text, 5s, pump)) << entry.text();
}

// The clipboard contract on the GTK clipboard: the calls run off the main thread, which pumps
// the loop they wait for.
TEST(GtkClipboard, KeepsTheClipboardContract) {
  if (!testing_x11::x_server().ok()) GTEST_SKIP() << testing_x11::x_server().why();
  auto clipboard = framework::gtk::make_clipboard();
  check_clipboard_contract(*clipboard, [](std::function<void()> calls) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      calls();
      done = true;
    });
    testing_x11::pump_until([&] { return done.load(); }, 10000);
    worker.join();
  });
  // On the main thread a read would wait for the loop it blocks: refused.
  EXPECT_FALSE(clipboard->get_text().ok());
}

}  // namespace
}  // namespace quillorin::insertion::testing
