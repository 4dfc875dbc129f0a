#include "app/page_recovery.h"

#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "activity_log/activity_log.h"
#include "core/js_literal.h"
#include "core/text.h"
#include "dialog/dialog_layout.h"
#include "dialog/labels.h"

namespace quillorin::app {
namespace {

using core::Json;

// The argument that carries a dictation's text, of the run's steps that take one.
std::optional<std::string> dictation_text(const framework::Invocation& call) {
  const char* key = call.name == "insert_text"            ? "text"
                    : call.name == "rewrite_transcript"   ? "rawTranscript"
                    : call.name == "translate_transcript" ? "inputText"
                                                          : nullptr;
  const Json* args = std::get_if<Json>(&call.body);
  if (key == nullptr || args == nullptr || !args->is_object()) return std::nullopt;
  auto it = args->find(key);
  if (it == args->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool is_transcription(std::string_view name) {
  return name == "transcribe_audio" || name == "transcribe_audio_cloud_us";
}

struct Flight {
  std::string name;
  std::optional<std::string> text;
  std::uint64_t page = 0;  // the bar's page it was called from
};

}  // namespace

struct PageRecovery::Shared {
  framework::App& app;
  std::shared_ptr<platform::Clipboard> clipboard;
  Spawn spawn;
  Clock clock;
  framework::CommandHandler inner;

  std::mutex mu;
  std::map<std::uint64_t, Flight> flights;
  std::uint64_t next_id = 1;
  // Counts the bar's pages: a call answered after its page ended belongs to none that lives.
  std::uint64_t page = 1;
  std::deque<std::chrono::steady_clock::time_point> ends;
  // Whether the bar's page has a recording going (start_recording answered, nothing stopped it).
  bool recording = false;
  // The reloaded page has not called yet: its modules may not listen yet (WebKit reports the
  // load finished before the page's module scripts have run), so what it is to be told waits.
  bool page_waiting = false;
  std::vector<std::string> notices;

  Shared(framework::App& a, std::shared_ptr<platform::Clipboard> c, Spawn s, Clock k)
      : app(a), clipboard(std::move(c)), spawn(std::move(s)), clock(std::move(k)) {}

  void log(std::string level, std::string message) {
    (void)activity_log::append_activity_log(app, std::move(level), "window", std::move(message));
  }

  void tell_bar(std::string_view text) {
    {
      std::lock_guard lock(mu);
      if (page_waiting) {
        notices.emplace_back(text);
        return;
      }
    }
    eval_notice(text);
  }

  void eval_notice(std::string_view text) {
    auto bar = app.get_window(dialog::kFloatingBarLabel);
    if (!bar) return;
    std::string script = "window.dispatchEvent(new CustomEvent('";
    script.append(kPageRestartedEvent).append("', { detail: ");
    core::append_js_quoted_literal(script, text);
    script += " }));";
    (void)bar->eval(script);
  }

  // Off the main thread: a put waits for the clipboard's own thread.
  void keep_text(std::shared_ptr<Shared> self, std::string text, std::string stage) {
    if (!clipboard || core::is_blank(text)) return;
    spawn([self = std::move(self), text = std::move(text), stage = std::move(stage)] {
      if (auto put = self->clipboard->set_text(text, platform::ClipboardHistory::Allowed); !put) {
        self->log("error", "page_process_text_lost stage=" + stage + " error=" + put.error());
        return;
      }
      self->log("warn", "page_process_text_to_clipboard stage=" + stage);
      self->tell_bar(kRestartedTextCopiedText);
    });
  }

  // A call of a page that has ended answered: the transcript it brings has no page to go to.
  void late_answer(const std::shared_ptr<Shared>& self, const std::string& name, const core::Result<Json>& r) {
    if (!is_transcription(name) || !r.ok() || !r->is_object()) return;
    auto it = r->find("transcript");
    if (it != r->end() && it->is_string()) keep_text(self, it->get<std::string>(), "transcribe");
  }

  // A call made by the recovery itself, on the bar's behalf.
  void call(std::string name, Json args, std::function<void(core::Result<Json>)> reply) {
    framework::Invocation inv;
    inv.name = std::move(name);
    inv.body = std::move(args);
    inv.window_label = std::string(dialog::kFloatingBarLabel);
    inv.reply = std::move(reply);
    if (inner) (void)inner(std::move(inv));
  }
};

PageRecovery::PageRecovery(framework::App& app, std::shared_ptr<platform::Clipboard> clipboard, Spawn spawn,
                           Clock clock)
    : shared_(std::make_shared<Shared>(app, std::move(clipboard), std::move(spawn), std::move(clock))) {}

framework::CommandHandler PageRecovery::track(framework::CommandHandler inner) {
  shared_->inner = inner;
  return [shared = shared_, inner = std::move(inner)](framework::Invocation inv) -> bool {
    if (inv.window_label != dialog::kFloatingBarLabel) return inner(std::move(inv));
    std::uint64_t id = 0;
    std::vector<std::string> notices;
    {
      std::lock_guard lock(shared->mu);
      id = shared->next_id++;
      shared->flights.emplace(id, Flight{inv.name, dictation_text(inv), shared->page});
      if (inv.name == "stop_recording" || inv.name == "cancel_recording") shared->recording = false;
      // The new page calls: its modules run, and what it is to be told can go.
      if (shared->page_waiting) {
        shared->page_waiting = false;
        notices = std::exchange(shared->notices, {});
      }
    }
    for (const auto& text : notices) shared->eval_notice(text);
    auto reply = std::move(inv.reply);
    inv.reply = [shared, id, reply = std::move(reply)](core::Result<Json> r) {
      std::optional<Flight> flight;
      bool orphan = false;
      {
        std::lock_guard lock(shared->mu);
        if (auto it = shared->flights.find(id); it != shared->flights.end()) {
          flight = std::move(it->second);
          orphan = flight->page != shared->page;
          if (!orphan && flight->name == "start_recording" && r.ok()) shared->recording = true;
          shared->flights.erase(it);
        }
      }
      if (orphan) shared->late_answer(shared, flight->name, r);
      if (reply) reply(std::move(r));
    };
    const bool taken = inner(std::move(inv));
    if (!taken) {
      std::lock_guard lock(shared->mu);
      shared->flights.erase(id);
    }
    return taken;
  };
}

void PageRecovery::on_window_event(const framework::WindowEvent& event) {
  if (event.kind != framework::WindowEventKind::PageProcessEnded) return;
  framework::App& app = shared_->app;
  if (event.label != dialog::kFloatingBarLabel) {
    // The dialogs' pages ran in the same process; the reloaded bar knows of no dialog, as at
    // start-up, so they close rather than come back beside it.
    if (auto w = app.get_window(event.label)) (void)w->destroy();
    return;
  }

  const auto now = shared_->clock();
  std::optional<std::string> text;
  bool inserting = false;
  bool recording = false;
  std::size_t ends = 0;
  {
    std::lock_guard lock(shared_->mu);
    shared_->ends.push_back(now);
    while (!shared_->ends.empty() && now - shared_->ends.front() >= kPageEndsWindow) shared_->ends.pop_front();
    ends = shared_->ends.size();
    // The calls in flight now belong to a page that is gone.
    for (const auto& [id, f] : shared_->flights) {
      if (f.page != shared_->page) continue;
      if (f.name == "insert_text") inserting = true;
      if (f.name == "start_recording") recording = true;
      if (f.text) text = f.text;  // the latest step's text
    }
    recording = recording || shared_->recording;
    shared_->recording = false;
    shared_->page_waiting = true;
    ++shared_->page;
  }
  const bool give_up = ends >= kPageEndsAllowed;
  shared_->log(give_up ? "error" : "warn", "page_process_ended window=" + event.label + " reason=" + event.reason +
                                               " ends_in_last_minute=" + std::to_string(ends) +
                                               " action=" + (give_up ? "exit" : "reload"));

  // An insertion under way finishes by itself (in the target or on the clipboard); a text still
  // on its way to it is kept on the clipboard.
  if (text && !inserting) shared_->keep_text(shared_, *text, "in_flight");
  // The capture has no page left to stop it (asked also when no recording was known: a stop
  // with nothing recording changes nothing).
  shared_->call("cancel_recording", Json::object(), [shared = shared_, recording](core::Result<Json> r) {
    if (!recording) return;
    if (!r.ok()) {
      shared->log("error", "page_process_recording_not_stopped error=" + r.error());
      return;
    }
    shared->log("warn", "page_process_recording_stopped");
    shared->tell_bar(kRestartedRecordingStoppedText);
  });
  // The settings' open mark goes with them (the foreground goes back to where the user was).
  shared_->call("set_settings_open", Json{{"open", false}}, {});
  dialog::close_all_settings_dialogs(app);

  if (give_up) {
    std::cerr << "[window] The page process ended " << ends << " times within "
              << std::chrono::duration_cast<std::chrono::seconds>(kPageEndsWindow).count()
              << " seconds (last: " << event.reason << "); Quillorin exits." << std::endl;
    app.exit(kPageProcessFailureExitCode);
    return;
  }
  if (auto bar = app.get_window(dialog::kFloatingBarLabel)) {
    if (auto r = bar->reload(); !r)
      shared_->log("error", "page_reload_failed window=" + event.label + " error=" + r.error());
  }
}

}  // namespace quillorin::app
