// Page shell logic: window context, dialog routes, markdown, the language table.
import { test } from "node:test";
import assert from "node:assert/strict";

import { readWindowContext, isDialogKind } from "../../ui/lib/page_select.js";
import { dialogModuleFor, dialogProps, DIALOG_ROUTES } from "../../ui/router.js";
import { escapeHtml, renderMarkdown } from "../../ui/lib/markdown.js";
import {
  ALL_LANGUAGES,
  AUTO_LANGUAGE,
  COMMON_LANGUAGES,
  LANGUAGE_GROUPS,
  OUTPUT_LANGUAGES,
  languageName,
} from "../../ui/lib/languages.js";
import * as events from "../../ui/lib/events.js";
import { setTransportForTesting } from "../../ui/lib/bridge.js";
import { askOkCancel } from "../../ui/lib/window_api.js";
import { fakeTransport } from "./support/fake_transport.mjs";

test("window context: injected fields first, the query field by field", () => {
  const cases = [
    // [injected, search, kind, mode]
    [undefined, "", null, null],
    [undefined, "?dialog=logs", "logs", null],
    [undefined, "?dialog=language&mode=input", "language", "input"],
    [{ label: "settings-dialog", kind: "main", mode: null, placement: "above" }, "", "main", null],
    [{ kind: "language", mode: null }, "?mode=output", "language", "output"],
    [{ kind: "language", mode: "input" }, "?dialog=logs&mode=output", "language", "input"],
    [{ kind: null, mode: null }, "?dialog=history", "history", null],
    [{ mode: "input" }, "?dialog=language", "language", "input"],
    [{ kind: "" }, "?dialog=logs", "", null],
    [null, "?dialog=stats", "stats", null],
  ];
  for (const [injected, search, kind, mode] of cases) {
    assert.deepEqual(readWindowContext(injected, search), { kind, mode }, JSON.stringify([injected, search]));
  }
});

test("a present, non-empty kind picks a dialog; otherwise the bar", () => {
  assert.equal(isDialogKind("main"), true);
  assert.equal(isDialogKind("Main"), true);
  for (const none of [null, undefined, ""]) assert.equal(isDialogKind(none), false);
});

test("dialog routes: the twelve kinds and the keys view, compared exactly", () => {
  const kinds = ["main", "language", "theme", "hotkeys", "history", "stats", "dictionary", "settings", "help",
    "feedback", "logs", "updates", "keys"];
  assert.deepEqual(Object.keys(DIALOG_ROUTES), kinds);
  for (const kind of kinds) assert.match(dialogModuleFor(kind), /^\.\/dialogs\/[a-z_]+\.js$/);
  for (const unknown of ["Main", "MAIN", " main", "constructor", "__proto__", "toString", "nope"]) {
    assert.equal(dialogModuleFor(unknown), null, unknown);
  }
  assert.deepEqual(dialogProps("language", "output"), { kind: "language", mode: "output" });
  assert.deepEqual(dialogProps("logs", "output"), { kind: "logs" });
});

test("escapeHtml writes &, < and > as references and leaves quotes", () => {
  assert.equal(escapeHtml(`a & <b> "c" 'd'`), `a &amp; &lt;b&gt; "c" 'd'`);
  assert.equal(escapeHtml("&lt;"), "&amp;lt;");
});

