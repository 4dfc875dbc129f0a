/*
 * Reads another program's selection through a `Conversion` that lives on the caller's stack.
 * `take` first converts the target list, then the content it chose from that list together with
 * the history mark. `start` registers a conversion in `conversions_` and sends the request, and
 * the wait runs in the window's pump, whose events reach `on_notify` and `on_property`. These move
 * the conversion from Waiting to Done, by way of Incr when the owner sends pieces. `conversions_`
 * holds bare pointers, so `forget` has to run before a conversion goes out of scope, after a
 * timeout too.
 */
#include "platform/x11/selection_reader.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>
#include <utility>

#include "core/c_handle.h"
#include "core/text.h"
#include "platform/x11/x_handle.h"

// X headers last: they define None, True and False as macros.
#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace quillorin::platform::x11::selection {
namespace {

std::string busy_text() { return std::string(platform::kClipboardBusyText); }

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && core::ascii_iequals(s.substr(0, prefix.size()), prefix);
}

}  // namespace

// One conversion of another program's selection into a property of our window.
struct SelectionReader::Conversion {
  Atom selection = None;
  Atom target = None;
  Atom property = None;
  // Bound on the bytes gathered over the whole transfer, not on each piece; `ask` leaves it 0
  // because it reads no property.
  std::size_t limit = 0;
  // Only the answer counts (SAVE_TARGETS): no property is read.
  bool notify_only = false;
  // Done means only that the wait is over; `ok` tells whether there is anything to use.
  enum class State { Waiting, Incr, Done } state = State::Waiting;
  bool ok = false;
  bool too_large = false;
  Atom type = None;
  int format = 8;
  std::string bytes;  // format 32 items as 32-bit values in host order
};

SelectionReader::SelectionReader(const SelectionWindow& window, XConnection& x)
    : w_(window), d_(window.display), a_(window.atoms), x_(x) {
  // Conversions that run at once need a property each, or one answer would overwrite the other.
  for (int i = 0; i < kReadSlots; ++i) {
    slots_[i] = XInternAtom(d_, ("QUILLORIN_SELECTION_" + std::to_string(i)).c_str(), False);
  }
}

SelectionReader::~SelectionReader() = default;

void SelectionReader::start(Conversion& c) {
  // Clears what an earlier use of the slot may have left; for `notify_only` the property carries
  // the caller's data to the owner and has to stay.
  if (!c.notify_only) XDeleteProperty(d_, w_.window, c.property);
  XConvertSelection(d_, c.selection, c.target, c.property, w_.window, CurrentTime);
  XFlush(d_);
  conversions_.push_back(&c);
}

void SelectionReader::forget(Conversion& c) { std::erase(conversions_, &c); }

// A refusal arrives with no property, so an answer is matched by selection and target, and the
// first one registered wins.
SelectionReader::Conversion* SelectionReader::waiting_for(Atom selection, Atom target) {
  for (Conversion* c : conversions_) {
    if (c->state == Conversion::State::Waiting && c->selection == selection && c->target == target) return c;
  }
  return nullptr;
}

void SelectionReader::ask(Atom selection, Atom target, Atom property, Clock::time_point until) {
  Conversion c;
  c.selection = selection;
  c.target = target;
  c.property = property;
  c.notify_only = true;
  start(c);
  (void)w_.pump([&] { return c.state == Conversion::State::Done; }, until);
  forget(c);
}

void SelectionReader::on_notify(const XSelectionEvent& e) {
  if (e.requestor != w_.window) return;
  Conversion* c = waiting_for(e.selection, e.target);
  if (c == nullptr) return;
  // An answer without a property is the owner's refusal: the conversion ends with `ok` false.
  if (e.property == None || c->notify_only) {
    c->ok = e.property != None;
    c->state = Conversion::State::Done;
    return;
  }
  Atom type = None;
  int format = 0;
  std::size_t size = 0;
  if (!property_size(c->property, type, format, size)) {
    c->state = Conversion::State::Done;
    return;
  }
  if (type == a_.incr) {
    // The owner sends pieces, one for each deletion of the property.
    c->state = Conversion::State::Incr;
    // This first deletion tells the owner to begin; the state is already Incr, so `read_piece`
    // accepts what follows.
    XDeleteProperty(d_, w_.window, c->property);
    XFlush(d_);
    return;
  }
  c->state = Conversion::State::Done;
  // The size is known before any content is fetched, so an oversized answer is deleted without
  // being copied here.
  if (size > c->limit) {
    c->too_large = true;
    XDeleteProperty(d_, w_.window, c->property);
    return;
  }
  c->ok = take_property(c->property, *c);
}

