// Markdown for the Knowledge panel: the converter's HTML parsed again and copied through an
// allow-list, so no stored page carries scripts, styles, frames, images or unvetted links.
#include "knowledge/kb_markdown.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "knowledge/gumbo_library.hpp"

namespace kelto {
namespace {

// Deeper than any page a person writes; the tree walks below recurse, and gumbo frees
// recursively too, so deeper input takes the <pre> form instead.
constexpr int kMaxDepth = 256;

// Renders Markdown in two passes: cmark-gfm turns it into HTML, then gumbo parses that HTML and a
// recursive copy writes a new string from the tree. appendNode decides which elements survive,
// appendElement and appendLink write their tags with attributes built here, and text goes through
// the escaping function. Link targets must pass kbMarkdownURL. kbRenderMarkdown drives the passes
// and loads the parser before the copy starts, because the helpers use its function table without
// checking. If a pass fails, the page is shown as escaped source text in a pre element.
void escapeInto(std::string& out, std::string_view text, bool attribute) {
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (attribute && c == '"') out += "&#34;";
    else if (attribute && c == '\'') out += "&#39;";
    else out += c;
  }
}

std::string preFallback(std::string_view markdown) {
  std::string out = "<pre>";
  escapeInto(out, markdown, true);
  return out + "</pre>";
}

std::optional<std::string> markdownHTML(std::string_view markdown) {
  // Extension registration is global to the process, so concurrent renders must do it once and
  // wait for it.
  static std::once_flag once;
  std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
  std::unique_ptr<cmark_parser, decltype(&cmark_parser_free)> parser(cmark_parser_new(CMARK_OPT_DEFAULT),
                                                                     cmark_parser_free);
  if (!parser) return std::nullopt;
  for (const char* name : {"table", "strikethrough", "tasklist"}) {
    cmark_syntax_extension* ext = cmark_find_syntax_extension(name);
    if (ext == nullptr || cmark_parser_attach_syntax_extension(parser.get(), ext) == 0) return std::nullopt;
  }
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  std::unique_ptr<cmark_node, decltype(&cmark_node_free)> doc(cmark_parser_finish(parser.get()), cmark_node_free);
  if (!doc) return std::nullopt;
  // The open ancestors of the node entered last.
  std::vector<cmark_node*> open;
  std::unique_ptr<cmark_iter, decltype(&cmark_iter_free)> it(cmark_iter_new(doc.get()), cmark_iter_free);
  for (cmark_event_type ev; (ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE;) {
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* node = cmark_iter_get_node(it.get());
    while (!open.empty() && open.back() != cmark_node_parent(node)) open.pop_back();
    open.push_back(node);
    // open.size() is the depth of this node: document, paragraph, text gives 3, and a second
    // paragraph first pops the text and the first paragraph and gives 2. Level 257 gives up before
    // the HTML is made and walked recursively.
    if (open.size() > kMaxDepth) return std::nullopt;
  }
  char* html = cmark_render_html(doc.get(), CMARK_OPT_DEFAULT, cmark_parser_get_syntax_extensions(parser.get()));
  if (html == nullptr) return std::nullopt;
  std::string out(html);
  // The string came from cmark's default allocator and has to go back to it; out already holds a
  // copy.
  cmark_get_default_mem_allocator()->free(html);
  return out;
}

// Only called once kbRenderMarkdown has loaded the parser, so the table is there.
const LibGumbo& gumbo() { return **gumboLibrary(); }

const GumboAttribute* attr(const GumboElement& el, const char* name) {
  return gumbo().get_attribute(&el.attributes, name);
}

// The name comes from the parser's table, not from the page. An unknown tag gives an empty name,
// and appendNode drops it before the name is used.
std::string_view tagName(const GumboElement& el) {
  if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo().normalized_tagname(el.tag);
  return {};
}

bool wholeNumber(std::string_view s) {
  if (s.empty() || s.size() > 18) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Returns one of its own three words, never text from the page, so the result can go into a class
// name unescaped. The style must match exactly: "text-align:center" counts, the same with a space
// after the colon does not.
std::string_view alignment(const GumboElement& el) {
  const GumboAttribute* align = attr(el, "align");
  const GumboAttribute* style = attr(el, "style");
  for (std::string_view v : {"left", "center", "right"}) {
    if (align != nullptr && align->value == v) return v;
    if (style != nullptr && std::string_view(style->value) == "text-align:" + std::string(v)) return v;
  }
  return {};
}

// Node types outside these three, such as comments, write nothing. Quotes stay as they are, since
// this text never lands in an attribute.
void appendText(std::string& out, const GumboNode* node) {
  if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA)
    escapeInto(out, node->v.text.text, false);
}

void appendNode(std::string& out, const GumboNode* node);

void appendChildren(std::string& out, const GumboNode* node) {
  const GumboVector& kids = node->v.element.children;
  for (unsigned i = 0; i < kids.length; ++i) appendNode(out, static_cast<const GumboNode*>(kids.data[i]));
}

// name and attrs are written unescaped, so callers must pass fixed names and attributes they built
// themselves.
void appendElement(std::string& out, std::string_view name, std::string_view attrs, const GumboNode* node,
                   bool children = true) {
  out += '<';
  out += name;
  out += attrs;
  out += '>';
  if (name == "br" || name == "hr" || name == "input") return;
  if (children) appendChildren(out, node);
  out += "</";
  out += name;
  out += '>';
}

std::string dirAttr(std::string_view dir) { return " dir=\"" + std::string(dir) + "\""; }

// An image becomes a link to its address, so showing the page does not fetch it. A refused or
// missing target keeps its text in a span.
void appendLink(std::string& out, const GumboNode* node) {
  const GumboElement& el = node->v.element;
  const bool img = el.tag == GUMBO_TAG_IMG;
  const GumboAttribute* target = attr(el, img ? "src" : "href");
  const std::string url = target ? kbMarkdownURL(target->value) : std::string();
  if (url.empty()) {
    out += "<span dir=\"auto\">";
  } else {
    out += "<a href=\"";
    escapeInto(out, url, true);
    out += "\" target=\"_blank\" rel=\"noopener noreferrer\" dir=\"auto\">";
  }
  if (img) {
    const GumboAttribute* alt = attr(el, "alt");
    std::string_view label = alt ? std::string_view(alt->value) : std::string_view();
    if (label.empty() && target != nullptr) label = target->value;
    escapeInto(out, label, false);
  } else {
    appendChildren(out, node);
  }
  out += url.empty() ? "</span>" : "</a>";
}

void appendNode(std::string& out, const GumboNode* node) {
  if (node->type != GUMBO_NODE_ELEMENT) return appendText(out, node);
  const GumboElement& el = node->v.element;
  const std::string_view name = tagName(el);
  switch (el.tag) {
    case GUMBO_TAG_P: case GUMBO_TAG_LI: case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3:
    case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6:
      return appendElement(out, name, dirAttr("auto"), node);
    case GUMBO_TAG_UL: case GUMBO_TAG_TABLE: case GUMBO_TAG_BLOCKQUOTE:
      return appendElement(out, name, dirAttr(kbMarkdownDirection(node)), node);
    case GUMBO_TAG_OL: {
      std::string attrs = dirAttr(kbMarkdownDirection(node));
      // A start that is not a plain number is left out; "007" is written as "7" and "000" as "0".
      if (const GumboAttribute* start = attr(el, "start"); start && wholeNumber(start->value)) {
        std::string_view digits = start->value;
        while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
        attrs += " start=\"" + std::string(digits) + "\"";
      }
      return appendElement(out, name, attrs, node);
    }
    case GUMBO_TAG_TH: case GUMBO_TAG_TD: {
      std::string attrs = dirAttr("auto");
      if (el.tag == GUMBO_TAG_TH) attrs += " scope=\"col\"";
      if (std::string_view a = alignment(el); !a.empty()) attrs += " class=\"kb-align-" + std::string(a) + "\"";
      return appendElement(out, name, attrs, node);
    }
    case GUMBO_TAG_PRE: case GUMBO_TAG_CODE:
      return appendElement(out, name, dirAttr("ltr"), node);
    case GUMBO_TAG_EM: case GUMBO_TAG_STRONG: case GUMBO_TAG_DEL: case GUMBO_TAG_BR: case GUMBO_TAG_HR:
    case GUMBO_TAG_TR: case GUMBO_TAG_THEAD: case GUMBO_TAG_TBODY:
      return appendElement(out, name, "", node);
    case GUMBO_TAG_INPUT: {
      const GumboAttribute* type = attr(el, "type");
      // Only checkboxes pass, and they are written as disabled, so the reader cannot change a
      // task's state.
      if (type == nullptr || std::string_view(type->value) != "checkbox") return;
      return appendElement(out, name,
                           attr(el, "checked") ? " type=\"checkbox\" disabled=\"\" checked=\"\""
                                               : " type=\"checkbox\" disabled=\"\"",
                           node, false);
    }
    case GUMBO_TAG_A: case GUMBO_TAG_IMG:
      return appendLink(out, node);
    default:
      return;  // not allowed: dropped with everything inside
  }
}

bool schemeChar(char c, bool first) {
  return std::isalpha(static_cast<unsigned char>(c)) ||
         (!first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
}

bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
      return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string kbMarkdownURL(std::string_view target) {
  // Browsers drop tabs and line breaks from an address, so a target holding one could lead
  // somewhere other than what is checked here.
  for (char c : target)
    if (c == '\0' || c == '\t' || c == '\n' || c == '\r' || static_cast<unsigned char>(c) < 0x20 || c == ' ')
      return {};
  if (!validEscapes(target)) return {};
  size_t colon = 0;
  while (colon < target.size() && schemeChar(target[colon], colon == 0)) ++colon;
  // "/page" and "#top" stop at once and "docs/a:b" stops at the slash: none has a scheme before a
  // colon, so all three are refused.
  if (colon == 0 || colon >= target.size() || target[colon] != ':') return {};  // relative or a fragment
  const std::string scheme = lower(target.substr(0, colon));
  const std::string_view rest = target.substr(colon + 1);
  if (scheme == "mailto") return !rest.empty() && rest.front() != '/' ? std::string(target) : std::string();
  if (scheme != "http" && scheme != "https") return {};
  if (!rest.starts_with("//")) return {};
  // For "//a.b:80/x" the slash is found at 8, so 6 characters from 2 give "a.b:80". With no such
  // character the count is huge and substr stops at the end.
  const std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  // User info can make a link look like one host while it leads to the host after the "@".
  if (authority.find('@') != std::string_view::npos) return {};
  std::string_view host = authority;
  if (host.starts_with('[')) {
    // An IPv6 host has colons of its own, so the port is looked for after the bracket:
    // "[::1]:8080" gives host "::1" and port ":8080".
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return {};
    std::string_view port = host.substr(close + 1);
    if (!port.empty() && (port.front() != ':' || !std::all_of(port.begin() + 1, port.end(), ::isdigit))) return {};
    host = host.substr(1, close - 1);
  } else if (size_t c = host.rfind(':'); c != std::string_view::npos) {
    std::string_view port = host.substr(c + 1);
    if (!std::all_of(port.begin(), port.end(), ::isdigit)) return {};
    host = host.substr(0, c);
  }
  if (host.empty()) return {};
  return std::string(target);
}

std::string_view kbMarkdownDirection(const GumboNode* node) {
  if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(node->v.text.text);
    for (;;) {
      utf8proc_int32_t cp = 0;
      // A length of -1 means the text ends at its zero byte. Digits, blanks and punctuation are
      // passed over, so "12. Title" is decided by the T; invalid UTF-8 ends the scan of this text.
      const utf8proc_ssize_t n = utf8proc_iterate(p, -1, &cp);
      if (n <= 0 || cp == 0) break;
      p += n;
      const int bidi = utf8proc_get_property(cp)->bidi_class;
      if (bidi == UTF8PROC_BIDI_CLASS_L) return "ltr";
      if (bidi == UTF8PROC_BIDI_CLASS_R || bidi == UTF8PROC_BIDI_CLASS_AL) return "rtl";
    }
    return "auto";
  }
  if (node->type != GUMBO_NODE_ELEMENT) return "auto";
  const GumboVector& kids = node->v.element.children;
  for (unsigned i = 0; i < kids.length; ++i) {
    std::string_view d = kbMarkdownDirection(static_cast<const GumboNode*>(kids.data[i]));
    if (d != "auto") return d;
  }
  return "auto";
}

std::string kbRenderMarkdown(std::string_view markdown) {
  std::optional<std::string> html = markdownHTML(markdown);
  if (!html) return preFallback(markdown);
  auto loaded = gumboLibrary();
  if (!loaded) return preFallback(markdown);
  const LibGumbo& lib = **loaded;
  // A copy, because the table's defaults are shared by later renders. The same options must go to
  // destroy_output, since they carry the allocator.
  GumboOptions options = *lib.defaultOptions;
  // Parsed as the inside of a div, so the root's children are the page's own elements without an
  // added head and body.
  options.fragment_context = GUMBO_TAG_DIV;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  options.max_errors = 0;
  GumboOutput* parsed = lib.parse_with_options(&options, html->data(), html->size());
  if (parsed == nullptr || parsed->root == nullptr || parsed->root->type != GUMBO_NODE_ELEMENT) {
    if (parsed != nullptr) lib.destroy_output(&options, parsed);
    return preFallback(markdown);
  }
  std::string out;
  out.reserve(html->size());
  appendChildren(out, parsed->root);
  lib.destroy_output(&options, parsed);
  return out;
}

}  // namespace kelto
