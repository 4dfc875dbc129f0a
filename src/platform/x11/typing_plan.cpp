/*
 * Turns text into keystrokes, lending spare keycodes to characters the layout lacks. plan_chunk
 * builds one chunk's strokes and map changes from the spares' present state, with find_slot
 * picking each place, while plan_text only simulates the whole text by chunk number to count keys
 * and changes. The keyboard view is read and not altered, so a chunk's strokes are right only once
 * its changes are in force.
 */
#include "platform/x11/typing_plan.h"

#include <algorithm>
#include <limits>

namespace quillorin::platform::x11 {
namespace {

bool is_key_char(char32_t c) { return c == U'\n' || c == U'\t'; }

}  // namespace

Keysym keysym_of(char32_t c) {
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return static_cast<Keysym>(c);
  // U+20AC, the euro sign, becomes 0x010020AC.
  return static_cast<Keysym>(0x01000000u + c);
}

std::optional<Slot> find_slot(Keysym sym, const std::set<Slot>& keep, std::span<const Spare> spares, int levels,
                              int turn) {
  // A character already in place needs no map change, so `free` is not asked here.
  for (const Spare& s : spares) {
    for (int level = 0; level < levels; ++level) {
      // A slot of this chunk's own has been given another character already.
      if (s.syms[level] == sym && keep.count(Slot{s.code, level}) == 0) return Slot{s.code, level};
    }
  }
  std::optional<Slot> best;
  std::uint64_t best_use = std::numeric_limits<std::uint64_t>::max();
  for (const Spare& s : spares) {
    const Slot slot{s.code, turn};
    if (keep.count(slot) != 0 || !s.free[turn]) continue;
    // An empty slot counts as unused whatever `used` says; among equals the first spare wins, as
    // only a smaller use replaces the best.
    const std::uint64_t use = s.syms[turn] == kNoSyms[0] ? 0 : s.used[turn];
    if (use < best_use) {
      best = slot;
      best_use = use;
    }
  }
  return best;
}

std::size_t free_slots(std::span<const Spare> spares, int level) {
  return static_cast<std::size_t>(
      std::count_if(spares.begin(), spares.end(), [&](const Spare& s) { return s.free[level]; }));
}

bool needs_new_character(std::span<const char32_t> chars, const KeyboardView& keyboard, std::size_t chunk_keys) {
  const auto carried = [&](Keysym sym) {
    return std::any_of(keyboard.spares.begin(), keyboard.spares.end(),
                       [&](const Spare& s) { return s.syms[0] == sym || s.syms[1] == sym; });
  };
  const std::span<const char32_t> next = chars.first(std::min(chunk_keys, chars.size()));
  // Line feed and tab are left out because plan_chunk does not put them on spares.
  return std::any_of(next.begin(), next.end(), [&](char32_t c) {
    return !is_key_char(c) && keyboard.layout.count(c) == 0 && !carried(keysym_of(c));
  });
}

ChunkPlan plan_chunk(std::span<const char32_t> chars, const KeyboardView& keyboard, int turn, std::size_t chunk_keys) {
  ChunkPlan plan;
  const int levels = keyboard.shift != 0 ? 2 : 1;
  std::map<Keysym, Slot> assigned;
  const auto syms_of = [&](Keycode code) {
    const auto it =
        std::find_if(keyboard.spares.begin(), keyboard.spares.end(), [&](const Spare& s) { return s.code == code; });
    return it == keyboard.spares.end() ? kNoSyms : it->syms;
  };
  for (; plan.chars < chars.size() && plan.strokes.size() < chunk_keys; ++plan.chars) {
    const char32_t c = chars[plan.chars];
    const auto own = keyboard.layout.find(c);
    if (is_key_char(c)) {
      // Return and Tab must be plain keys of the layout; one that needs Shift is refused too.
      // Strokes gathered before it stay in the plan, so `untypable` has to be looked at first.
      if (own == keyboard.layout.end() || own->second.shift) {
        plan.untypable = c;
        return plan;
      }
      plan.strokes.push_back(own->second);
      continue;
    }
    // A layout character that needs Shift falls through to a spare keycode when there is no Shift
    // key.
    if (own != keyboard.layout.end() && (!own->second.shift || keyboard.shift != 0)) {
      plan.strokes.push_back(own->second);
      continue;
    }
    const Keysym sym = keysym_of(c);
    auto it = assigned.find(sym);
    if (it == assigned.end()) {
      // The second character of a keycode is typed with Shift.
      const std::optional<Slot> slot = find_slot(sym, plan.slots, keyboard.spares, levels, turn);
      // Without a slot the chunk ends before this character; if it is the first, the plan comes
      // back empty.
      if (!slot) break;
      if (syms_of(slot->code)[slot->level] != sym) {
        // The change starts from both present characters, so replacing one level leaves the other
        // as it was.
        auto [change, added] = plan.changes.try_emplace(slot->code, syms_of(slot->code));
        change->second[slot->level] = sym;
      }
      it = assigned.emplace(sym, *slot).first;
      plan.slots.insert(*slot);
    }
    plan.strokes.push_back({it->second.code, it->second.level == 1});
  }
  return plan;
}

std::vector<PlannedChunk> plan_text(std::span<const char32_t> chars, const KeyboardView& keyboard,
                                    std::size_t chunk_keys) {
  // Each character on a keycode, with the chunk it was last typed in; a keycode may take
  // another character once a change came after that chunk.
  std::map<Keysym, int> carried;
  for (const Spare& s : keyboard.spares) {
    for (Keysym sym : s.syms) {
      if (sym != kNoSyms[0]) carried[sym] = -1;
    }
  }
  const std::size_t spares = keyboard.spares.size();
  const std::size_t slots = spares * 2;
  // With 3 spares carrying 4 characters, 6 - 4 = 2 places can be filled before a character must be
  // replaced.
  std::size_t empties = slots > carried.size() ? slots - carried.size() : 0;
  std::vector<PlannedChunk> out;
  int chunk = 0;
  int last_change = 0;
  for (std::size_t i = 0; i < chars.size();) {
    std::size_t strokes = 0;
    std::size_t added = 0;
    bool changed = false;
    for (; i < chars.size() && strokes < chunk_keys; ++i, ++strokes) {
      const char32_t c = chars[i];
      if (is_key_char(c) || keyboard.layout.count(c) != 0) continue;
      const Keysym sym = keysym_of(c);
      if (auto it = carried.find(sym); it != carried.end()) {
        it->second = chunk;
        continue;
      }
      // A chunk gives new characters to one level of the spares.
      if (added == spares) break;
      if (empties > 0) {
        --empties;
      } else {
        auto victim = carried.end();
        for (auto it = carried.begin(); it != carried.end(); ++it) {
          // Only a character last typed before the latest change may go, the longest unused first.
          // Those there from the start have -1, below the initial last_change of 0, so they can go
          // at once.
          if (it->second < last_change && (victim == carried.end() || it->second < victim->second)) victim = it;
        }
        if (victim == carried.end()) break;
        carried.erase(victim);
      }
      carried[sym] = chunk;
      ++added;
      changed = true;
    }
    if (strokes == 0) {
      // Without a spare keycode no change makes room: the rest cannot be typed.
      if (spares == 0) break;
      // A probe proves the chunks before read.
      out.push_back({0, true});
      // `chunk` stays, as the probe types nothing: if chunk 3 was the last typed, last_change
      // becomes 4 and its characters can be replaced on the retry.
      last_change = chunk;
      continue;
    }
    if (changed) last_change = chunk;
    out.push_back({strokes, changed});
    ++chunk;
  }
  return out;
}

}  // namespace quillorin::platform::x11
