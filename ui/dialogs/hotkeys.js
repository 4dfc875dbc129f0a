// The hotkeys dialog: its frame, until its controls are built.
import { nothing } from "../lib/html.js";
import { mountDialog } from "./shell.js";

export function mount(target) {
  const title = "Hotkeys";
  return mountDialog(target, {
    shell: () => ({ title, subtitle: "Hold to dictate, or press once to toggle." }),
    content: () => nothing,
  });
}
