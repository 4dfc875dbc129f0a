#include "insertion/insert_text.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "config/config_reader.h"
#include "core/control_chars.h"
#include "core/json_record.h"
#include "core/setting_vars.h"
#include "core/startup_trace.h"
#include "core/text.h"
#include "insertion/clipboard_paste.h"
#include "insertion/primitives.h"
#include "insertion/target.h"
#include "insertion/trace.h"
#include "insertion/window_class.h"

namespace quillorin::insertion {
namespace {

using namespace std::chrono_literals;
using platform::WindowHandle;

constexpr auto kRestoreSettle = 20ms;
constexpr auto kCoordinateClickSettle = 18ms;
// The page gives an insertion 7 s before it puts the text on the clipboard itself; typing is to
// be over a second before that, so that the answer arrives in time.
constexpr auto kTypingBudget = 6000ms;

constexpr std::string_view kOkPasteAtTarget = "ok_paste_at_target";
constexpr std::string_view kFocusMismatch = "focus_mismatch_after_restore";
constexpr std::string_view kClickRestoreFailed = "click_restore_failed";
constexpr std::string_view kTargetNotReady = "target_not_ready";

constexpr std::string_view kOptionsRecord = "struct InsertTextOptions";

const char* boolean(bool b) { return b ? "true" : "false"; }

// In a terminal a line break is Enter, which runs the line, and a tab completes a word: there
// both go as spaces.
std::string breaks_and_tabs_as_spaces(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  return text;
}

core::Result<std::optional<bool>> read_flag(const core::Json& v) {
  if (v.is_null()) return std::optional<bool>();
  if (!v.is_boolean()) return core::err("invalid type: " + config::describe_json_value(v) + ", expected a boolean");
  return std::optional<bool>(v.get<bool>());
}

// Held for the whole of one insertion: two pastes at once would each save the other's text as
// "the user's clipboard" and could paste the wrong text while both report success.
std::mutex& insertion_turn() {
  static std::mutex mu;
  return mu;
}

// One insertion: the values it keeps while it passes through its stages.
class Run {
 public:
  Run(const Context& ctx, std::uint64_t seq, std::string text, bool restore_focus, bool avoid_clipboard,
      std::chrono::steady_clock::time_point started)
      : ctx_(ctx),
        seq_(seq),
        text_(std::move(text)),
        restore_focus_(restore_focus),
        avoid_clipboard_(avoid_clipboard),
        typing_deadline_(started + kTypingBudget),
        tracing_(ctx.env != nullptr && insert_trace_enabled(*ctx.env)) {}

  core::Result<InsertResult> go() {
    core::startup_mark("insert run");
    const PointerRestoreMode mode =
        ctx_.env != nullptr ? pointer_restore_mode_from_env(*ctx_.env) : PointerRestoreMode::Minimal;
    strict_ = mode == PointerRestoreMode::Strict;
    {
      // A poisoned slot counts as no target; the slot itself keeps its content.
      auto guard = target_slot().lock();
      if (guard) target_ = **guard;
    }
    const WindowHandle foreground_before = desktop().foreground_window();
    trace("insert_start: text_len=" + std::to_string(text_.size()) + " restore_focus=" + boolean(restore_focus_) +
          " avoid_clipboard_when_win_down=" + boolean(avoid_clipboard_));
    trace(std::string("restore_mode: pointer_restore_mode=") + (strict_ ? "strict" : "minimal"));
    trace("insert_context: captured_target_hwnd=" + format_hwnd(target_ ? target_->hwnd : 0) +
          " captured_focus_hwnd=" + format_optional_hwnd(target_ ? target_->focus : std::nullopt) +
          " captured_caret_point=" + format_optional_point(target_ ? target_->caret : std::nullopt) +
          " captured_cursor_point=" + format_optional_point(target_ ? target_->cursor : std::nullopt) +
          " foreground_before_insert=" + format_hwnd(foreground_before));

    restored_focus_ = restore_focus_ && restore_target_focus(ctx_);
    trace_asking([&] {
      return std::string("restore_focus_result: restored_focus=") + boolean(restored_focus_) +
             " foreground_after_restore=" + format_hwnd(desktop().foreground_window());
    });

    if (!target_) {
      trace("target_check: no stored target, proceeding without target restore");
      return insert(kOkPasteAtTarget);
    }
    switched_apps_ = foreground_before == 0 || foreground_before != target_->hwnd;
    if (restore_focus_ && !target_in_front()) {
      (void)restore_target_focus(ctx_);
      ctx_.wait(kRestoreSettle);
    }

    TargetCheck report;
    if (target_in_front()) {
      report = refocus_target_by_click(ctx_, *target_, false);
      mouse_restore_used_ = false;
      // In minimal mode the pointer click is for a user who left the target application.
      if (!report.control_ready && (strict_ || switched_apps_)) {
        report = refocus_target_by_click(ctx_, *target_, true);
        mouse_restore_used_ = true;
      }
      trace_asking([&] { return "target_check: " + check_line(report, true); });
    } else {
      if (restore_focus_) {
        (void)restore_target_focus(ctx_);
        ctx_.wait(kRestoreSettle);
        trace_asking([&] {
          return "rerecover_foreground: foreground_now=" + format_hwnd(desktop().foreground_window()) +
                 " target=" + format_hwnd(target_->hwnd);
        });
      }
      if (!target_in_front()) return coordinate_fallback(kFocusMismatch);
      report = refocus_target_by_click(ctx_, *target_, false);
      mouse_restore_used_ = false;
      if (strict_ && !report.control_ready) {
        report = refocus_target_by_click(ctx_, *target_, true);
        mouse_restore_used_ = true;
      }
      trace_asking([&] { return "target_check_rerestore: " + check_line(report, true); });
    }
    return evaluate(report);
  }

