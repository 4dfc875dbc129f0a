#pragma once
// How a text is cut into chunks of keys: what the layout types, what goes on borrowed keycodes.
// Pure: it reads a picture of the keyboard and asks the display nothing.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

namespace quillorin::platform::x11 {

// Xlib's KeySym and KeyCode, without Xlib's macros.
using Keysym = unsigned long;
using Keycode = std::uint8_t;

// Keys sent in one go, between two checks of the focus.
constexpr std::size_t kChunkKeys = 48;

// The keysym of a character: Latin-1 keysyms are their code points, the rest of Unicode sits
// at 0x01000000 + the code point.
Keysym keysym_of(char32_t c);

// A borrowed keycode's characters: without Shift and with it (0, NoSymbol: none).
using Syms = std::array<Keysym, 2>;
constexpr Syms kNoSyms = {0, 0};

// One character place on a borrowed keycode: its level 0 is typed alone, level 1 with Shift.
struct Slot {
  Keycode code = 0;
  int level = 0;
  auto operator<=>(const Slot&) const = default;
};

// A key to type, with Shift held or not.
struct Stroke {
  Keycode code = 0;
  bool shift = false;
  bool operator==(const Stroke&) const = default;
};

// A keycode free to borrow: its characters now, and per level whether it may take another one
// (it has none, or the keys typed with its last one were read) and the change its last keys went
// out under (0: none).
struct Spare {
  Keycode code = 0;
  Syms syms = kNoSyms;
  std::array<bool, 2> free = {true, true};
  std::array<std::uint64_t, 2> used = {0, 0};
};

// The keyboard as a chunk sees it.
struct KeyboardView {
  // The characters the layout's own keys type in the first group, alone or with Shift; line feed
  // is the Return key and tab the Tab key.
  std::map<char32_t, Stroke> layout;
  // A Shift key (0: none).
  Keycode shift = 0;
  // The spare keycodes in keycode order, the borrowed ones among them.
  std::vector<Spare> spares;
};

// A slot for `sym` among the spares: one that has it (at a level below `levels`: 1 for a
// chord's letter, which may not need Shift) and is not in `keep`, else one at level `turn` that
// may take another character, the longest unused first. nullopt when none may.
std::optional<Slot> find_slot(Keysym sym, const std::set<Slot>& keep, std::span<const Spare> spares, int levels,
                              int turn);

// How many of the spares' slots at `level` may take another character now.
std::size_t free_slots(std::span<const Spare> spares, int level);

// Whether the next chunk of `chars` has a character that neither the layout nor a borrowed
// keycode types yet.
bool needs_new_character(std::span<const char32_t> chars, const KeyboardView& keyboard,
                         std::size_t chunk_keys = kChunkKeys);

// The next chunk: characters of the layout as they are, the others on spare keycodes, as many
// distinct ones as there are slots at level `turn` that may take them (a keycode's second
// character is typed with Shift, so only with a Shift key). The keycodes that get a new character
// change in one request.
struct ChunkPlan {
  std::vector<Stroke> strokes;
  // The keycodes to change, with all their characters after the change.
  std::map<Keycode, Syms> changes;
  // The slots the chunk types with.
  std::set<Slot> slots;
  // The characters of `chars` the chunk types (its strokes: one each).
  std::size_t chars = 0;
  // A line feed or tab the keyboard has no key for: nothing of the chunk may go out.
  std::optional<char32_t> untypable;
};
ChunkPlan plan_chunk(std::span<const char32_t> chars, const KeyboardView& keyboard, int turn,
                     std::size_t chunk_keys = kChunkKeys);

// The chunks typing `chars` will take, as far as can be told now: each keycode may take another
// character once a change came after the chunk it was last typed in, and a chunk that could not
// begin for want of one needs a change of its own first (a probe, `keys` 0). A text with a
// character no keycode can carry ends the plan there.
struct PlannedChunk {
  std::size_t keys = 0;
  bool map_change = false;
  bool operator==(const PlannedChunk&) const = default;
};
std::vector<PlannedChunk> plan_text(std::span<const char32_t> chars, const KeyboardView& keyboard,
                                    std::size_t chunk_keys = kChunkKeys);

}  // namespace quillorin::platform::x11
