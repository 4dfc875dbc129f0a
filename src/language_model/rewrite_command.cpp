#include "language_model/rewrite_command.h"

#include <atomic>
#include <utility>

#include "activity_log/activity_log.h"
#include "core/text.h"
#include "postprocess/spoken_commands.h"

namespace quillorin::language_model {
namespace {

using state::SharedRewriteResult;
using Registry = std::unordered_map<std::string, std::shared_ptr<SharedRewriteResult>>;

std::string settle_request_id(const std::optional<std::string>& given) {
  if (given) {
    std::string_view id = core::trim(*given);
    if (!id.empty()) return std::string(id);
  }
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return "rewrite-" + std::to_string(ms);
}

void log_line(framework::App& app, const char* level, std::string message) {
  (void)activity_log::append_activity_log(app, level, "rewrite", std::move(message));
}

// Removes the entry under `id` only while it is still `mine`: an entry that another owner
// registered after an early removal belongs to that owner's run.
void unregister_if_own(core::Poisonable<Registry>& registry, const std::string& id,
                       const std::shared_ptr<SharedRewriteResult>& mine) {
  auto guard = registry.lock();
  if (!guard.ok()) return;
  auto it = (*guard)->find(id);
  if (it != (*guard)->end() && it->second == mine) (*guard)->erase(it);
}

const char* outcome_class(const core::Result<std::string>& outcome) {
  if (outcome.ok()) return "ok";
  const std::string& e = outcome.error();
  if (e.find("TIMEOUT") != std::string::npos || e.find("timeout") != std::string::npos) return "timeout";
  return "error";
}

}  // namespace

void wait_for_owner_result(core::Runtime& runtime, std::shared_ptr<SharedRewriteResult> shared,
                           std::chrono::milliseconds limit,
                           std::function<void(std::optional<core::Result<std::string>>)> done) {
  struct Wait {
    std::shared_ptr<SharedRewriteResult> shared;
    std::function<void(std::optional<core::Result<std::string>>)> done;
    std::atomic<bool> over{false};
    std::function<void()> look;

    void finish(std::optional<core::Result<std::string>> outcome) {
      if (over.exchange(true)) return;
      done(std::move(outcome));
    }
  };
  auto wait = std::make_shared<Wait>();
  wait->shared = std::move(shared);
  wait->done = std::move(done);
  // Registering for the next wake-up before looking: a publication between the look and the
  // registration is not missed.
  wait->look = [weak = std::weak_ptr<Wait>(wait)] {
    auto w = weak.lock();
    if (!w || w->over.load()) return;
    const std::uint64_t seen = w->shared->ready.generation();
    std::optional<core::Result<std::string>> published;
    if (auto guard = w->shared->outcome.lock(); guard.ok() && (*guard)->has_value()) published = **guard;
    if (published) return w->finish(std::move(published));
    // Held weakly: the registration stays with the shared result, which this wait holds, and the
    // limit's timer keeps the wait alive until it ends.
    w->shared->ready.on_notify(seen, [weak = std::weak_ptr<Wait>(w)] {
      auto again = weak.lock();
      if (!again) return;
      if (auto look = again->look) look();
    });
  };
  // The first look comes before the limit's timer, so a result already published wins even
  // against a zero limit.
  if (auto look = wait->look) look();
  if (!wait->over.load()) runtime.after(limit, [wait] { wait->finish(std::nullopt); });
}

void rewrite_transcript(const RewriteBackend& backend, const RewriteRequest& request, RewriteDone done,
                        std::chrono::milliseconds wait_limit) {
  std::string_view trimmed = core::trim(request.raw_transcript);
  if (trimmed.empty()) return done(std::string());
  framework::App& app = *backend.app;

  std::string text = postprocess::replace_spoken_commands(trimmed);
  const std::string id = settle_request_id(request.rewrite_req_id);
  const auto request_clock = std::chrono::steady_clock::now();

  auto& registry = backend.state->rewrite_in_flight;
  std::shared_ptr<SharedRewriteResult> shared;
  bool owner = false;
  {
    auto guard = registry.lock();
    if (!guard.ok()) return done(core::err("REWRITE_REQ_IN_FLIGHT_LOCK_ERROR: " + guard.error()));
    auto it = (*guard)->find(id);
    if (it != (*guard)->end()) {
      shared = it->second;
    } else {
      shared = std::make_shared<SharedRewriteResult>();
      (*guard)->emplace(id, shared);
      owner = true;
    }
  }

  if (!owner) {
    log_line(app, "info", "rewrite_req_id=" + id + " rewrite_backend_outcome=coalesced_wait");
    wait_for_owner_result(
        *backend.runtime, shared, wait_limit,
        [&app, &registry, id, shared, done = std::move(done)](std::optional<core::Result<std::string>> published) {
          if (published) return done(std::move(*published));
          const std::string limit_ms = std::to_string(kCoalescedWaitLimit.count());
          log_line(app, "warn",
                   "rewrite_req_id=" + id + " rewrite_backend_outcome=error coalesced_wait_timeout_ms=" + limit_ms);
          unregister_if_own(registry, id, shared);
          done(core::err("REWRITE_BACKEND_TIMEOUT req_id=" + id + " coalesced_wait_timeout_ms=" + limit_ms));
        });
    return;
  }

  // The owner's end, whichever way the run ends: published to the waiters, then answered.
  auto finalize = std::make_shared<RewriteDone>([&app, &registry, id, shared,
                                                 done = std::move(done)](core::Result<std::string> outcome) {
    log_line(app, "info", "rewrite_req_id=" + id + " rewrite_backend_finalize=owner outcome=" + outcome_class(outcome));
    if (auto guard = shared->outcome.lock(); guard.ok()) **guard = outcome;
    shared->ready.notify_all();
    unregister_if_own(registry, id, shared);
    done(std::move(outcome));
  });
  // Waiters must be released whatever happened inside the run.
  auto panic = [&app, id, finalize, frontend = request.frontend_dispatch_ms, request_clock] {
    const std::uint64_t n = elapsed_ms(request_clock);
    log_rewrite_timing(app, id, frontend, 0, std::nullopt, n, n, "error");
    log_line(app, "error", "rewrite_req_id=" + id + " rewrite_backend_panic=owner_future");
    (*finalize)(core::err("REWRITE_BACKEND_ERROR req_id=" + id + " cause=panic"));
  };

  RewriteInputs inputs{std::move(text),    request.tone, request.profanity_mode,       request.model,
                       request.timeout_ms, id,           request.frontend_dispatch_ms, request_clock};
  auto started = std::make_shared<std::atomic<bool>>(false);
  try {
    run_rewrite_backend(
        backend, std::move(inputs),
        [finalize, started](core::Result<std::string> outcome) {
          started->store(true);
          (*finalize)(std::move(outcome));
        },
        [panic, started] {
          started->store(true);
          panic();
        });
  } catch (...) {
    // A failure before the run handed over its outcome; one that came after it is the caller's.
    if (!started->exchange(true)) panic();
  }
}

}  // namespace quillorin::language_model
