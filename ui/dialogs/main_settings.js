// The main settings dialog: its frame, until its controls are built.
import { nothing } from "../lib/html.js";
import { mountDialog } from "./shell.js";

export function mount(target) {
  const title = "Settings";
  return mountDialog(target, {
    shell: () => ({ title, subtitle: "Dictation, theme, and app options.", maxHeight: 520 }),
    content: () => nothing,
  });
}
