// The updates dialog: its frame, until its controls are built.
import { nothing } from "../lib/html.js";
import { mountDialog } from "./shell.js";

export function mount(target) {
  const title = "Updates";
  return mountDialog(target, {
    shell: () => ({ title, subtitle: "Keep Quillorin current", maxHeight: 280 }),
    content: () => nothing,
  });
}
