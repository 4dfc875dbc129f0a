/*
 * Interns the atoms the clipboard code works with in a single round trip and maps a selection's
 * atom back to its array index.
 */
#include "platform/x11/selection_window.h"

#include <iterator>

namespace quillorin::platform::x11::selection {

Atoms Atoms::intern(Display* d) {
  // The order is a contract with the assignments below: "TIMESTAMP" is fourth and is read from
  // `atoms[3]`. A name added in the middle shifts each index after it.
  const char* names[] = {"CLIPBOARD",
                         "PRIMARY",
                         "TARGETS",
                         "TIMESTAMP",
                         "MULTIPLE",
                         "ATOM_PAIR",
                         "INCR",
                         "UTF8_STRING",
                         "TEXT",
                         "COMPOUND_TEXT",
                         "text/plain;charset=utf-8",
                         "text/plain",
                         kHistoryHintTarget.data(),
                         "CLIPBOARD_MANAGER",
                         "SAVE_TARGETS",
                         "QUILLORIN_TIMESTAMP",
                         "QUILLORIN_SAVE_TARGETS",
                         "image/png"};
  Atom atoms[std::size(names)] = {};
  // False makes the server create names it does not know yet, so a missing one does not come back
  // as None.
  XInternAtoms(d, const_cast<char**>(names), static_cast<int>(std::size(names)), False, atoms);
  Atoms a;
  a.selection[kClipboard] = atoms[0];
  a.selection[kPrimary] = atoms[1];
  a.targets = atoms[2];
  a.timestamp = atoms[3];
  a.multiple = atoms[4];
  a.atom_pair = atoms[5];
  a.incr = atoms[6];
  a.utf8 = atoms[7];
  a.text = atoms[8];
  a.compound = atoms[9];
  a.plain_utf8 = atoms[10];
  a.plain = atoms[11];
  a.hint = atoms[12];
  a.manager = atoms[13];
  a.save_targets = atoms[14];
  a.time_property = atoms[15];
  a.save_property = atoms[16];
  a.png = atoms[17];
  return a;
}

// Callers have to check for -1 before they use the result as an index.
int Atoms::sel_of(Atom atom) const {
  if (atom == selection[kClipboard]) return kClipboard;
  if (atom == selection[kPrimary]) return kPrimary;
  return -1;
}

}  // namespace quillorin::platform::x11::selection
