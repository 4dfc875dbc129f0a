// The theme dialog: its frame, until its controls are built.
import { nothing } from "../lib/html.js";
import { mountDialog } from "./shell.js";

export function mount(target) {
  const title = "Theme customization";
  return mountDialog(target, {
    shell: () => ({ title, subtitle: "Pick a preset or tune each colour.", maxHeight: 480 }),
    content: () => nothing,
  });
}
