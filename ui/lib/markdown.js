// Text-to-HTML helpers shared by the pages.

/** "&", then "<", then ">" written as character references; quotes are left as they are. */
export function escapeHtml(text) {
  return String(text).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
}

// Everything renderMarkdown emits goes into element content or a double-quoted attribute, so
// both quote characters are escaped as well: a document can never add an attribute.
function escapeDocument(text) {
  return escapeHtml(text).replace(/"/g, "&quot;").replace(/'/g, "&#39;");
}

function unescapeDocument(text) {
  return text
    .replace(/&#39;/g, "'")
    .replace(/&quot;/g, '"')
    .replace(/&gt;/g, ">")
    .replace(/&lt;/g, "<")
    .replace(/&amp;/g, "&");
}

// The characters a URL may hold (RFC 3986: unreserved, reserved and "%"), without the closing
// round bracket that ends the link, without quotes, and with no white space.
const URL_PATTERN = /^https?:\/\/[A-Za-z0-9\-._~:/?#[\]@!$&*+,;=%(]+$/;

function renderLink(whole, label, escapedUrl) {
  const url = unescapeDocument(escapedUrl);
  if (!URL_PATTERN.test(url)) return whole;
  const href = url.replace(/&/g, "&amp;");
  return `<a href="${href}" target="_blank" rel="noreferrer">${label}</a>`;
}

const WHITE_SPACE = /\s/;

// What /\[([^\]]+)\]\((https?:\/\/[^\s)]+)\)/g would replace, found in one pass: the label ends
// at the first "]" and the address at the first white space or ")", so with both positions
// known ahead each "[" is decided at once. (The regular expression rescans the rest of the line
// from every "[", which is quadratic on a long run of them.)
function renderLinks(line) {
  const n = line.length;
  const nextClose = new Int32Array(n + 1);
  const nextStop = new Int32Array(n + 1);
  nextClose[n] = n;
  nextStop[n] = n;
  for (let i = n - 1; i >= 0; i--) {
    const c = line[i];
    nextClose[i] = c === "]" ? i : nextClose[i + 1];
    nextStop[i] = c === ")" || WHITE_SPACE.test(c) ? i : nextStop[i + 1];
  }
  let out = "";
  let copied = 0;
  for (let i = line.indexOf("["); i !== -1 && i < n; i = line.indexOf("[", i + 1)) {
    const close = nextClose[i + 1];
    if (close === i + 1 || close >= n || line[close + 1] !== "(") continue;
    let url = close + 2;
    if (line.startsWith("https://", url)) url += 8;
    else if (line.startsWith("http://", url)) url += 7;
    else continue;
    const end = nextStop[url];
    if (end === url || end >= n || line[end] !== ")") continue;
    out += line.slice(copied, i) + renderLink(line.slice(i, end + 1), line.slice(i + 1, close), line.slice(close + 2, end));
    copied = end + 1;
    i = end;
  }
  return copied === 0 ? line : out + line.slice(copied);
}

function renderInline(line) {
  return renderLinks(
    line
      .replace(/`([^`]+)`/g, "<code>$1</code>")
      .replace(/\*\*([^*]+)\*\*/g, "<strong>$1</strong>")
      .replace(/\*([^*]+)\*/g, "<em>$1</em>"),
  );
}

/**
 * A small markdown subset as HTML, one output line per input line: headings "# " to "### ",
 * list items "- " or "* " (grouped in one list), blank lines as empty paragraphs, other lines as
 * paragraphs; inline code, strong, em and http(s) links. Markup in the text is shown as text.
 */
export function renderMarkdown(text) {
  const lines = escapeDocument(text).replace(/\r\n/g, "\n").split("\n");
  const out = [];
  let listOpen = false;
  const closeList = () => {
    if (listOpen) {
      out.push("</ul>");
      listOpen = false;
    }
  };
  for (const raw of lines) {
    const line = raw.trimEnd();
    if (line.length === 0) {
      closeList();
      out.push("<p></p>");
    } else if (line.startsWith("### ")) {
      closeList();
      out.push(`<h3>${renderInline(line.slice(4))}</h3>`);
    } else if (line.startsWith("## ")) {
      closeList();
      out.push(`<h2>${renderInline(line.slice(3))}</h2>`);
    } else if (line.startsWith("# ")) {
      closeList();
      out.push(`<h1>${renderInline(line.slice(2))}</h1>`);
    } else if (line.startsWith("- ") || line.startsWith("* ")) {
      if (!listOpen) {
        out.push("<ul>");
        listOpen = true;
      }
      out.push(`<li>${renderInline(line.slice(2))}</li>`);
    } else {
      closeList();
      out.push(`<p>${renderInline(line)}</p>`);
    }
  }
  closeList();
  return out.join("\n");
}
