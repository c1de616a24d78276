// kbRenderMarkdown of a 64 KiB page with tables and lists, beside the converter's own HTML of
// the same text (the parse again and the allow-listed copy are the difference).
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_util.hpp"
#include "knowledge/kb_markdown.hpp"

namespace {

// The size is tested before each section is added, so the text ends at the first section boundary
// at or past 65,536 bytes.
std::string page() {
  std::string md;
  for (int i = 0; md.size() < (64u << 10); ++i) {
    md += "## Section " + std::to_string(i) + "\n\nSome *text* with a [link](https://example.invalid/" +
          std::to_string(i) + ") and `code`.\n\n- item one\n- item two\n  1. nested\n  2. nested\n\n"
          "| name | value |\n|:--|--:|\n| a | 1 |\n| b | 2 |\n\n- [x] done\n- [ ] open\n\n";
  }
  return md;
}

std::string converterOnly(const std::string& md) {
  cmark_parser* p = cmark_parser_new(CMARK_OPT_DEFAULT);
  // Extensions have to be attached before the feed, because they take part in parsing. The lookup
  // by name finds them only after main has registered the core extensions.
  for (const char* name : {"table", "strikethrough", "tasklist"})
    cmark_parser_attach_syntax_extension(p, cmark_find_syntax_extension(name));
  cmark_parser_feed(p, md.data(), md.size());
  cmark_node* doc = cmark_parser_finish(p);
  // The extension list belongs to the parser, so the parser is freed only after rendering.
  char* html = cmark_render_html(doc, CMARK_OPT_DEFAULT, cmark_parser_get_syntax_extensions(p));
  std::string out(html);
  // The HTML is a C buffer from cmark's default allocator; it is copied into a string first, then
  // returned to that same allocator.
  cmark_get_default_mem_allocator()->free(html);
  cmark_node_free(doc);
  cmark_parser_free(p);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 200;
  cmark_gfm_core_extensions_ensure_registered();
  const std::string md = page();
  // Adding up the output sizes keeps the results in use, and the exit status is 0 once some output
  // was produced.
  size_t sink = 0;
  const double converter = kelto::bench::medianUs(n, [&] { sink += converterOnly(md).size(); });
  const double render = kelto::bench::medianUs(n, [&] { sink += kelto::kbRenderMarkdown(md).size(); });
  std::printf("page %zu bytes, %d runs (median)\n", md.size(), n);
  std::printf("converter HTML only: %.0f us\n", converter);
  std::printf("kbRenderMarkdown:    %.0f us (%.2fx)\n", render, render / converter);
  return sink == 0;
}