 private:
  platform::Desktop& desktop() const { return *ctx_.desktop; }
  void trace(std::string_view message) const { insert_trace(ctx_, seq_, message); }
  // A line that asks the desktop (each question a trip to the display) is made only when the
  // trace is written.
  template <class Make>
  void trace_asking(Make make) const {
    if (tracing_) trace(make());
  }

  bool target_in_front() const {
    const WindowHandle fg = desktop().foreground_window();
    return fg != 0 && target_ && fg == target_->hwnd;
  }

  std::string check_line(const TargetCheck& r, bool with_switch) const {
    std::string line;
    if (with_switch) line = std::string("switched_apps_since_capture=") + boolean(switched_apps_) + " ";
    line += std::string("mouse_restore_used=") + boolean(mouse_restore_used_) +
            " control_ready=" + boolean(r.control_ready) +
            " control_focus_before_click=" + format_optional_hwnd(r.control_focus_before_click) +
            " control_focus_after_click=" + format_optional_hwnd(r.control_focus_after_click) +
            " foreground_after_click=" + format_optional_hwnd(r.foreground_after_click) +
            " foreground_now=" + format_hwnd(desktop().foreground_window());
    return line;
  }

  bool focus_is_captured(const std::optional<WindowHandle>& w) const {
    return w && target_->focus && *w == *target_->focus;
  }

  core::Result<InsertResult> evaluate(const TargetCheck& report) {
    if (report.control_ready) {
      if (switched_apps_) return insert("cross_app_restored");
      if (report.field_drift) return insert("field_drift_restored");
      return insert(kOkPasteAtTarget);
    }
    if (report.click_failed) return coordinate_fallback(kClickRestoreFailed);
    if (target_->focus && !focus_is_captured(report.control_focus_after_click)) {
      return coordinate_fallback(kFocusMismatch);
    }
    return recover();
  }

  // One bounded re-restore, whatever restoreFocusTarget says.
  core::Result<InsertResult> recover() {
    trace("target_not_ready_recover: attempting one bounded re-restore");
    if (!target_in_front()) (void)restore_target_focus(ctx_);
    ctx_.wait(kRestoreSettle);
    if (!target_in_front()) {
      trace_asking([&] {
        return "target_not_ready_recover: foreground mismatch after retry target=" + format_hwnd(target_->hwnd) +
               " foreground_now=" + format_hwnd(desktop().foreground_window());
      });
      return coordinate_fallback(kFocusMismatch);
    }
    TargetCheck report = refocus_target_by_click(ctx_, *target_, false);
    mouse_restore_used_ = false;
    if (!report.control_ready) {
      report = refocus_target_by_click(ctx_, *target_, true);
      mouse_restore_used_ = true;
    }
    trace_asking([&] { return "target_not_ready_recover_result: " + check_line(report, false); });
    if (report.control_ready) return insert("ok_rerestore_recovered");
    if (!target_->focus || report.click_failed) {
      return coordinate_fallback(report.click_failed ? kClickRestoreFailed : kTargetNotReady);
    }
    return coordinate_fallback(focus_is_captured(report.control_focus_after_click) ? kTargetNotReady : kFocusMismatch);
  }

