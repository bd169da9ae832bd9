// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { renderMarkdown } from "./markdown";

describe("renderMarkdown", () => {
  it("renders GitHub-flavoured Markdown with single line breaks", () => {
    const html = renderMarkdown("# Title\nline one\nline two\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n~~gone~~");
    expect(html).toContain("<h1>Title</h1>");
    expect(html).toContain("line one<br>line two");
    expect(html).toContain("<table>");
    expect(html).toContain("<del>gone</del>");
  });

  it("highlights code of a known language and keeps unknown blocks as text", () => {
    const known = renderMarkdown("```python\ndef f(x):\n    return x\n```");
    expect(known).toContain('<code class="hljs language-python">');
    expect(known).toContain('<span class="hljs-keyword">def</span>');
    const unknown = renderMarkdown("```klingon\n*qapla*\n```");
    expect(unknown).toContain('<pre class="hljs">');
    expect(unknown).toContain("<em>qapla</em>");
  });

  it("strips scripts, event handlers and script links", () => {
    const html = renderMarkdown(
      'Hi <script>alert(1)</script><img src="x" onerror="alert(2)"> <a href="javascript:alert(3)">link</a>\n\n' +
        "```klingon\n<img src=y onerror=alert(4)>\n```",
    );
    expect(html).not.toContain("<script");
    expect(html).not.toContain("onerror");
    expect(html).not.toContain("javascript:");
    expect(html).toContain("<img");
  });

  it("shows the thinking without its markers", () => {
    const html = renderMarkdown("<think>\nweighing it\n</think>\n\nThe answer");
    expect(html).not.toContain("think>");
    expect(html).toContain("weighing it");
    expect(html).toContain("The answer");
  });
});
