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

function renderInline(line) {
  return line
    .replace(/`([^`]+)`/g, "<code>$1</code>")
    .replace(/\*\*([^*]+)\*\*/g, "<strong>$1</strong>")
    .replace(/\*([^*]+)\*/g, "<em>$1</em>")
    .replace(/\[([^\]]+)\]\((https?:\/\/[^\s)]+)\)/g, renderLink);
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
