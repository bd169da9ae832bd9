// A conversation entry as HTML: GitHub-flavoured Markdown with single line
// breaks kept, code blocks highlighted, the model's thinking markers left
// out, and everything sanitised before it reaches the page (the text comes
// from a model and may hold any markup).
import DOMPurify from "dompurify";
import hljs from "highlight.js";
import { Marked, type Tokens } from "marked";

const marked = new Marked({ gfm: true, breaks: true, async: false });

function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]!);
}

marked.use({
  renderer: {
    code(token: Tokens.Code): string {
      const lang = (token.lang ?? "").trim().split(/\s+/)[0] ?? "";
      if (lang && hljs.getLanguage(lang)) {
        const html = hljs.highlight(token.text, { language: lang, ignoreIllegals: true }).value;
        return `<pre><code class="hljs language-${escapeHtml(lang)}">${html}</code></pre>`;
      }
      return `<pre class="hljs">${marked.parseInline(token.text) as string}</pre>`;
    },
  },
});

export function renderMarkdown(entry: string): string {
  const text = entry.replaceAll("<think>", "").replaceAll("</think>", "");
  const html = marked.parse(text) as string;
  return DOMPurify.sanitize(html, { USE_PROFILES: { html: true } });
}
