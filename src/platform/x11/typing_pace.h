#pragma once
// How long typing takes and may take: the deadline every wait of a run ends by, and what the
// rest of a text will cost at what the last keyboard-map changes cost.

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>

#include "platform/x11/typing_plan.h"

namespace quillorin::platform::x11 {

class TypingPace {
 public:
  using Clock = std::chrono::steady_clock;

  // What a typed key costs the target, and a keyboard-map change with its waits before the first
  // ones were timed (the window manager takes 100-400 ms for one on a busy Xvfb).
  static constexpr std::chrono::milliseconds kKeyCost{1};
  static constexpr std::chrono::milliseconds kFirstChangeCost{300};

  // The time by which the typing in progress is to be over (none: no bound).
  void set_deadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }
  // The run's bound for a wait of at most `limit`.
  std::chrono::milliseconds within(std::chrono::milliseconds limit) const;
  Clock::time_point until(std::chrono::milliseconds limit) const { return Clock::now() + within(limit); }
  bool past_deadline() const { return deadline_ && Clock::now() > *deadline_; }
  // Whether the chunks planned would be typed by the deadline when begun at `now`.
  bool in_time(std::span<const PlannedChunk> chunks, Clock::time_point now) const {
    return !deadline_ || now + estimate(chunks) <= *deadline_;
  }

  // A change (with the waits before it) took `took`.
  void note_change(std::chrono::microseconds took);
  // The median of the last changes' costs: a target that stalled once (a pause of its own) does
  // not make the rest of a text look too slow, one that stalls at every chunk does.
  std::chrono::microseconds change_cost() const;
  // What typing the chunks will take, with a margin.
  std::chrono::milliseconds estimate(std::span<const PlannedChunk> chunks) const;

 private:
  std::optional<Clock::time_point> deadline_;
  std::array<std::chrono::microseconds, 5> recent_costs_ = {kFirstChangeCost, kFirstChangeCost, kFirstChangeCost,
                                                            kFirstChangeCost, kFirstChangeCost};
  std::size_t next_cost_ = 0;
};

// Without a target to ask (no focus window, no RECORD extension), how long a keycode's reuse
// waits after `keys` were typed since the last change: clients fetch the new map when they next
// translate a key.
std::chrono::microseconds settle_time(std::size_t keys);

}  // namespace quillorin::platform::x11
