// The logs dialog: its frame, until its controls are built.
import { nothing } from "../lib/html.js";
import { mountDialog } from "./shell.js";

export function mount(target) {
  const title = "Logs";
  return mountDialog(target, {
    shell: () => ({ title, subtitle: "Local activity diagnostics", autoHeight: false }),
    content: () => nothing,
  });
}