test("renderMarkdown goldens", () => {
  const cases = [
    // heading, two list items, a blank line and a text line: seven output lines
    ["# Title\n- one\n* two\n\ntext", "<h1>Title</h1>\n<ul>\n<li>one</li>\n<li>two</li>\n</ul>\n<p></p>\n<p>text</p>"],
    ["## Two\r\n### Three\r\n", "<h2>Two</h2>\n<h3>Three</h3>\n<p></p>"],
    ["#NoSpace\n  - indented\n-no", "<p>#NoSpace</p>\n<p>  - indented</p>\n<p>-no</p>"],
    ["- a\ntext\n- b", "<ul>\n<li>a</li>\n</ul>\n<p>text</p>\n<ul>\n<li>b</li>\n</ul>"],
    ["line   \n \t ", "<p>line</p>\n<p></p>"],
    ["", "<p></p>"],
    // escapes: markup is shown as text; quotes cannot reach an attribute
    ["a < b & c", "<p>a &lt; b &amp; c</p>"],
    ["<script>alert(1)</script>", "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"],
    [`say "hi" it's`, "<p>say &quot;hi&quot; it&#39;s</p>"],
    // inline passes, in order, not skipping code spans
    ["`*x*`", "<p><code><em>x</em></code></p>"],
    ["**bold** and *em* and `code`", "<p><strong>bold</strong> and <em>em</em> and <code>code</code></p>"],
    ["``", "<p>``</p>"],
    ["# *Title* `x`", "<h1><em>Title</em> <code>x</code></h1>"],
    // links: http(s) only, URL characters only
    ["[Docs](https://example.com/a?b=1&c=2#d)",
      '<p><a href="https://example.com/a?b=1&amp;c=2#d" target="_blank" rel="noreferrer">Docs</a></p>'],
    ["- [x](http://e.org/)", '<ul>\n<li><a href="http://e.org/" target="_blank" rel="noreferrer">x</a></li>\n</ul>'],
    ["[mail](mailto:a@b.c)", "<p>[mail](mailto:a@b.c)</p>"],
    ["[js](javascript:alert(1))", "<p>[js](javascript:alert(1))</p>"],
    ['[x](https://e.org/"onmouseover="alert(1))', "<p>[x](https://e.org/&quot;onmouseover=&quot;alert(1))</p>"],
    ["[x](https://e.org/'a)", "<p>[x](https://e.org/&#39;a)</p>"],
    ["[x](https://e.org/<b>)", "<p>[x](https://e.org/&lt;b&gt;)</p>"],
    ["[x](https://e.org/a b)", "<p>[x](https://e.org/a b)</p>"],
    ["[[x](http://a.b) [](http://c) [y](ftp://d) [z](http://) [w](https://e)",
      '<p><a href="http://a.b" target="_blank" rel="noreferrer">[x</a> [](http://c) [y](ftp://d) [z](http://) ' +
        '<a href="https://e" target="_blank" rel="noreferrer">w</a></p>'],
    ["[a]](http://x) [b] (http://y) [c](http://z)tail",
      '<p>[a]](http://x) [b] (http://y) <a href="http://z" target="_blank" rel="noreferrer">c</a>tail</p>'],
  ];
  for (const [input, expected] of cases) assert.equal(renderMarkdown(input), expected, JSON.stringify(input));
});

/**
 * Characters the string searches of fn() look at: what each indexOf passes over, each startsWith
 * compares, and the whole subject of each regular-expression replace and test. Counted, not timed,
 * so a busy machine cannot change the figure.
 */
function charactersScanned(fn) {
  const proto = String.prototype;
  const { indexOf, startsWith, replace } = proto;
  const { test: reTest } = RegExp.prototype;
  let n = 0;
  proto.indexOf = function (search, from = 0) {
    const at = indexOf.call(this, search, from);
    n += (at === -1 ? this.length : at) - Math.max(0, from) + 1;
    return at;
  };
  proto.startsWith = function (search, ...rest) {
    n += String(search).length;
    return startsWith.call(this, search, ...rest);
  };
  proto.replace = function (...args) {
    n += this.length;
    return replace.apply(this, args);
  };
  RegExp.prototype.test = function (s) {
    n += String(s).length;
    return reTest.call(this, s);
  };
  try {
    fn();
  } finally {
    Object.assign(proto, { indexOf, startsWith, replace });
    RegExp.prototype.test = reTest;
  }
  return n;
}

test("renderMarkdown stays linear on runs the link pattern would rescan", () => {
  // 100,000 "[" once took seconds: a link search that rescans the rest of the line from every
  // "[" looks at the square of the length. Each "[" decided once keeps the count near the length.
  for (const [unit, times] of [["[", 200000], ["[a](http://", 20000], ["[a", 100000]]) {
    const text = unit.repeat(times) + "]";
    let html = "";
    const scanned = charactersScanned(() => {
      html = renderMarkdown(text);
    });
    assert.ok(html.startsWith("<p>["));
    assert.ok(scanned < 40 * text.length, `${JSON.stringify(unit)}: ${scanned} characters scanned for ${text.length}`);
  }
});

