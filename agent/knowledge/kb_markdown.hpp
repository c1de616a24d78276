// Knowledge pages in Markdown shown as HTML that the panel may insert unchanged: the converter's
// output rebuilt through an allow-list of elements and attributes, with vetted links.
#pragma once

#include <string>
#include <string_view>

typedef struct GumboInternalNode GumboNode;

namespace kelto {

// Allow-listed HTML for the page's Markdown; on any failure the text escaped inside <pre>.
[[nodiscard]] std::string kbRenderMarkdown(std::string_view markdown);
// The target when a link may point there (http/https with a host and no user info, mailto),
// else empty.
[[nodiscard]] std::string kbMarkdownURL(std::string_view target);
// "ltr" or "rtl" from the first strong character of the node's text in document order, else "auto".
[[nodiscard]] std::string_view kbMarkdownDirection(const GumboNode* node);

}  // namespace kelto
