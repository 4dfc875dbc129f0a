// The feedback dialog: its frame, until its controls are built.
import { nothing } from "../lib/html.js";
import { mountDialog } from "./shell.js";

export function mount(target) {
  const title = "Leave Feedback";
  return mountDialog(target, {
    shell: () => ({ title, subtitle: "Tell us what would make Quillorin better.", maxHeight: 260 }),
    content: () => nothing,
  });
}
