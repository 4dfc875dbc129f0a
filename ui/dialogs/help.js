// The help dialog: its frame, until its controls are built.
import { nothing } from "../lib/html.js";
import { mountDialog } from "./shell.js";

export function mount(target) {
  const title = "About Quillorin";
  return mountDialog(target, {
    shell: () => ({ title, subtitle: "Version, links, and support tools.", maxHeight: 520 }),
    content: () => nothing,
  });
}
