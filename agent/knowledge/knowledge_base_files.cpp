// Knowledge attachments: kbFile with its sniffing and text extraction, content storage, and the
// workspace reads and copies of the file tools.
#include "knowledge/knowledge_base_files.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/mime_sniff.hpp"
#include "base/shared_library.hpp"
#include "base/text.hpp"
#include "core/db/database.hpp"
#include "core/request_context.hpp"
#include "knowledge/gumbo_library.hpp"
#include "knowledge/pg/native_sql.hpp"
#include "session/workspace.hpp"

namespace kelto {
namespace {

// kbFile compares the sniffed type with this whole string, charset part included, so a detector
// that spells it differently would leave HTML recognised by its extension alone.
constexpr std::string_view kHTMLType = "text/html; charset=utf-8";
constexpr std::string_view kTextType = "text/plain; charset=utf-8";
constexpr std::string_view kOutsideWorkspace = "Choose a file inside this conversation's workspace";
constexpr std::string_view kNotRegular = "Choose a regular file of at most 16 MiB";
constexpr size_t kReadChunk = 64u << 10;

// treeText asks this before it descends, so a match drops the element with its whole subtree, not
// just its direct text.
bool skippedElement(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_SVG:
    case GUMBO_TAG_CANVAS:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_OBJECT:
      return true;
    default:
      return false;
  }
}

// The break is added when the element closes, after its children. A BR has no children, so it is
// pushed, closed at once and still gives its newline.
bool endsLine(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_P:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_TR:
    case GUMBO_TAG_BR:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_SECTION:
      return true;
    default:
      return false;
  }
}

// The text of the tree, depth first, without recursion: a deeply nested document must not
// exhaust the stack.
std::string treeText(const GumboNode* root) {
  // One open node and the position among its children; together the steps replace the call frames
  // of a recursive walk.
  struct Step {
    const GumboNode* node;
    unsigned next = 0;  // the next child to visit
  };
  std::string out;
  std::vector<Step> stack{{root}};
  while (!stack.empty()) {
    // This reference dies when push_back grows the vector. That is why the child index is advanced
    // before the push and the loop continues right after it without touching top again.
    Step& top = stack.back();
    const GumboNode* n = top.node;
    const bool element = n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE;
    // Other node types have no child list here, so they give null and are popped at once.
    const GumboVector* children = n->type == GUMBO_NODE_DOCUMENT ? &n->v.document.children
                                  : element                      ? &n->v.element.children
                                                                 : nullptr;
    if (children != nullptr && top.next < children->length) {
      const auto* child = static_cast<const GumboNode*>(children->data[top.next++]);
      switch (child->type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA:
          out += child->v.text.text;
          // The space keeps neighbouring nodes apart: cells "a" and "b" come out as "a b", not
          // "ab". It also parts a word that markup splits, and kbHTMLText later collapses the
          // surplus.
          out += ' ';
          break;
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE:
          if (!skippedElement(child->v.element.tag)) stack.push_back({child});
          break;
        default:
          break;
      }
      continue;
    }
    if (element && endsLine(n->v.element.tag)) out += '\n';
    stack.pop_back();
  }
  return out;
}

// Without a slash the whole path is the name; with a trailing slash the result is empty, which
// kbFile refuses.
std::string baseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Resolves links and dot segments, so the path must exist: a missing file fails here with the
// system's error.
Result<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return fail(osError("open", path, errno));
  return std::string(buf);
}

}  // namespace

std::string kbHashBytes(std::string_view bytes) { return sha256Hex(bytes); }

// Parses, flattens the tree with treeText, then tidies each line. For example "<p>Hello
// <b>big</b></p><p>World</p>" flattens to "Hello  big \nWorld \n" and is returned as "Hello
// big\nWorld". A document without visible text gives an empty string, not an error.
Result<std::string> kbHTMLText(std::string_view html) {
  const LibGumbo& gumbo = *TRY_CTX(gumboLibrary(), "HTML text");
  GumboOptions options = *gumbo.defaultOptions;
  options.max_errors = 0;  // parse errors are recovered from; keeping them only costs memory
  GumboOutput* doc = gumbo.parse_with_options(&options, html.data(), html.size());
  if (doc == nullptr) return fail("HTML could not be parsed");
  // treeText copies the characters out of the parser's nodes, so the tree can be released straight
  // afterwards, with the same options it was allocated under.
  const std::string raw = treeText(doc->document);
  gumbo.destroy_output(&options, doc);
  std::string out;
  for (const std::string& line : split(raw, "\n")) {
    const std::string clean = join(fields(line), " ");
    if (clean.empty()) continue;
    if (!out.empty()) out += '\n';
    out += clean;
  }
  return out;
}

