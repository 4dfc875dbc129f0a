#pragma once
// The rewrite command: spoken commands first, then one rewrite run per request id at a time.
// The first request with an id owns the run; requests with the same id that arrive meanwhile wait
// (at most 10 s) for the owner's outcome and answer with it.
//
// Threads: each request starts on its own command task and never blocks it: the owner's run waits
// through a job completion, a waiter through the owner's wake-up or its timer. The in-flight
// registry and each shared result are locked only for a lookup, an insertion, a removal or a copy,
// never across a wait, a run or a log append.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "language_model/rewrite_run.h"
#include "state/app_state.h"

namespace quillorin::language_model {

/// How long a duplicate request waits for its owner; logged and reported as 10000.
inline constexpr std::chrono::milliseconds kCoalescedWaitLimit{10000};

/// The arguments of rewrite_transcript as decoded.
struct RewriteRequest {
  std::string raw_transcript;
  std::optional<std::uint8_t> tone;
  std::optional<std::string> profanity_mode;
  std::optional<std::string> model;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::string> rewrite_req_id;
  std::optional<std::uint64_t> frontend_dispatch_ms;
};

/// Hands `done` the owner's published outcome, or none when `limit` passed first (or the result
/// lock was poisoned, which leaves nothing to find): at once when it is published already, else
/// from the owner's wake-up or the runtime's timer. Nothing waits meanwhile.
void wait_for_owner_result(core::Runtime& runtime, std::shared_ptr<state::SharedRewriteResult> shared,
                           std::chrono::milliseconds limit,
                           std::function<void(std::optional<core::Result<std::string>>)> done);

/// The body of rewrite_transcript; `done` receives the reply. `wait_limit` is kCoalescedWaitLimit;
/// tests shorten it (the texts still say 10000).
void rewrite_transcript(const RewriteBackend& backend, const RewriteRequest& request, RewriteDone done,
                        std::chrono::milliseconds wait_limit = kCoalescedWaitLimit);

}  // namespace quillorin::language_model
