#pragma once
// A page with a text area that has the focus, for typing into a browser: each time a burst of
// input is in, it writes its text (URI-encoded) to the console as "VALUE:...", which the browser
// prints in its log, and it empties the text area on Escape.

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace quillorin::testing {

inline constexpr const char* kBrowserEntryPage = R"(<!doctype html><meta charset="utf-8"><title>entry</title>
<textarea id="t" autofocus style="width:90vw;height:80vh"></textarea>
<script>
const t = document.getElementById("t");
let timer = 0;
const report = () => console.log("VALUE:" + encodeURIComponent(t.value));
t.addEventListener("input", () => { clearTimeout(timer); timer = setTimeout(report, 300); });
t.addEventListener("keydown", (e) => { if (e.key === "Escape") { t.value = ""; report(); } });
window.addEventListener("load", () => { t.focus(); report(); });
</script>
)";

/// Chromium showing `page` (a URL) as an app window at `x`,`y`, with a profile of its own in
/// `profile` and its console on stderr, where browser_page_value reads it.
inline std::vector<std::string> chromium_app_argv(const std::string& profile, const std::string& page, int x, int y) {
  std::vector<std::string> argv{"/usr/bin/chromium",
                                "--user-data-dir=" + profile,
                                "--no-first-run",
                                "--disable-background-networking",
                                "--disable-component-update",
                                "--disable-sync",
                                "--disable-gpu",
                                "--enable-logging=stderr",
                                "--v=0",
                                "--window-position=" + std::to_string(x) + "," + std::to_string(y),
                                "--window-size=700,400",
                                "--app=" + page};
  // Chromium does not start as root without it; users are not root.
  if (::geteuid() == 0) argv.insert(argv.begin() + 1, "--no-sandbox");
  return argv;
}

/// The text area's text as the page last wrote it into the browser's `log` (the log quotes the
/// message); nullopt before it wrote any.
inline std::optional<std::string> browser_page_value(const std::string& log) {
  const std::string key = "VALUE:";
  const auto at = log.rfind(key);
  if (at == std::string::npos) return std::nullopt;
  std::string out;
  for (std::size_t i = at + key.size(); i < log.size() && log[i] != '"'; ++i) {
    if (log[i] == '%' && i + 2 < log.size()) {
      out += static_cast<char>(std::stoi(log.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += log[i];
    }
  }
  return out;
}

}  // namespace quillorin::testing