// Builds the attachment record from raw bytes without touching the database; kbAttach stores it.
// Content that is neither HTML nor accepted text, such as an image, keeps its sniffed type and an
// empty text.
Result<KBAttachment> kbFile(std::string_view name, std::string_view description, std::string_view content) {
  // Backslashes count as separators too, so "C:\docs\a.txt" is stored as "a.txt".
  const std::string base = baseName(replaceAll(name, "\\", "/"));
  // The explicit length 3 matters: the set begins with a NUL, and a view built from the bare
  // literal would be empty.
  if (base.empty() || base == "." || base.size() > 255 || base.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
    return fail("Invalid attachment filename");
  }
  if (content.empty() || content.size() > kKBMaxFileBytes) return fail("Attachments must contain 1 byte to 16 MiB");
  if (description.size() > kKBMaxDescription) return fail("Attachment descriptions are limited to 4000 bytes");
  KBAttachment a;
  a.id = uuidV4();
  a.name = base;
  a.mime = detectContentType(content.substr(0, 512));
  a.size = static_cast<std::int64_t>(content.size());
  a.description = std::string(description);
  a.sha256 = kbHashBytes(content);
  const size_t dot = base.rfind('.');
  // The extension runs from the last dot and is lowered, so "Report.HTML" gives ".html".
  const std::string ext = dot == std::string::npos ? std::string() : toLowerASCII(std::string_view(base).substr(dot));
  // An HTML extension wins over the sniffed type, which covers fragments the detector would not
  // recognise as HTML.
  if (ext == ".html" || ext == ".htm" || a.mime == kHTMLType) {
    a.mime = std::string(kHTMLType);
    a.text = TRY(kbHTMLText(content));
  } else if (validUTF8(content) && content.find('\0') == std::string_view::npos &&
             (a.mime.starts_with("text/") || ext == ".log" || ext == ".json" || ext == ".md" || ext == ".csv")) {
    a.mime = std::string(kTextType);
    a.text = std::string(content);
  }
  // This limit is on the extracted text, not the file: a 5 MiB HTML page with 200 KiB of visible
  // text passes.
  if (a.text.size() > kKBMaxTextBytes) {
    return fail("Extracted text exceeds 1 MiB; split this file into smaller documents before importing");
  }
  return a;
}

// The content must be the very bytes the attachment was built from, since its hash is taken as
// given. On success the page has the attachment and is written as its next version.
Status kbAttach(const Context& ctx, DBDriverConn& tx, KBPage& page, std::string_view content, std::string_view actor,
                std::string_view reason, KBAttachment attachment) {
  for (const auto& a : page.attachments) {
    // The same content on this page already counts as success: no new version is written, and the
    // new name and description are dropped.
    if (a.sha256 == attachment.sha256) return {};
  }
  // A content stored already keeps its row, and its id becomes this attachment's.
  auto row = TRY(pgRow(ctx, tx,
                       "INSERT INTO kb_blobs (project_id, id, sha256, content) VALUES ($1, $2, $3, $4) "
                       "ON CONFLICT (project_id, sha256) DO UPDATE SET sha256 = kb_blobs.sha256 RETURNING id",
                       dbArgs(page.project, attachment.id, attachment.sha256,
                              DBBlob{std::vector<std::uint8_t>(content.begin(), content.end())})));
  // kbBlob finds content by this id, so keeping the fresh one from kbFile would point at a row
  // that does not exist.
  if (row) attachment.id = pgText((*row)[0]);
  page.attachments.push_back(std::move(attachment));
  return kbPersist(ctx, tx, page, actor, reason);
}

