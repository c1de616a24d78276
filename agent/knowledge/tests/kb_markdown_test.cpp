// Page Markdown as allow-listed HTML: what survives, what is dropped, link vetting, directions.
#include "knowledge/kb_markdown.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelto {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Checks kbRenderMarkdown, which turns page Markdown into HTML limited to an allow list, and
// kbMarkdownURL, which vets link targets. A target that kbMarkdownURL refuses comes back as an
// empty string, and the renderer then shows the link's text in a span. Raw HTML tags in the source
// must not reach the output, and nesting too deep to render gives the whole source as escaped
// text.
TEST(KBRenderMarkdown, KeepsTheAllowListAndDirections) {
  struct Case {
    const char* markdown;
    const char* html;
  };
  // List direction follows the letters: Hebrew items give rtl, Latin ones ltr, and bare digits,
  // which have no direction of their own, auto. Images come out as links labelled with the alt
  // text, or with the address when that is empty.
  const Case cases[] = {
      {"3. a\n4. b\n", "<ol dir=\"ltr\" start=\"3\">"},
      {"```go\nx := 1\n```\n", "<pre dir=\"ltr\"><code dir=\"ltr\">x := 1\n</code></pre>"},
      {"- שלום\n- עולם\n", "<ul dir=\"rtl\">"},
      {"- hello\n- world\n", "<ul dir=\"ltr\">"},
      {"- 1\n- 2\n", "<ul dir=\"auto\">"},
      {"[m](mailto:a@b.example)", "<a href=\"mailto:a@b.example\" target=\"_blank\" rel=\"noopener noreferrer\" dir=\"auto\">m</a>"},
      {"[s](https://x.example/p?q=1)", "<a href=\"https://x.example/p?q=1\" target=\"_blank\" rel=\"noopener noreferrer\" dir=\"auto\">s</a>"},
      {"| a | b |\n|:--|--:|\n| 1 | 2 |\n", "<th dir=\"auto\" scope=\"col\" class=\"kb-align-left\">a</th>"},
      {"| a | b |\n|:--|--:|\n| 1 | 2 |\n", "<td dir=\"auto\" class=\"kb-align-right\">2</td>"},
      {"- [x] done\n- [ ] open\n", "<input type=\"checkbox\" disabled=\"\" checked=\"\"> done"},
      {"- [x] done\n- [ ] open\n", "<input type=\"checkbox\" disabled=\"\"> open"},
      {"~~gone~~ *e* **s**", "<p dir=\"auto\"><del>gone</del> <em>e</em> <strong>s</strong></p>"},
      {"> quoted", "<blockquote dir=\"ltr\">"},
      {"![alt text](https://x.example/i.png)", "<a href=\"https://x.example/i.png\" target=\"_blank\" rel=\"noopener noreferrer\" dir=\"auto\">alt text</a>"},
      {"![](https://x.example/i.png)", "dir=\"auto\">https://x.example/i.png</a>"},
      {"![pic](javascript:alert(1))", "<span dir=\"auto\">pic</span>"},
      {"a < b & c", "<p dir=\"auto\">a &lt; b &amp; c</p>"},
  };
  for (const Case& c : cases) EXPECT_THAT(kbRenderMarkdown(c.markdown), HasSubstr(c.html)) << c.markdown;
}

TEST(KBRenderMarkdown, RefusedLinksBecomeText) {
  for (const char* target : {"javascript:alert(1)", "JavaScript:alert(1)", "docs/page.md", "/abs", "#frag",
                             "https://user:pw@x.example/", "https://", "data:text/html,x", "mailto://a@b",
                             "ftp://x.example/"}) {
    EXPECT_EQ(kbMarkdownURL(target), "") << target;
    EXPECT_THAT(kbRenderMarkdown(std::string("[x](") + target + ")"), HasSubstr("<span dir=\"auto\">x</span>"))
        << target;
  }
  // The scheme is matched without regard to case, yet the accepted address is returned as it was
  // written.
  EXPECT_EQ(kbMarkdownURL("HTTPS://x.example:8443/a"), "HTTPS://x.example:8443/a");
  // The \t is a real tab, and %zz on the next line is no valid percent escape; either one refuses
  // the whole address.
  EXPECT_EQ(kbMarkdownURL("https://x.example/a\tb"), "");
  EXPECT_EQ(kbMarkdownURL("https://x.example/%zz"), "");
}

TEST(KBRenderMarkdown, NoScriptOrDangerousAttributeReachesTheOutput) {
  const char* hostile[] = {
      "<script>alert(1)</script>",
      "<img src=x onerror=alert(1)>",
      "<div style=\"color:red\">styled <b onclick=x>bold</b></div>",
      "<details><summary>s</summary>hidden</details> <sup>1</sup>",
      "[x](javascript:alert(1)) <a href=\"https://x.example\" onclick=\"y\">raw</a>",
      "<iframe src=\"https://x.example\"></iframe>",
  };
  for (const char* md : hostile) {
    const std::string html = kbRenderMarkdown(md);
    // Each marker is looked for in every output. "hidden" is the body text of the details element,
    // so that text has to go along with its tags.
    for (const char* bad : {"<script", "javascript:", "onerror", "onclick", "style=", "<img", "<iframe", "<div",
                            "<details", "<sup", "hidden"})
      EXPECT_THAT(html, Not(HasSubstr(bad))) << md << " -> " << html;
  }
}

TEST(KBRenderMarkdown, DeepNestingFallsBackToEscapedPre) {
  // Each "1. " opens a list inside the one before. At 3 bytes a turn the loop stops after 349,526
  // levels, just past 1 MiB.
  std::string md;
  while (md.size() < (1u << 20)) md += "1. ";
  md += "<x>";
  const std::string html = kbRenderMarkdown(md);
  // A bare <pre> marks the fallback, since a rendered code block starts with <pre dir="ltr">. The
  // tail check shows that the text is kept to its end.
  EXPECT_TRUE(html.starts_with("<pre>")) << html.substr(0, 80);
  EXPECT_TRUE(html.ends_with("&lt;x&gt;</pre>"));
  EXPECT_THAT(html, Not(HasSubstr("<x>")));
}

}  // namespace
}  // namespace kelto
