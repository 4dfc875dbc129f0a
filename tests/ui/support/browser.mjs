// Headless Chromium (Debian's) through playwright-core, and a loopback server for the
// repository's files, for page tests that need a real browser.
import { chromium } from "playwright-core";
import { createServer } from "node:http";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const ROOT = resolve(fileURLToPath(new URL("../../..", import.meta.url)));

const TYPES = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".mjs": "text/javascript",
  ".css": "text/css",
  ".json": "application/json",
  ".png": "image/png",
  ".svg": "image/svg+xml",
};

/**
 * The Content-Security-Policy the app's URI scheme sends with every page: read from the C++
 * constant itself, so the pages are tested under exactly the policy they get.
 */
export async function pageContentSecurityPolicy() {
  const header = await readFile(join(ROOT, "src/framework/page_bridge.h"), "utf8");
  const at = header.indexOf("kPageContentSecurityPolicy =");
  const end = header.indexOf(";\n", at);
  if (at < 0 || end < 0) throw new Error("kPageContentSecurityPolicy not found in page_bridge.h");
  const pieces = [...header.slice(at, end).matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => m[1]);
  if (!pieces.length) throw new Error("kPageContentSecurityPolicy has no text");
  return pieces.join("");
}

/** Serves files under ROOT on 127.0.0.1 under the app's policy; resolves to {url, close}. */
export async function serveRepository() {
  const policy = await pageContentSecurityPolicy();
  const server = createServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname));
    const file = join(ROOT, path);
    if (!file.startsWith(ROOT + "/")) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res
        .writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream", "content-security-policy": policy })
        .end(body);
    } catch {
      res.writeHead(404).end("Not Found");
    }
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((ok) => server.close(ok)),
  };
}

/**
 * Runs fn(page, baseUrl, context) in a fresh headless Chromium with an empty profile, then closes
 * everything. Page errors and any breach of the page policy (a securitypolicyviolation in any
 * page of the context) fail the run.
 */
export async function withBrowserPage(fn) {
  const server = await serveRepository();
  const profile = await mkdtemp(join(tmpdir(), "quillorin-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  const errors = [];
  const violations = [];
  try {
    await context.exposeBinding("__quillorinPolicyViolation", (_source, v) => violations.push(v));
    await context.addInitScript(() => {
      document.addEventListener("securitypolicyviolation", (e) =>
        window.__quillorinPolicyViolation(`${e.effectiveDirective} refused ${e.blockedURI || "inline"} in ${e.sourceFile || e.documentURI}:${e.lineNumber}`),
      );
    });
    const watch = (p) => p.on("pageerror", (e) => errors.push(e));
    context.pages().forEach(watch);
    context.on("page", watch);
    const page = context.pages()[0] ?? (await context.newPage());
    const breach = () => new Error(`page policy violated: ${violations.join("; ")}`);
    try {
      await fn(page, server.url, context);
    } catch (e) {
      // A refused script or style is usually why the test then failed: say so first.
      if (violations.length) throw breach();
      throw e;
    }
    if (errors.length) throw errors[0];
    if (violations.length) throw breach();
  } finally {
    await context.close();
    await server.close();
    await rm(profile, { recursive: true, force: true });
  }
}