Result<KBLocalFile> kbReadFile(const Context& ctx, std::string_view path) {
  const std::string dir = TRY(prepareToolWorkspace(ctx));
  // A relative path starts at the workspace; an empty one resolves to the workspace directory
  // itself.
  const std::string given = !path.empty() && path[0] == '/' ? std::string(path) : dir + "/" + std::string(path);
  // The real path decides: a page the model read must not steer it into reading the keys and
  // settings outside the conversation's files.
  const std::string root = TRY(realPath(dir));
  const std::string real = TRY(realPath(given));
  // The trailing slash stops a sibling from matching: with root "/work/a", "/work/ab/x" shares the
  // bare prefix but not "/work/a/".
  const std::string rootSlash = root == "/" ? root : root + "/";
  if (real != root && !real.starts_with(rootSlash)) return fail(std::string(kOutsideWorkspace));
  struct stat inspected {};
  if (::stat(real.c_str(), &inspected) != 0) return fail(osError("stat", given, errno));

  // Opened beneath the root without following a last link, so a rename or a link put in
  // between cannot move the read elsewhere.
  UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (rootFd.get() < 0) return fail(osError("open", root, errno));
  const std::string rel = real == root ? "." : real.substr(rootSlash.size());
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the regular-file check
  // below then refuses it.
  UniqueFd fd(openBeneath(rootFd.get(), rel, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == EXDEV || errno == ELOOP) return fail(std::string(kOutsideWorkspace));
    return fail(osError("open", given, errno));
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return fail(osError("stat", given, errno));
  // Device and inode together identify a file, so a mismatch means the path was given to another
  // file between the stat and the open.
  if (opened.st_dev != inspected.st_dev || opened.st_ino != inspected.st_ino) return fail(std::string(kOutsideWorkspace));
  if (!S_ISREG(opened.st_mode) || static_cast<std::uint64_t>(opened.st_size) > kKBMaxFileBytes) {
    return fail(std::string(kNotRegular));
  }
  KBLocalFile out;
  // Taken from the path as given, so a link inside the workspace keeps its own name rather than
  // its target's.
  out.name = baseName(given);
  // Whole chunks past the size it reported: a file that grows meanwhile is caught going over.
  out.bytes.resize(static_cast<size_t>(opened.st_size) + kReadChunk);
  size_t got = 0;
  for (;;) {
    // Keeps room for a full chunk at every read. A 100000-byte file starts with 165536 bytes: full
    // reads bring got to 65536, then 100000, and the last read, which returns 0, still fits
    // without growing.
    if (out.bytes.size() < got + kReadChunk) out.bytes.resize(std::max(out.bytes.size() * 2, got + kReadChunk));
    const ssize_t n = ::read(fd.get(), out.bytes.data() + got, kReadChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(osError("read", given, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (got > kKBMaxFileBytes) return fail("File exceeds 16 MiB");
  }
  out.bytes.resize(got);
  return out;
}

// An empty optional means no such row, while a failed query is an error; callers must tell the two
// apart.
Result<std::optional<std::string>> kbBlob(const Context& ctx, DBDriverConn& tx, std::string_view kb,
                                         std::string_view id) {
  auto row = TRY(pgRow(ctx, tx, "SELECT content FROM kb_blobs WHERE project_id = $1 AND id = $2", dbArgs(kb, id)));
  if (!row) return std::optional<std::string>{};
  if (const auto* blob = std::get_if<DBBlob>(&(*row)[0])) {
    return std::optional<std::string>(std::in_place, blob->bytes.begin(), blob->bytes.end());
  }
  return std::optional<std::string>(pgText((*row)[0]));
}

// Copies one attachment into a new workspace folder and answers with JSON giving its path. The
// database work ends before any file is written.
Result<std::string> kbExportAttachment(const Context& ctx, const KBRequest& req) {
  std::string kb;
  KBAttachment found;
  std::string content;
  TRY(kbScopedTransaction(
      ctx, sessionKeyFromCtx(ctx), KBAccessNeed::kEnabled, KBLockMode::kShared,
      [&](DBDriverConn& tx, const KBScope& scope) -> Status {
        kb = scope.kb;
        const KBPage page = TRY(kbRead(ctx, tx, kb, req.id, req.version));
        // The id is looked up in the requested version's own list, so content that exists in the
        // knowledge base but is not on that version is refused.
        auto it = std::find_if(page.attachments.begin(), page.attachments.end(),
                               [&](const KBAttachment& a) { return a.id == req.attachmentID; });
        if (it == page.attachments.end()) return fail("Attachment not found in this page version");
        found = *it;
        auto stored = TRY(kbBlob(ctx, tx, kb, found.id));
        if (!stored) return fail("Attachment not found in this page version");
        content = std::move(*stored);
        return {};
      },
      req));
  // The workspace is recorded through the agent pool: only once the knowledge transaction is over.
  const std::string dir = TRY(prepareToolWorkspace(ctx));
  // mkdir fails on an existing name, so an earlier export is never reused or overwritten.
  const std::string folder = dir + "/kb-attachment-" + randomHex(8);
  if (::mkdir(folder.c_str(), 0700) != 0) return fail(osError("mkdir", folder, errno));
  const std::string target = folder + "/" + baseName(found.name);
  if (Status st = writeFileExclusive(target, content, 0600); !st) {
    (void)::rmdir(folder.c_str());  // the write's error is the one to report
    return fail(st.error());
  }
  nlohmann::ordered_json out = {{"kb_project", kb},       {"mime", found.mime},     {"name", found.name},
                                {"path", target},         {"sha256", found.sha256}, {"size", content.size()}};
  return mustKBJSON(out);
}

}  // namespace kelto