void SelectionReader::on_property(const XPropertyEvent& e) {
  // Our own deletions raise events on this window too, with another state, and are skipped here.
  if (e.window == w_.window && e.state == PropertyNewValue) read_piece(e.atom);
}

void SelectionReader::read_piece(Atom property) {
  Conversion* c = nullptr;
  bool awaited = false;
  // An owner writes the property before it sends its answer, so a conversion may still be Waiting
  // here. It then counts as awaited and the property is left alone, because `on_notify` has yet to
  // read it.
  for (Conversion* each : conversions_) {
    if (each->property != property) continue;
    awaited = true;
    if (each->state == Conversion::State::Incr) c = each;
  }
  if (c == nullptr) {
    // A piece of a transfer whose read gave up: taken away all the same, so that its owner
    // comes to the end and serves others again.
    if (!awaited && std::find(std::begin(slots_), std::end(slots_), property) != std::end(slots_)) {
      XDeleteProperty(d_, w_.window, property);
      XFlush(d_);
    }
    return;
  }
  Atom type = None;
  int format = 0;
  std::size_t size = 0;
  // With the property already gone there is nothing to take; the conversion stays in Incr and
  // waits for the next piece or the deadline.
  if (!property_size(property, type, format, size)) return;
  // An empty piece marks the end of an INCR transfer, and deleting it confirms the end to the
  // owner.
  if (size == 0) {
    XDeleteProperty(d_, w_.window, property);
    c->ok = true;
    c->state = Conversion::State::Done;
    return;
  }
  // With a limit of 64 and 60 bytes gathered, a piece of 4 still fits and a piece of 5 ends the
  // read.
  if (c->bytes.size() + size > c->limit) {
    // Left unread: the owner gives up by itself.
    c->too_large = true;
    c->state = Conversion::State::Done;
    return;
  }
  // `take_property` may replace the bytes of its target, so each piece is read into a conversion
  // of its own and then appended.
  Conversion piece;
  if (!take_property(property, piece)) {
    c->state = Conversion::State::Done;
    return;
  }
  c->type = piece.type;
  c->format = piece.format;
  c->bytes += piece.bytes;
}

// Asks for zero bytes, so the server reports the whole size as the part left unread and keeps the
// property. False means there is no such property; an existing empty one gives true and size 0,
// which `read_piece` relies on to see the end.
bool SelectionReader::property_size(Atom property, Atom& type, int& format, std::size_t& size) {
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const int rc =
      XGetWindowProperty(d_, w_.window, property, 0, 0, False, AnyPropertyType, &type, &format, &count, &after, &data);
  const XReply<unsigned char> owned(data);
  if (rc != Success || type == None) return false;
  size = after;
  return true;
}

