// The history dialog: its frame, until its controls are built.
import { nothing } from "../lib/html.js";
import { mountDialog } from "./shell.js";

export function mount(target) {
  const title = "History";
  return mountDialog(target, {
    shell: () => ({ title, subtitle: "Recent transcriptions", autoHeight: false }),
    content: () => nothing,
  });
}
