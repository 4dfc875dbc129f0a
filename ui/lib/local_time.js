// The local time text of a record's timestamp, shared by the history and logs dialogs: short
// month, day, and hour and minute as two digits each, in the user's locale.

const FORMAT = { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" };

/** The timestamp written in local time, or the timestamp text itself when it is not a date. */
export function localTimeText(timestamp, locale = undefined) {
  const text = String(timestamp ?? "");
  const date = new Date(text);
  if (text === "" || Number.isNaN(date.getTime())) return text;
  try {
    return date.toLocaleString(locale, FORMAT);
  } catch {
    return text;
  }
}
