// The dictionary dialog: its frame, until its controls are built.
import { nothing } from "../lib/html.js";
import { mountDialog } from "./shell.js";

export function mount(target) {
  const title = "Dictionary";
  return mountDialog(target, {
    shell: () => ({ title, subtitle: "Words that keep their exact spelling", autoHeight: false }),
    content: () => nothing,
  });
}