  // Clicks only into the target window itself: a point that now lies on another application,
  // or on one of this application's windows, would send the click (and then the paste) there.
  bool click_reaches_target(platform::Point point) const {
    const WindowHandle top = desktop().top_level_window_from_point(point);
    return top != 0 && top == target_->hwnd && desktop().window_process_id(top) != desktop().current_process_id();
  }

  core::Result<InsertResult> coordinate_fallback(std::string_view reason) {
    const std::optional<platform::Point> point = target_->caret ? target_->caret : target_->cursor;
    if (!point || !click_reaches_target(*point)) return final_fallback(reason);
    trace("coordinate_fallback: target_not_ready=" + std::string(reason) + " point=(" + std::to_string(point->x) +
          ", " + std::to_string(point->y) + ")");
    if (click_at_point(ctx_, point->x, point->y)) {
      ctx_.wait(kCoordinateClickSettle);
      if (target_in_front()) return insert("coordinate_fallback");
    }
    return final_fallback(reason);
  }

  core::Result<InsertResult> final_fallback(std::string_view reason) {
    trace("final_outcome: clipboard_fallback target_not_ready=" + std::string(reason));
    Q_TRY_VOID(copy_text_fallback(ctx_, text_));
    return InsertResult{"clipboard_fallback", restored_focus_, true, std::string(reason)};
  }

  core::Result<InsertResult> insert(std::string_view pending) {
    release_held_modifiers(ctx_);
    constexpr std::uint8_t kWinKeys[] = {platform::kVkLWin, platform::kVkRWin};
    const bool win_down = !ctx_.input->keys_down(kWinKeys).empty();
    trace(std::string("modifier_state: win_down=") + boolean(win_down));
    // The keys go to the window in front; its class says what they do there.
    const WindowHandle front = desktop().foreground_window();
    const WindowKeys keys = window_keys_of(desktop(), front);
    const std::string text = keys.terminal ? breaks_and_tabs_as_spaces(text_) : text_;
    if (keys.keycap_mode) end_keycap_mode(ctx_);
    // Typing stops where the focus leaves the window, and does not begin when it would outlast
    // the page's wait.
    const platform::TypingBounds bounds{target_ ? target_->hwnd : front, typing_deadline_};
    // Ctrl+V with a Win key still down would be Win+Ctrl+V, a system chord: type instead.
    if (avoid_clipboard_ && win_down) {
      trace("decision: win_down -> direct_type preferred");
      const core::Result<void> typed_now = type_text_direct(ctx_, text, bounds);
      if (typed_now) {
        trace("method_result: insert_method_used=direct_type fallback_copied=false insert_outcome=ok_direct_type");
        return typed();
      }
      if (focus_moved(typed_now)) return final_fallback(kFocusMismatch);
      // Part of the text is in the target: a paste would put it there a second time.
      if (cut_short(typed_now)) {
        trace(
            "method_result: direct_type failed -> insert_method_used=clipboard_fallback fallback_copied=true "
            "insert_outcome=fallback_clipboard");
        return clipboard_fallback();
      }
      trace("method_result: direct_type failed -> trying clipboard_paste before fallback");
    }
    const core::Result<PasteLanding> pasted = paste_via_clipboard(ctx_, text);
    if (pasted && *pasted == PasteLanding::FocusMoved) {
      trace("method_result: clipboard_paste focus moved before the chord -> no chord sent");
      return final_fallback(kFocusMismatch);
    }
    if (pasted && *pasted == PasteLanding::Taken) {
      trace("method_result: insert_method_used=clipboard_paste fallback_copied=false insert_outcome=" +
            std::string(pending));
      return InsertResult{"clipboard_paste", restored_focus_, false, std::string(pending)};
    } else if (pasted) {
      // The chord went out but the target has not asked for the text: typing it now could put
      // it in twice once the target acts on the chord, so it stays on the clipboard.
      trace(
          "method_result: clipboard_paste not taken by the target -> insert_method_used=clipboard_fallback "
          "fallback_copied=true insert_outcome=fallback_clipboard");
      return clipboard_fallback();
    }
    trace("method_result: clipboard_paste failed");
    const core::Result<void> typed_now = type_text_direct(ctx_, text, bounds);
    if (typed_now) {
      trace(
          "method_result: insert_method_used=direct_type fallback_copied=false insert_outcome=ok_direct_type (after "
          "clipboard failure)");
      return typed();
    }
    // The keys already typed went to the target; none went to the window that has the focus now.
    if (focus_moved(typed_now)) return final_fallback(kFocusMismatch);
    trace(
        "method_result: direct_type failed -> insert_method_used=clipboard_fallback fallback_copied=true "
        "insert_outcome=fallback_clipboard");
    return clipboard_fallback();
  }

