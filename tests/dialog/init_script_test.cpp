// The quoted literal and the dialog init script, checked against the page's own script parser.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/js_literal.h"
#include "core/json.h"
#include "dialog/dialog_windows.h"

namespace quillorin::dialog {
namespace {

using namespace std::string_literals;

// One row of the escape table: the name identifies the row in failure messages, value is the UTF-8
// input and literal the exact JavaScript source expected, quotes included.
struct LiteralCase {
  const char* name;
  std::string value;
  std::string literal;
};

// Shared by the exact text comparison and by the Node round trip, so a row added here is checked
// both for its spelling and for its meaning to a real parser.
const std::vector<LiteralCase>& literal_cases() {
  static const std::vector<LiteralCase> cases = {
      {"plain", "history", R"("history")"},
      {"empty", "", R"("")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"single quote stays", "it's", R"("it's")"},
      {"tab, carriage return, line feed", "\t\r\n", R"("\t\r\n")"},
      {"NUL before a digit",
       "a\0"s
       "1",
       R"("a\u{0}1")"},
      {"other C0 controls and DEL", "\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"C1 control", "\xc2\x85", R"("\u{85}")"},
      {"space stays, no-break space escaped", " \xc2\xa0", R"(" \u{a0}")"},
      {"ideographic space", "\xe3\x80\x80", R"("\u{3000}")"},
      {"line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9", R"("\u{2028}\u{2029}")"},
      {"format characters", "\xc2\xad\xe2\x80\x8b\xe2\x80\x8d\xef\xbb\xbf", R"("\u{ad}\u{200b}\u{200d}\u{feff}")"},
      {"combining marks Mn, Mc, Me", "e\xcc\x81 \xe0\xa4\x83 \xd2\x88", R"("e\u{301} \u{903} \u{488}")"},
      {"private use, unassigned, last code point", "\xee\x80\x80\xcd\xb8\xf4\x8f\xbf\xbf",
       R"("\u{e000}\u{378}\u{10ffff}")"},
      {"letters, ideographs and emoji stay", "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80",
       "\"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\""},
      {"markup and template syntax stay", "</script>${x}`", R"("</script>${x}`")"},
  };
  return cases;
}

TEST(JsQuotedLiteral, EscapeTable) {
  for (const auto& c : literal_cases()) EXPECT_EQ(core::js_quoted_literal(c.value), c.literal) << c.name;
}

// A byte that can never occur in UTF-8 and a sequence cut short each become one U+FFFD, so the two
// bytes e2 82 give a single replacement. The input is split after \xff because C++ would otherwise
// take the b as another hex digit.
TEST(JsQuotedLiteral, IllFormedUtf8BecomesTheReplacementCharacter) {
  EXPECT_EQ(core::js_quoted_literal("a\xff"
                                    "b\xe2\x82"),
            R"("a\u{fffd}b\u{fffd}")");
}

// Returned by value, so a test can change the scale without affecting the others.
BarGeometry worked_example_bar() { return {60, 20, 400, 80, 0, 0, 800, 600, 1.25}; }

TEST(DialogInitScript, WorkedExampleForAToolWindow) {
  EXPECT_EQ(dialog_init_script("settings-dialog-tool-1", "history", std::nullopt, {97, 108, Edge::Below},
                               worked_example_bar()),
            R"(window.__QUILLORIN_DIALOG__ = { label: "settings-dialog-tool-1", kind: "history", mode: null, )"
            R"(placement: "below" }; window.__QUILLORIN_DOCK__ = { x: 97, y: 108, scale: 1.25, edge: "below", )"
            R"(barX: 60, barY: 20, barW: 400, barH: 80 };)");
}

// The label alone decides whether the dock global is written: the same kind of placement is passed
// in, but its x and y appear nowhere. The quote in the mode must come out escaped, or it would end
// the string early.
TEST(DialogInitScript, SettingsWindowGetsOnlyTheDialogGlobal) {
  BarGeometry bar = worked_example_bar();
  bar.scale = 1.0;
  EXPECT_EQ(dialog_init_script("settings-dialog", "main", std::string("q\"a"), {-5, 7, Edge::Above}, bar),
            R"(window.__QUILLORIN_DIALOG__ = { label: "settings-dialog", kind: "main", mode: "q\"a", )"
            R"(placement: "above" };)");
}

// On a monitor left of the primary one, coordinates are negative and go in as plain signed
// numbers. A whole scale is written as 2, unlike the docked event's JSON, which writes 1.0.
TEST(DialogInitScript, NegativeIntegersAndWholeScale) {
  const BarGeometry bar{-1900, -30, 160, 26, -1920, 0, 1920, 1080, 2.0};
  EXPECT_EQ(dialog_init_script("settings-dialog-tool-3", "logs", std::nullopt, {-1950, -20, Edge::Above}, bar),
            R"(window.__QUILLORIN_DIALOG__ = { label: "settings-dialog-tool-3", kind: "logs", mode: null, )"
            R"(placement: "above" }; window.__QUILLORIN_DOCK__ = { x: -1950, y: -20, scale: 2, edge: "above", )"
            R"(barX: -1900, barY: -30, barW: 160, barH: 26 };)");
}

// The text must read back as the same double with no needless digits. NaN and Infinity are spelled
// as JavaScript's own names, which work in a script although JSON has no form for them.
TEST(ScriptNumber, ShortestRoundTripWithoutWholeFraction) {
  EXPECT_EQ(script_number(1.0), "1");
  EXPECT_EQ(script_number(1.25), "1.25");
  EXPECT_EQ(script_number(1.5), "1.5");
  EXPECT_EQ(script_number(0.1), "0.1");
  EXPECT_EQ(script_number(1.0 / 3.0), "0.3333333333333333");
  EXPECT_EQ(script_number(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(script_number(std::numeric_limits<double>::infinity()), "Infinity");
}

// Runs every generated literal and script through Node in strict mode (where a legacy octal
// escape such as "\01" is a syntax error) and compares what it reads back with the value.
TEST(DialogInitScript, NodeParsesAndRoundTripsEveryValue) {
  const std::filesystem::path node = "/usr/bin/node";
  if (!std::filesystem::exists(node)) GTEST_SKIP() << "node is not installed";

  // The expected values travel as JSON and are read by JSON.parse, a path separate from the
  // literal escaping under test, so an escaping error cannot cancel itself out.
  core::Json cases = core::Json::array();
  for (const auto& c : literal_cases()) {
    const BarGeometry bar = worked_example_bar();
    // Each value is used as both kind and mode, so one script checks the escaping in two
    // positions. The label and the geometry stay fixed, which lets the checker compare the dock
    // global with one constant.
    cases.push_back(
        {{"name", c.name},
         {"value", c.value},
         {"literal", core::js_quoted_literal(c.value)},
         {"script", dialog_init_script("settings-dialog-tool-2", c.value, c.value, {97, 108, Edge::Below}, bar)}});
  }
  // The process id keeps test processes running at the same time from overwriting each other's
  // files.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("q-init-script-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // Both streams are temporaries, closed and flushed at the end of their statement, so the files
    // are complete before Node starts.
    std::ofstream(dir / "cases.json") << cases.dump();
    // The checker evaluates each literal and runs each script against an empty object passed in as
    // window, so cases cannot see each other's globals. It catches errors per case and reports
    // every failing name before setting the exit code.
    std::ofstream(dir / "check.js") << R"JS(
'use strict';
const fs = require('fs');
const cases = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
let failed = 0;
for (const c of cases) {
  try {
    const v = new Function('"use strict"; return (' + c.literal + ');')();
    if (v !== c.value) throw new Error('literal read back as ' + JSON.stringify(v));
    const window = {};
    new Function('window', '"use strict";\n' + c.script)(window);
    const d = window.__QUILLORIN_DIALOG__, k = window.__QUILLORIN_DOCK__;
    if (d.label !== 'settings-dialog-tool-2' || d.kind !== c.value || d.mode !== c.value || d.placement !== 'below')
      throw new Error('dialog global ' + JSON.stringify(d));
    if (JSON.stringify(k) !== '{"x":97,"y":108,"scale":1.25,"edge":"below","barX":60,"barY":20,"barW":400,"barH":80}')
      throw new Error('dock global ' + JSON.stringify(k));
  } catch (e) {
    failed++;
    console.log(c.name + ': ' + e.message);
  }
}
console.log(failed === 0 ? 'ok' : 'failed ' + failed);
process.exit(failed === 0 ? 0 : 1);
)JS";
  }
  // Standard error is merged into the pipe, so a crash or syntax error in Node itself shows up in
  // the test's failure message.
  const std::string command =
      node.string() + " " + (dir / "check.js").string() + " " + (dir / "cases.json").string() + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) output += buf;
  // pclose waits for Node to end and gives its wait status, which is 0 only for a normal exit with
  // code 0.
  const int status = ::pclose(pipe);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(status, 0) << output;
  // The exact text is checked besides the status, so a run that ends early without reaching the
  // final line does not pass.
  EXPECT_EQ(output, "ok\n");
}

}  // namespace
}  // namespace quillorin::dialog
