// Every symbol the pages show has a glyph in the installed fonts (fontconfig answers for each),
// and the emoji have one in a colour font: a missing glyph is drawn as an empty box.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";

import { ROOT } from "./support/browser.mjs";

function filesUnder(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? filesUnder(join(dir, e.name)) : /\.(js|css|html)$/.test(e.name) ? [join(dir, e.name)] : [],
  );
}

// Variation selectors and joiners only choose how a neighbour is drawn.
const NOT_A_GLYPH = /[\u200d\ufe00-\ufe0f]/u;

test("every symbol of the pages and of the privacy document has a glyph; every emoji a colour one", () => {
  const where = new Map();
  for (const file of [...filesUnder(join(ROOT, "ui")), join(ROOT, "assets", "PRIVACY_SECURITY.md")]) {
    for (const ch of readFileSync(file, "utf8")) {
      if (ch.codePointAt(0) > 0x7f && !NOT_A_GLYPH.test(ch) && !where.has(ch)) where.set(ch, file.slice(ROOT.length + 1));
    }
  }
  assert.ok(where.has("⧉") && where.has("⚙"), "the pages' symbols were found");
  const missing = [];
  for (const [ch, file] of where) {
    const hex = ch.codePointAt(0).toString(16);
    const emoji = ch.codePointAt(0) >= 0x1f000;
    const fonts = execFileSync("fc-list", [`:charset=${hex}${emoji ? ":color=true" : ""}`, "family"], { encoding: "utf8" }).trim();
    if (fonts === "") missing.push(`U+${hex.toUpperCase()} ${ch} (${file})${emoji ? " in no colour font" : ""}`);
  }
  assert.deepEqual(missing, [], "symbols without a glyph (scripts/bootstrap installs the fonts)");
});
