#include "language_model/rewrite_command.h"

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

std::optional<core::Result<std::string>> wait_for_owner_result(SharedRewriteResult& shared,
                                                               std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Registering for the next wake-up before looking: a publication between the look and the
    // wait is not missed.
    const std::uint64_t seen = shared.ready.generation();
    if (auto guard = shared.outcome.lock(); guard.ok() && (*guard)->has_value()) return **guard;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
    shared.ready.wait_for(seen, left);
  }
}

core::Result<std::string> rewrite_transcript(const RewriteBackend& backend, const RewriteRequest& request,
                                             std::chrono::milliseconds wait_limit) {
  std::string_view trimmed = core::trim(request.raw_transcript);
  if (trimmed.empty()) return std::string();
  framework::App& app = *backend.app;

  std::string text = postprocess::replace_spoken_commands(trimmed);
  const std::string id = settle_request_id(request.rewrite_req_id);
  const auto request_clock = std::chrono::steady_clock::now();

  auto& registry = backend.state->rewrite_in_flight;
  std::shared_ptr<SharedRewriteResult> shared;
  bool owner = false;
  {
    auto guard = registry.lock();
    if (!guard.ok()) return core::err("REWRITE_REQ_IN_FLIGHT_LOCK_ERROR: " + guard.error());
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
    if (auto published = wait_for_owner_result(*shared, wait_limit)) return std::move(*published);
    const std::string limit_ms = std::to_string(kCoalescedWaitLimit.count());
    log_line(app, "warn",
             "rewrite_req_id=" + id + " rewrite_backend_outcome=error coalesced_wait_timeout_ms=" + limit_ms);
    unregister_if_own(registry, id, shared);
    return core::err("REWRITE_BACKEND_TIMEOUT req_id=" + id + " coalesced_wait_timeout_ms=" + limit_ms);
  }

  RewriteInputs inputs{std::move(text),    request.tone, request.profanity_mode,       request.model,
                       request.timeout_ms, id,           request.frontend_dispatch_ms, request_clock};
  std::optional<core::Result<std::string>> run;
  try {
    run.emplace(run_rewrite_backend(backend, inputs));
  } catch (...) {
    // Waiters must be released whatever happened inside the run.
    const std::uint64_t n = elapsed_ms(request_clock);
    log_rewrite_timing(app, id, request.frontend_dispatch_ms, 0, std::nullopt, n, n, "error");
    log_line(app, "error", "rewrite_req_id=" + id + " rewrite_backend_panic=owner_future");
    run.emplace(core::err("REWRITE_BACKEND_ERROR req_id=" + id + " cause=panic"));
  }
  core::Result<std::string>& outcome = *run;

  log_line(app, "info", "rewrite_req_id=" + id + " rewrite_backend_finalize=owner outcome=" + outcome_class(outcome));

  if (auto guard = shared->outcome.lock(); guard.ok()) **guard = outcome;
  shared->ready.notify_all();
  unregister_if_own(registry, id, shared);
  return std::move(outcome);
}

}  // namespace quillorin::language_model
