/*
 * Checks the application's capability table as data, with no window or process started: each test
 * passes labels, plugin and operation names or addresses to the two framework predicates and
 * compares the answer with a fixed expectation. A window operation passes only when both the
 * window's label and the plugin and operation pair are granted, so the tests vary one side while
 * holding the other at a granted value. Addresses for the opener are judged separately, by their
 * text alone. The tests share no state and can run in any order.
 */
#include "app/capability_table.h"

#include <gtest/gtest.h>

namespace quillorin::app {
namespace {

using framework::capability_allows;
using framework::opener_scope_allows;

TEST(AppCapability, GrantsTheFiveWindowsAndNoOther) {
  struct Case {
    const char* label;
    bool allowed;
  };
  // Labels match exactly, case included: "settings-dialog-tool-3" passes, while
  // "settings-dialog-tool-4" and "Floating-Bar" do not.
  const Case cases[] = {
      {"floating-bar", true},
      {"settings-dialog", true},
      {"settings-dialog-tool-1", true},
      {"settings-dialog-tool-2", true},
      {"settings-dialog-tool-3", true},
      {"settings-dialog-tool-4", false},
      {"main", false},
      {"", false},
      {"Floating-Bar", false},
  };
  for (const auto& c : cases) {
    // set_position is granted to the listed windows, so a refusal here comes from the label alone.
    EXPECT_EQ(capability_allows(app_capability(), c.label, "window", "set_position"), c.allowed) << c.label;
  }
  // The rows above cannot notice an extra window whose label none of them names; the count does,
  // so granting another window means changing this number too.
  EXPECT_EQ(app_capability().windows.size(), 5u);
}

TEST(AppCapability, DialogWindowsMayRunTheShellAndTheBarsDialogOperations) {
  const char* ops[] = {"outer_position",  "inner_size",   "outer_size", "scale_factor",
                       "current_monitor", "set_position", "set_size",   "start_dragging",
                       "close",           "show",         "set_focus",  "get_all_windows"};
  for (const char* label : {"floating-bar", "settings-dialog", "settings-dialog-tool-1", "settings-dialog-tool-3"}) {
    for (const char* op : ops)
      EXPECT_TRUE(capability_allows(app_capability(), label, "window", op)) << label << " " << op;
    EXPECT_TRUE(capability_allows(app_capability(), label, "event", "emit")) << label;
  }
  // The same operation passes for the four labels in the loop, so the refusal shows that the grant
  // does not spread to further tool numbers.
  EXPECT_FALSE(capability_allows(app_capability(), "settings-dialog-tool-4", "window", "start_dragging"));
}

TEST(AppCapability, AllowsOnlyListedOperations) {
  struct Case {
    const char* plugin;
    const char* op;
    bool allowed;
  };
  // Grants are per operation, not per plugin: process restart passes while process kill is
  // refused. Plugin names are case-sensitive, as "Window" with show fails although "window" with
  // show is granted.
  const Case cases[] = {
      {"window", "start_dragging", true},
      {"window", "set_size", true},
      {"event", "emit_to", true},
      {"dialog", "message", true},
      {"opener", "open_url", true},
      {"process", "restart", true},
      {"app", "version", true},
      {"updater", "check", true},
      // Not in the list: refused.
      {"window", "set_decorations", false},
      {"window", "hide", false},
      {"window", "destroy", false},
      {"fs", "write_file", false},
      {"shell", "execute", false},
      {"process", "kill", false},
      {"opener", "open_path", false},
      {"Window", "show", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capability_allows(app_capability(), "floating-bar", c.plugin, c.op), c.allowed)
        << c.plugin << ":" << c.op;
  }
}

TEST(OpenerScope, PassesWebMailAndPhoneOnly) {
  struct Case {
    const char* url;
    bool allowed;
  };
  // The scheme is compared without regard to case, but the address must begin with it: a leading
  // space is refused. Web addresses also need the two slashes, so "https:example.com" fails,
  // whereas mailto and tel pass without them.
  const Case cases[] = {
      {"https://example.com/a?b=c", true},
      {"http://example.com", true},
      {"mailto:someone@example.com", true},
      {"tel:+15551234", true},
      {"HTTPS://EXAMPLE.COM", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<b>x</b>", false},
      {"ftp://example.com", false},
      {" https://example.com", false},
      {"https:example.com", false},
      {"", false},
      {"quillorin://localhost/index.html", false},
  };
  for (const auto& c : cases) EXPECT_EQ(opener_scope_allows(app_capability(), c.url), c.allowed) << c.url;
}

}  // namespace
}  // namespace quillorin::app