  core::Result<InsertResult> clipboard_fallback() {
    Q_TRY_VOID(copy_text_fallback(ctx_, text_));
    trace("final_outcome: fallback_clipboard");
    return InsertResult{"clipboard_fallback", restored_focus_, true, "fallback_clipboard"};
  }

  static bool focus_moved(const core::Result<void>& typed) {
    return !typed && typed.error() == platform::kFocusMovedText;
  }
  static bool cut_short(const core::Result<void>& typed) {
    return !typed && typed.error() == platform::kTypingCutShortText;
  }

  InsertResult typed() const { return InsertResult{"direct_type", restored_focus_, false, "ok_direct_type"}; }

  const Context& ctx_;
  const std::uint64_t seq_;
  const std::string text_;
  const bool restore_focus_;
  const bool avoid_clipboard_;
  const std::chrono::steady_clock::time_point typing_deadline_;
  const bool tracing_;
  bool strict_ = false;
  std::optional<InsertTarget> target_;
  bool restored_focus_ = false;
  bool switched_apps_ = false;
  bool mouse_restore_used_ = false;
};

}  // namespace

core::Result<InsertTextOptions> read_insert_text_options(const core::Json& value) {
  InsertTextOptions options;
  if (value.is_object()) {
    if (auto it = value.find("restoreFocusTarget"); it != value.end()) {
      Q_TRY_ASSIGN(flag, read_flag(*it));
      options.restore_focus_target = flag;
    }
    if (auto it = value.find("avoidClipboardWhenWinDown"); it != value.end()) {
      Q_TRY_ASSIGN(flag, read_flag(*it));
      options.avoid_clipboard_when_win_down = flag;
    }
    return options;
  }
  if (value.is_array()) {
    if (value.size() != 2) {
      return core::err("invalid length " + std::to_string(value.size()) + ", expected " + std::string(kOptionsRecord) +
                       " with 2 elements");
    }
    Q_TRY_ASSIGN(restore, read_flag(value[0]));
    Q_TRY_ASSIGN(avoid, read_flag(value[1]));
    options.restore_focus_target = restore;
    options.avoid_clipboard_when_win_down = avoid;
    return options;
  }
  return core::err("invalid type: " + config::describe_json_value(value) + ", expected " + std::string(kOptionsRecord));
}

core::Json to_json(const InsertResult& result) {
  return core::record_json(result, core::field("method", &InsertResult::method),
                           core::field("restored_focus", &InsertResult::restored_focus),
                           core::field("fallback_copied", &InsertResult::fallback_copied),
                           core::field("insert_outcome", &InsertResult::insert_outcome));
}

PointerRestoreMode pointer_restore_mode_from_env(const core::Env& env) {
  const std::optional<std::string> value = env.lookup(core::kPointerRestoreModeVar);
  if (value && core::ascii_iequals(core::trim(*value), "strict")) return PointerRestoreMode::Strict;
  return PointerRestoreMode::Minimal;
}

core::Result<InsertResult> perform_text_insertion(const Context& ctx, std::string text, bool restore_focus,
                                                  bool avoid_clipboard_when_win_down) {
  const std::uint64_t seq = next_insert_sequence();
  // The page's wait began with its call, before this insertion's turn.
  const auto started = std::chrono::steady_clock::now();
  std::lock_guard turn(insertion_turn());
  // Whatever the page sends: a control from a peer's reply would reach a terminal as a key or
  // an escape sequence and could run a command there.
  return Run(ctx, seq, core::without_control_characters(text), restore_focus, avoid_clipboard_when_win_down, started)
      .go();
}

}  // namespace quillorin::insertion
