// The style sheet of the settings dialogs' controls, linked once per page.
const HREF = "./dialogs/settings.css";

export function useStyle(doc) {
  if (doc.querySelector("link[data-settings-style]")) return;
  const link = doc.createElement("link");
  link.rel = "stylesheet";
  link.href = HREF;
  link.dataset.settingsStyle = "";
  doc.head.append(link);
}
