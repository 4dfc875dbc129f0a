// The usage statistics dialog: its frame, until its controls are built.
import { nothing } from "../lib/html.js";
import { mountDialog } from "./shell.js";

export function mount(target) {
  const title = "Usage stats";
  return mountDialog(target, {
    shell: () => ({ title, subtitle: "Words, speech rate, and active days." }),
    content: () => nothing,
  });
}
