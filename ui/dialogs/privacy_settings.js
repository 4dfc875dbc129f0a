// The privacy and settings dialog: its frame, until its controls are built.
import { nothing } from "../lib/html.js";
import { mountDialog } from "./shell.js";

export function mount(target) {
  const title = "Privacy & settings";
  return mountDialog(target, {
    shell: () => ({ title, subtitle: "Routing, retention, and privacy.", maxHeight: 460 }),
    content: () => nothing,
  });
}
