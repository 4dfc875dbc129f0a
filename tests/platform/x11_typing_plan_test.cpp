// How typing cuts a text into chunks and what the rest of it will cost, on pictures of a
// keyboard: no display.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/x11/typing_pace.h"
#include "platform/x11/typing_plan.h"

namespace quillorin::platform::x11 {
namespace {

using namespace std::chrono_literals;

constexpr Keycode kShift = 50;
constexpr Keycode kReturn = 36;
constexpr Keycode kTab = 23;

// A US-like layout: the lower-case letters on 24.., Shift gives the capitals; Return and Tab.
KeyboardView us(std::vector<Spare> spares = {}, Keycode shift = kShift) {
  KeyboardView k;
  for (char32_t c = U'a'; c <= U'z'; ++c) {
    const auto code = static_cast<Keycode>(24 + (c - U'a'));
    k.layout[c] = {code, false};
    k.layout[c - U'a' + U'A'] = {code, true};
  }
  k.layout[U' '] = {65, false};
  k.layout[U'\n'] = {kReturn, false};
  k.layout[U'\t'] = {kTab, false};
  k.shift = shift;
  k.spares = std::move(spares);
  return k;
}

// An empty spare keycode, and one carrying characters (each level's last keys read unless told).
Spare empty(Keycode code) { return {code, kNoSyms, {true, true}, {0, 0}}; }
Spare carrying(Keycode code, char32_t alone, char32_t shifted = 0, std::array<bool, 2> free = {true, true},
               std::array<std::uint64_t, 2> used = {1, 1}) {
  return {code, {alone != 0 ? keysym_of(alone) : 0, shifted != 0 ? keysym_of(shifted) : 0}, free, used};
}

std::u32string text(const char32_t* s) { return s; }

TEST(TypingPlan, KeysymOfCharacters) {
  EXPECT_EQ(keysym_of(U'a'), 0x61u);
  EXPECT_EQ(keysym_of(U'é'), 0xE9u);  // Latin-1: the code point
  EXPECT_EQ(keysym_of(U'\u00A0'), 0xA0u);
  EXPECT_EQ(keysym_of(U'\u007F'), 0x0100007Fu);  // DEL is no Latin-1 keysym
  EXPECT_EQ(keysym_of(U'ж'), 0x01000436u);
  EXPECT_EQ(keysym_of(U'\U0001F600'), 0x0101F600u);
}

TEST(TypingPlan, ChunkTable) {
  struct Case {
    const char* name;
    std::u32string chars;
    KeyboardView keyboard;
    int turn;
    std::size_t chunk_keys;
    std::vector<Stroke> strokes;
    std::map<Keycode, Syms> changes;
    std::size_t chars_typed;
  };
  const Keysym alpha = keysym_of(U'α');
  const Keysym beta = keysym_of(U'β');
  const Keysym gamma = keysym_of(U'γ');
  const Case cases[] = {
      {"layout keys, Shift for capitals, Return and Tab",
       U"aB\n\t",
       us(),
       0,
       kChunkKeys,
       {{24, false}, {25, true}, {kReturn, false}, {kTab, false}},
       {},
       4},
      {"the key bound ends the chunk",
       U"abcdef",
       us(),
       0,
       4,
       {{24, false}, {25, false}, {26, false}, {27, false}},
       {},
       4},
      {"missing characters go on free spares, a repeat on the same one",
       U"aαβα",
       us({empty(200), empty(201)}),
       0,
       kChunkKeys,
       {{24, false}, {200, false}, {201, false}, {200, false}},
       {{200, {alpha, 0}}, {201, {beta, 0}}},
       4},
      {"the other level's character stays on a changed keycode",
       U"γ",
       us({carrying(200, U'α', U'β', {true, true})}),
       1,
       kChunkKeys,
       {{200, true}},
       {{200, {alpha, gamma}}},
       1},
      {"a character carried with Shift is typed with it, unchanged",
       U"β",
       us({carrying(200, U'α', U'β')}),
       0,
       kChunkKeys,
       {{200, true}},
       {},
       1},
      {"without a Shift key a shifted character is not reused and a capital needs a spare",
       U"βA",
       us({carrying(200, U'α', U'β'), empty(201), empty(202)}, 0),
       0,
       kChunkKeys,
       {{201, false}, {202, false}},
       {{201, {beta, 0}}, {202, {keysym_of(U'A'), 0}}},
       2},
      {"the chunk ends where no spare may take a character",
       U"aαβγb",
       us({empty(200), empty(201)}),
       0,
       kChunkKeys,
       {{24, false}, {200, false}, {201, false}},
       {{200, {alpha, 0}}, {201, {beta, 0}}},
       3},
      {"a slot whose keys are not read yet is skipped",
       U"γ",
       us({carrying(200, U'α', 0, {false, true}), empty(201)}),
       0,
       kChunkKeys,
       {{201, false}},
       {{201, {gamma, 0}}},
       1},
      {"the longest unused slot goes first",
       U"γ",
       us({carrying(200, U'α', 0, {true, true}, {5, 0}), carrying(201, U'β', 0, {true, true}, {2, 0})}),
       0,
       kChunkKeys,
       {{201, false}},
       {{201, {gamma, 0}}},
       1},
      {"a slot given another character is not typed with its old one",
       U"βα",
       us({carrying(200, U'α')}),
       0,
       kChunkKeys,
       {{200, false}},
       {{200, {beta, 0}}},
       1},
      {"nothing fits: no stroke", U"α", us({carrying(200, U'β', 0, {false, false})}), 0, kChunkKeys, {}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChunkPlan plan = plan_chunk(c.chars, c.keyboard, c.turn, c.chunk_keys);
    EXPECT_FALSE(plan.untypable);
    EXPECT_EQ(plan.strokes, c.strokes);
    EXPECT_EQ(plan.changes, c.changes);
    EXPECT_EQ(plan.chars, c.chars_typed);
    // Every stroke on a spare is one of the chunk's slots.
    for (const Stroke& s : plan.strokes) {
      if (s.code >= 200) {
        EXPECT_EQ(plan.slots.count(Slot{s.code, s.shift ? 1 : 0}), 1u);
      }
    }
  }
}

TEST(TypingPlan, LineBreakOrTabWithoutItsKeyStopsTheChunk) {
  KeyboardView no_return = us({empty(200)});
  no_return.layout.erase(U'\n');
  const ChunkPlan plan = plan_chunk(text(U"a\nb"), no_return, 0);
  ASSERT_TRUE(plan.untypable);
  EXPECT_EQ(*plan.untypable, U'\n');

  KeyboardView shifted_tab = us();
  shifted_tab.layout[U'\t'] = {kTab, true};
  EXPECT_EQ(plan_chunk(text(U"\t"), shifted_tab, 0).untypable, U'\t');
}

TEST(TypingPlan, NeedsNewCharacterLooksAtTheNextChunkOnly) {
  const KeyboardView keyboard = us({carrying(200, U'α', U'β')});
  EXPECT_FALSE(needs_new_character(text(U"Hello\n\tthere"), keyboard));
  EXPECT_FALSE(needs_new_character(text(U"αβα"), keyboard));  // carried, either level
  EXPECT_TRUE(needs_new_character(text(U"abγ"), keyboard));
  EXPECT_FALSE(needs_new_character(text(U"abγ"), keyboard, 2));
  EXPECT_EQ(free_slots(std::vector{carrying(200, U'α', 0, {false, true}), empty(201)}, 0), 1u);
}

TEST(TypingPlan, TextTable) {
  struct Case {
    const char* name;
    std::u32string chars;
    KeyboardView keyboard;
    std::size_t chunk_keys;
    std::vector<PlannedChunk> chunks;
  };
  const Case cases[] = {
      {"layout only: chunks of the key bound, no change",
       std::u32string(100, U'a') + U"\n\t",
       us(),
       kChunkKeys,
       {{48, false}, {48, false}, {6, false}}},
      {"carried characters need no change", U"αβα", us({carrying(200, U'α', U'β')}), kChunkKeys, {{3, false}}},
      {"a chunk gives new characters to one level of the spares",
       U"αβγδ",
       us({empty(200), empty(201)}),
       kChunkKeys,
       {{2, true}, {2, true}}},
      {"a keycode is given another character once a change came after its last chunk",
       U"αβγ",
       us({empty(200)}),
       kChunkKeys,
       {{1, true}, {1, true}, {1, true}}},
      {"a probe when every carried character was typed in the chunk just before",
       U"αβαβγ",
       us({empty(200)}),
       kChunkKeys,
       {{1, true}, {3, true}, {0, true}, {1, true}}},
      {"without a spare the plan ends at the first character none can carry", U"abαc", us(), kChunkKeys, {{2, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan_text(c.chars, c.keyboard, c.chunk_keys), c.chunks);
  }
}

TEST(TypingPace, MedianOfTheLastFiveChanges) {
  TypingPace pace;
  EXPECT_EQ(pace.change_cost(), TypingPace::kFirstChangeCost);
  // One stall does not make the rest look slow; one at every change does.
  pace.note_change(1800ms);
  pace.note_change(1800ms);
  EXPECT_EQ(pace.change_cost(), 300ms);
  pace.note_change(1800ms);
  EXPECT_EQ(pace.change_cost(), 1800ms);
  for (int i = 0; i < 3; ++i) pace.note_change(40ms);
  EXPECT_EQ(pace.change_cost(), 40ms);
}

TEST(TypingPace, EstimateAgainstTheDeadline) {
  TypingPace pace;
  const std::vector<PlannedChunk> chunks = {{48, false}, {10, true}, {0, true}};
  // Two changes at 300 ms and 58 keys at 1 ms, with a quarter more.
  EXPECT_EQ(pace.estimate(chunks), 822ms);
  const auto now = TypingPace::Clock::now();
  EXPECT_TRUE(pace.in_time(chunks, now));  // no deadline
  pace.set_deadline(now + 822ms);
  EXPECT_TRUE(pace.in_time(chunks, now));
  EXPECT_FALSE(pace.in_time(chunks, now + 1ms));
  EXPECT_LE(pace.within(5s), 822ms);  // what is left, not the wait's own limit
  pace.set_deadline(now + 1h);
  EXPECT_EQ(pace.within(2s), 2s);
  pace.set_deadline(now - 1ms);
  EXPECT_TRUE(pace.past_deadline());
  EXPECT_EQ(pace.within(2s), 0ms);
  pace.set_deadline(std::nullopt);
  EXPECT_EQ(pace.within(2s), 2s);
}

TEST(TypingPace, SettleTimeWithoutAProof) {
  EXPECT_EQ(settle_time(0), 50ms);
  EXPECT_EQ(settle_time(100), 150ms);
  EXPECT_EQ(settle_time(1000), 250ms);
}

}  // namespace
}  // namespace quillorin::platform::x11
