// The feedback dialog: a text box sent as an e-mail through the user's mail program.
import { html, live } from "../lib/html.js";
import { FEEDBACK_MAX_CHARS, createFeedbackLogic } from "./feedback_logic.js";
import { messageLine, mountRecordsDialog, pageFacilities } from "./records_view.js";

export function feedbackContent(f) {
  return html`<div class="feedback">
    <textarea
      rows="7"
      maxlength=${FEEDBACK_MAX_CHARS}
      placeholder="Type your feedback here..."
      aria-label="Feedback"
      .value=${live(f.text.get())}
      @input=${(ev) => f.text.set(ev.target.value)}
    ></textarea>
    ${messageLine(f.message.get())}
    <button type="button" class="feedback-send" @click=${() => f.send()}>Email feedback</button>
  </div>`;
}

export async function mount(target) {
  const f = createFeedbackLogic(pageFacilities());
  return mountRecordsDialog(target, async () => {}, {
    shell: () => ({ title: "Leave Feedback", subtitle: "Tell us what would make Quillorin better.", maxHeight: 260, autoCloseMs: 0 }),
    content: () => feedbackContent(f),
  });
}
