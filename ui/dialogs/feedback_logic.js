// The feedback dialog's logic: the text, and the e-mail to the support address through the
// user's mail program. No DOM.

import { signal } from "../lib/reactive.js";

export const SUPPORT_EMAIL = "support@quillorin.app";
export const FEEDBACK_SUBJECT = "Quillorin Feedback";
export const FEEDBACK_MAX_CHARS = 2000;
const SIGNATURE = "It's much appreciated. You're helping make this product better.\n-Quillorin";

/** The mail body: the trimmed text, an empty line and the signature; the signature alone for blanks. */
export function feedbackBody(text) {
  const t = String(text ?? "").trim();
  return t === "" ? SIGNATURE : `${t}\n\n${SIGNATURE}`;
}

/** The mailto address, subject and body encoded as URI components. */
export function feedbackMailto(text) {
  return `mailto:${SUPPORT_EMAIL}?subject=${encodeURIComponent(FEEDBACK_SUBJECT)}&body=${encodeURIComponent(feedbackBody(text))}`;
}

/** deps: {openUrl}. */
export function createFeedbackLogic(deps) {
  const text = signal("");
  const message = signal("");
  return {
    text,
    message,
    /** Opens the mail program; the text stays in the box either way. */
    async send() {
      try {
        await deps.openUrl(feedbackMailto(text.get()));
        message.set("Email client opened.");
      } catch {
        message.set("Could not open your email client.");
      }
    },
  };
}
