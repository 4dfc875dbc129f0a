/*
 * Turns recent measurements into waiting times: waits are cut to the deadline, and each noted
 * change overwrites the oldest entry of a small ring whose median prices the changes in an
 * estimate.
 */
#include "platform/x11/typing_pace.h"

#include <algorithm>

namespace quillorin::platform::x11 {
namespace {

using namespace std::chrono_literals;

constexpr auto kRemapSettle = 50ms;
constexpr auto kRemapSettlePerKey = 1000us;
constexpr auto kRemapSettleMax = 250ms;

}  // namespace

std::chrono::milliseconds TypingPace::within(std::chrono::milliseconds limit) const {
  if (!deadline_) return limit;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now());
  // Past the deadline this gives 0, not a negative wait.
  return std::clamp(left, std::chrono::milliseconds(0), limit);
}

void TypingPace::note_change(std::chrono::microseconds took) {
  recent_costs_[next_cost_] = took;
  next_cost_ = (next_cost_ + 1) % recent_costs_.size();
}

std::chrono::microseconds TypingPace::change_cost() const {
  // nth_element reorders its input, so it gets a copy: the ring's order tells which cost is
  // oldest.
  auto costs = recent_costs_;
  std::nth_element(costs.begin(), costs.begin() + costs.size() / 2, costs.end());
  return costs[costs.size() / 2];
}

std::chrono::milliseconds TypingPace::estimate(std::span<const PlannedChunk> chunks) const {
  std::size_t changes = 0;
  std::size_t keys = 0;
  for (const PlannedChunk& c : chunks) {
    changes += c.map_change ? 1 : 0;
    keys += c.keys;
  }
  const auto cost = change_cost() * changes + kKeyCost * keys;
  // 2 changes at 300 ms and 100 keys give 700 ms, or 875 ms with the quarter added.
  return std::chrono::duration_cast<std::chrono::milliseconds>(cost * 5 / 4);
}

std::chrono::microseconds settle_time(std::size_t keys) {
  // 48 keys wait 98 ms; from 200 keys on the cap holds.
  return std::min<std::chrono::microseconds>(kRemapSettle + kRemapSettlePerKey * keys, kRemapSettleMax);
}

}  // namespace quillorin::platform::x11