test("the shipped privacy document renders as written: no raw table line, no sentence cut into paragraphs", async () => {
  const { readFile } = await import("node:fs/promises");
  const doc = await readFile(new URL("../../assets/PRIVACY_SECURITY.md", import.meta.url), "utf8");
  const html = renderMarkdown(doc);
  const blocks = html.split("\n").map((l) => l.replace(/<[^>]+>/g, "").trim());
  assert.deepEqual(blocks.filter((t) => t.startsWith("|")), [], "table rows shown as raw text");
  // Each paragraph and list item is whole: it ends as a sentence, a lead-in or a list entry does.
  const headings = new Set([...html.matchAll(/<h[123]>(.*?)<\/h[123]>/g)].map((m) => m[1].replace(/<[^>]+>/g, "")));
  const cut = blocks.filter((t) => t !== "" && !headings.has(t) && !/[.:;)]$/.test(t));
  assert.deepEqual(cut, [], "paragraphs cut off mid-sentence");
  assert.ok(html.includes("<li><code>keys.env</code>:"), "the files are a list");
});

test("pages hold no inline script, style element or style attribute (their policy refuses them)", async () => {
  const { readdir, readFile } = await import("node:fs/promises");
  const root = new URL("../../ui/", import.meta.url);
  const pages = (await readdir(root, { recursive: true })).filter((f) => f.endsWith(".html"));
  assert.ok(pages.includes("index.html"));
  for (const page of pages) {
    const html = await readFile(new URL(page, root), "utf8");
    for (const tag of html.matchAll(/<script\b[^>]*>([\s\S]*?)<\/script>/gi)) {
      assert.match(tag[0], /\ssrc=/, `${page}: ${tag[0]}`);
      assert.equal(tag[1].trim(), "", page);
    }
    assert.doesNotMatch(html, /<style\b|\sstyle=|\son[a-z]+=/i, page);
  }
});

test("language table: 65 entries in their order, 64 for output", () => {
  assert.deepEqual(AUTO_LANGUAGE, { code: "auto", name: "Auto-detect" });
  assert.equal(COMMON_LANGUAGES.length, 12);
  assert.deepEqual(LANGUAGE_GROUPS.map((g) => [g.name, g.languages.length]),
    [["Europe", 25], ["Asia-Pacific", 19], ["Middle East & Africa", 8]]);
  assert.equal(ALL_LANGUAGES.length, 65);
  assert.equal(OUTPUT_LANGUAGES.length, 64);
  assert.equal(new Set(ALL_LANGUAGES.map((e) => e.code)).size, 65);
  const codes = ALL_LANGUAGES.map((e) => e.code).join(" ");
  assert.equal(codes,
    "auto en es fr de pt it nl ja zh ko hi ru " +
    "hy be bs bg ca hr cs da et fi gl ka el hu lv lt mk no pl ro sr sk sl sv uk " +
    "as bn zh-HK zh-TW gu id kn kk ms mr mn ne pa tl ta te th ur vi " +
    "af ar he ps fa tr xh zu");
  assert.deepEqual(OUTPUT_LANGUAGES, ALL_LANGUAGES.slice(1));
  assert.equal(languageName("zh-HK"), "Chinese (Cantonese)");
  assert.equal(languageName("auto"), "Auto-detect");
  assert.equal(languageName("xx"), "xx");
});

test("event names", () => {
  assert.deepEqual(Object.values(events).sort(), [
    "quillorin-dialog-action", "quillorin-dialog-attachment", "quillorin-dialog-docked", "quillorin-dialog-nav",
    "quillorin-dialog-undock", "settings-dialog-closed", "settings-dialog-saved",
  ]);
});

test("askOkCancel is true exactly when the user pressed OK", async () => {
  for (const [button, expected] of [["Ok", true], ["Cancel", false], ["No", false]]) {
    const t = fakeTransport({ handlers: { "dialog.message": () => button } });
    setTransportForTesting(t);
    assert.equal(await askOkCancel("Clear the history?"), expected, button);
    assert.deepEqual(t.sent, [
      { kind: "op", plugin: "dialog", op: "message", args: { message: "Clear the history?", options: { buttons: "OkCancel" } } },
    ]);
  }
  setTransportForTesting(null);
});