// Reads and deletes the property into `c` (bytes, type, format).
bool SelectionReader::take_property(Atom property, Conversion& c) {
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // The length counts units of four bytes and is as good as unbounded, because the server deletes
  // the property only when nothing of it stays unread. During INCR that deletion also asks for the
  // next piece.
  const int rc = XGetWindowProperty(d_, w_.window, property, 0, LONG_MAX / 4, True, AnyPropertyType, &c.type, &c.format,
                                    &count, &after, &data);
  const XReply<unsigned char> owned(data);
  if (rc != Success || data == nullptr) return false;
  if (c.format == 32) {
    // Xlib widens the 32 bits on the wire to a long each.
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    // Where a long has 8 bytes, two atoms fill 16 bytes here and are stored as 8, the layout
    // `atoms_of` expects.
    for (unsigned long i = 0; i < count; ++i) {
      const auto v = static_cast<std::uint32_t>(items[i]);
      c.bytes.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
  } else {
    // `count` is in items, not bytes: 3 items of format 16 make 6 bytes.
    c.bytes.assign(reinterpret_cast<const char*>(data), count * static_cast<unsigned long>(c.format / 8));
  }
  return true;
}

// The first call hands out slot 1, and slot 0 follows slot 7. Going round keeps a late piece of an
// abandoned read away from the properties of the next reads.
Atom SelectionReader::next_slot() {
  next_slot_ = (next_slot_ + 1) % kReadSlots;
  return slots_[next_slot_];
}

SelectionReader::Conversion SelectionReader::conversion(Sel sel, Atom target, std::size_t limit) {
  Conversion c;
  c.selection = a_.selection[sel];
  c.target = target;
  c.property = next_slot();
  c.limit = limit;
  return c;
}

// Starts the conversions, waits for all of them until `until`; false when time ran out.
bool SelectionReader::convert_all(std::initializer_list<Conversion*> batch, Clock::time_point until) {
  for (Conversion* c : batch) start(*c);
  // True once each conversion was answered, even by a refusal, so callers still have to check
  // `ok`.
  const bool done = w_.pump(
      [&] {
        return std::all_of(batch.begin(), batch.end(),
                           [](const Conversion* c) { return c->state == Conversion::State::Done; });
      },
      until);
  for (Conversion* c : batch) forget(*c);
  return done;
}

// `until` is one deadline for all the steps, so a slow target list leaves less time for the
// content. Only running out of time fails the whole call; other failures go into the text or image
// result.
core::Result<Taken> SelectionReader::take(Sel sel, Want want, Clock::time_point until) {
  Taken taken;
  if (XGetSelectionOwner(d_, a_.selection[sel]) == None) return taken;
  // The list of formats first: simple owners answer every target with their one content, so
  // nothing is asked for before it is known to be offered.
  Conversion targets = conversion(sel, a_.targets, 1 << 20);
  if (!convert_all({&targets}, until)) return core::err(busy_text());
  // An owner that refuses TARGETS gives an empty list here, and so offers nothing rather than an
  // error.
  const std::vector<Atom> offered = atoms_of(targets);
  const std::vector<std::string> names = atom_names(offered);
  const auto offers = [&](Atom a) { return std::find(offered.begin(), offered.end(), a) != offered.end(); };
  for (const std::string& name : names) {
    if (name == "UTF8_STRING" || name == "STRING" || name == "TEXT" || name == "COMPOUND_TEXT" ||
        core::ascii_iequals(name, "text/plain") || istarts_with(name, "text/plain;charset=")) {
      taken.offers.text = true;
    }
    // Any image format sets the flag, though only PNG is read further down.
    if (istarts_with(name, "image/")) taken.offers.image = true;
  }
  if (want == Want::Offers) return taken;
  // The content and its history mark at once.
  const auto fetch = [&](Atom target, std::size_t limit, std::optional<Conversion>& hint) -> std::optional<Conversion> {
    Conversion content = conversion(sel, target, limit);
    bool done = false;
    // The mark is asked for once: when a failed text read falls through to the image, the answer
    // already in `hint` is used again.
    if (!hint && offers(a_.hint)) {
      hint.emplace(conversion(sel, a_.hint, 64));
      done = convert_all({&content, &*hint}, until);
    } else {
      done = convert_all({&content}, until);
    }
    if (!done) return std::nullopt;
    return content;
  };
  std::optional<Conversion> hint;
  const auto history = [&] {
    // A mark that is not offered, is refused or exceeds its 64 bytes counts as Allowed.
    return hint && hint->ok ? history_of_hint(hint->bytes) : platform::ClipboardHistory::Allowed;
  };
  if ((want == Want::Text || want == Want::Content) && taken.offers.text) {
    const Atom target = text_target(offered, names);
    std::optional<Conversion> text = fetch(target, kMaxTextBytes, hint);
    if (!text) return core::err(busy_text());
    taken.text = text->too_large ? core::Result<ReadReply>(core::err(std::string(kTextTooLargeText)))
                 : text->ok      ? reply_of(*text, history())
                                 : core::Result<ReadReply>(core::err("the clipboard holds no text"));
    // For Want::Content a good text ends the read; a failed one keeps its error in `taken.text`
    // while the image is tried.
    if (taken.text->ok() || want == Want::Text) return taken;
  }
  if (want == Want::Text || !taken.offers.image) return taken;
  // PNG is what the image is read in; an owner offering none cannot be saved, so its image stays
  // with it.
  if (!offers(a_.png)) {
    taken.image = core::err("the clipboard's image is not offered as PNG");
    return taken;
  }
  std::optional<Conversion> image = fetch(a_.png, kMaxImageBytes, hint);
  if (!image) return core::err(busy_text());
  taken.image = image->too_large ? core::Result<ReadReply>(core::err(std::string(kImageTooLargeText)))
                : image->ok      ? reply_of(*image, history())
                                 : core::Result<ReadReply>(core::err("the clipboard holds no image"));
  return taken;
}

std::vector<Atom> SelectionReader::atoms_of(const Conversion& c) const {
  std::vector<Atom> out;
  if (!c.ok || c.format != 32) return out;
  for (std::size_t at = 0; at + 4 <= c.bytes.size(); at += 4) {
    std::uint32_t v = 0;
    std::memcpy(&v, c.bytes.data() + at, sizeof v);
    out.push_back(static_cast<Atom>(v));
  }
  return out;
}

std::vector<std::string> SelectionReader::atom_names(const std::vector<Atom>& atoms) {
  // One name per atom in the same order, empty where unknown, since `text_target` pairs both lists
  // by index.
  std::vector<std::string> out(atoms.size());
  if (atoms.empty()) return out;
  std::vector<char*> names(atoms.size(), nullptr);
  // One request for all of them; an atom the server does not know leaves its name empty.
  if (XGetAtomNames(d_, const_cast<Atom*>(atoms.data()), static_cast<int>(atoms.size()), names.data()) == 0) {
    (void)x_.take_error();
  }
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    const XReply<char> name(names[i]);
    if (name != nullptr) out[i] = name.get();
  }
  return out;
}

