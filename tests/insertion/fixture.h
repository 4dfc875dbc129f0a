#pragma once
// A simulated session for the insertion tests: a desktop with the user's application (window 0x1F04A6 on
// thread 20, its text field 0x2B0B14), this application's bar (process 4242), a fake clipboard
// and simulated input, a fake clock whose waits go into the desktop's journal, and the trace
// lines of each run.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/env.h"
#include "insertion/context.h"
#include "insertion/target.h"
#include "platform/testing/fake_clipboard.h"
#include "platform/testing/sim_desktop.h"
#include "platform/testing/sim_input.h"

namespace quillorin::insertion::testing {

using platform::Point;
using platform::WindowHandle;
using platform::testing::FakeClipboard;
using platform::testing::SimDesktop;
using platform::testing::SimInput;

inline constexpr WindowHandle kApp = 0x1F04A6;
inline constexpr WindowHandle kField = 0x2B0B14;
inline constexpr WindowHandle kOtherField = 0x2B0B20;
inline constexpr std::uint32_t kAppThread = 20;
inline constexpr WindowHandle kOther = 0x500;
inline constexpr std::uint32_t kOtherThread = 30;
inline constexpr WindowHandle kBar = 0x900;
inline constexpr std::uint32_t kOwnPid = 4242;

struct Session {
  std::shared_ptr<SimDesktop> desktop = std::make_shared<SimDesktop>();
  std::shared_ptr<FakeClipboard> clipboard =
      std::make_shared<FakeClipboard>([d = desktop](std::string e) { d->note("Clipboard." + e); });
  std::shared_ptr<SimInput> input = std::make_shared<SimInput>(desktop, clipboard);
  core::Env env{{{"QUILLORIN_INSERT_TRACE", "1"}}};
  std::shared_ptr<std::mutex> trace_mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> trace_lines = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::chrono::milliseconds> waited = std::make_shared<std::chrono::milliseconds>(0);
  Context ctx;

  Session() {
    desktop->set_current_process_id(kOwnPid);
    desktop->add_window(kBar, {.class_name = "bar", .rect = {0, 760, 160, 786}, .process_id = kOwnPid, .thread_id = 1});
    desktop->add_window(
        kApp, {.class_name = "editor", .rect = {100, 100, 900, 700}, .process_id = 77, .thread_id = kAppThread});
    desktop->add_window(
        kOther, {.class_name = "other", .rect = {950, 100, 1250, 700}, .process_id = 88, .thread_id = kOtherThread});
    desktop->set_thread_focus(kAppThread, kField);
    desktop->set_foreground(kApp);
    desktop->set_cursor(Point{400, 300});
    ctx.desktop = desktop;
    ctx.input = input;
    ctx.clipboard = clipboard;
    ctx.env = &env;
    ctx.sleep = [d = desktop, w = waited](std::chrono::milliseconds ms) {
      *w += ms;
      d->note("Sleep(" + std::to_string(ms.count()) + ")");
    };
    ctx.trace_sink = [mu = trace_mu, lines = trace_lines](std::string_view line) {
      std::lock_guard lock(*mu);
      lines->emplace_back(line);
    };
    desktop->take_calls();
  }

  /// The trace messages so far without their "[insert-trace #N] " prefix and line feed.
  std::vector<std::string> messages() const {
    std::lock_guard lock(*trace_mu);
    std::vector<std::string> out;
    for (const std::string& l : *trace_lines) {
      const auto start = l.find("] ");
      out.push_back(l.substr(start + 2, l.size() - start - 3));
    }
    return out;
  }
  void clear_trace() {
    std::lock_guard lock(*trace_mu);
    trace_lines->clear();
  }

  /// Puts a target into the slot directly.
  static void store_target(std::optional<InsertTarget> target) {
    auto guard = target_slot().lock();
    if (guard) **guard = std::move(target);
  }
  static std::optional<InsertTarget> stored_target() {
    auto guard = target_slot().lock();
    if (!guard) return std::nullopt;
    return **guard;
  }
};

}  // namespace quillorin::insertion::testing