// The text target GTK's own text request would pick.
Atom SelectionReader::text_target(const std::vector<Atom>& offered, const std::vector<std::string>& names) const {
  for (Atom wanted : {a_.utf8, a_.plain_utf8, XA_STRING, a_.compound, a_.text}) {
    if (std::find(offered.begin(), offered.end(), wanted) != offered.end()) return wanted;
  }
  // Catches the plain-text types without an atom of their own here, such as other charsets or
  // spellings in another case.
  for (std::size_t i = 0; i < offered.size(); ++i) {
    if (istarts_with(names[i], "text/plain")) return offered[i];
  }
  // `take` comes here only with a text format on offer, and the two loops match each name it
  // counts as text, so this is left for a list without any.
  return a_.utf8;
}

// Moves the bytes out of `c`, which is spent afterwards.
ReadReply SelectionReader::reply_of(Conversion& c, platform::ClipboardHistory history) {
  ReadReply reply;
  reply.found = true;
  reply.history = history;
  reply.bytes = std::move(c.bytes);
  if (c.type == a_.compound || (c.type != XA_STRING && c.target == a_.text)) {
    // Compound text needs the display's conversion.
    reply.type = "UTF8_STRING";
    XTextProperty property{reinterpret_cast<unsigned char*>(reply.bytes.data()), c.type, c.format,
                           reply.bytes.size() / static_cast<std::size_t>(std::max(1, c.format / 8))};
    char** list = nullptr;
    int count = 0;
    std::string text;
    // A positive result counts characters that could not be converted and still yields a list; a
    // negative one is a failure and leaves the text empty.
    if (Xutf8TextPropertyToTextList(d_, &property, &list, &count) >= 0 && list != nullptr) {
      const core::CHandle<char*, XFreeStringList> owned(list);
      for (int i = 0; i < count; ++i) text += list[i];
    }
    // Replaced only now, because `property` points into the old bytes during the conversion.
    reply.bytes = std::move(text);
    return reply;
  }
  reply.type = c.type == XA_STRING ? "STRING" : "UTF8_STRING";
  return reply;
}

}  // namespace quillorin::platform::x11::selection
