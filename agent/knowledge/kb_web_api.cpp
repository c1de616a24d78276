// The Knowledge panel's routes. Every write goes through kbOperation, whose transaction commits
// or rolls back as a whole; these handlers only decode, guard and answer.
#include "knowledge/kb_web_api.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/multipart.hpp"
#include "base/text.hpp"
#include "core/json_response.hpp"
#include "core/same_origin.hpp"
#include "knowledge/kb_markdown.hpp"
#include "knowledge/knowledge_base.hpp"
#include "knowledge/knowledge_base_files.hpp"

namespace kelto {
namespace {

using ojson = nlohmann::ordered_json;

// Limit of a JSON POST body, 2 MiB.
constexpr size_t kJSONLimit = 2u << 20;
// Limit of a whole multipart body. At 17 MiB it leaves 1 MiB beyond a 16 MiB file for the
// metadata, the part headers and the boundaries.
constexpr std::uint64_t kUploadLimit = 17u << 20;
// One byte more than 16 MiB, so a longer file reaches kbOperation as 16 MiB plus one byte and
// cannot pass for a complete file of exactly 16 MiB.
constexpr size_t kFileReadLimit = (16u << 20) + 1;
constexpr size_t kMemoryThreshold = 1u << 20;

// A missing, malformed or out-of-range number becomes 0. For expected_binding that means not
// pinned, as pinned asks for a value above 0.
std::int64_t decimal(std::string_view s) { return parseInt(s).value_or(0); }

ojson conflictJSON(const KBConflict& c) {
  return {{"id", c.existing.id}, {"title", c.existing.title}, {"version", c.existing.version},
          {"status", c.existing.status}};
}

// The request fields a GET carries in its query.
KBRequest queryRequest(const http::Request& r) {
  KBRequest req;
  req.id = r.query("id");
  req.query = r.query("query");
  req.status = r.query("status");
  req.expectedProject = r.query("expected_project");
  req.expectedKB = r.query("expected_kb");
  req.kbID = r.query("kb_id");
  req.expectedBinding = decimal(r.query("expected_binding"));
  req.version = decimal(r.query("version"));
  // Clamped before the cast to int, so 3000000000 becomes 2147483647 instead of wrapping to a
  // negative number.
  req.offset = static_cast<int>(std::clamp<std::int64_t>(decimal(r.query("offset")), INT32_MIN, INT32_MAX));
  req.limit = static_cast<int>(std::clamp<std::int64_t>(decimal(r.query("limit")), INT32_MIN, INT32_MAX));
  return req;
}

// The three values say which project, knowledge base and binding the client believes it is working
// on. POST requests and uploads are refused without them, while the GET routes pass on whatever
// they were given.
bool pinned(const KBRequest& req) {
  return !req.expectedProject.empty() && !req.expectedKB.empty() && req.expectedBinding > 0;
}

// session_key and action out of a request record, the rest decoded as a knowledge request.
struct Record {
  // Optional, so a field that is missing or null can be told from an empty string: the first
  // leaves the value from the query in force, the second replaces it.
  std::optional<std::string> session, action;
  KBRequest req;
};

Result<Record> decodeRecord(std::string_view text, KBUnknownKeys unknown) {
  nlohmann::json doc = TRY(parseJSON(text));
  if (!doc.is_object()) return fail("not an object");
  Record out;
  // Both keys are erased from the document once read, so that decodeKBRequest, which applies the
  // rule for unknown keys, sees only the fields of the knowledge request.
  for (auto [key, slot] : {std::pair{"session_key", &out.session}, std::pair{"action", &out.action}}) {
    auto it = doc.find(key);
    if (it == doc.end()) continue;
    if (!it->is_null()) {
      if (!it->is_string()) return failf("{} must be text", key);
      *slot = it->get<std::string>();
    }
    doc.erase(it);
  }
  out.req = TRY(decodeKBRequest(doc.dump(), unknown));
  return out;
}

void answer(http::ResponseWriter& w, std::string_view action, Result<KBResult> result) {
  if (!result) return kbHTTPError(w, result.error());
  ojson body = result->toJSON();
  // Rendered HTML is added only for "get", next to the fields that toJSON already produced.
  if (action == "get" && result->page) body["content_html"] = kbRenderMarkdown(result->page->content);
  jsonResponse(w, 200, body);
}

// A temporary file of the agent's, removed when it goes out of scope.
class SpillFile {
 public:
  SpillFile() = default;
  // The destructor closes and unlinks, so a copy would do both twice. Declaring these also leaves
  // the class without a move, which is why FormPart has to be built in place.
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;
  ~SpillFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  Status open() {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/kelto-kb-upload-XXXXXX";
    // mkstemp replaces the six X in the string itself, so path_ then holds the real name for the
    // destructor and for error texts.
    fd_ = ::mkstemp(path_.data());  // mode 0600
    if (fd_ < 0) {
      // Nothing was created, so the destructor must not unlink the unfilled template name.
      path_.clear();
      return fail(osError("create", "upload spill file", errno));
    }
    return {};
  }
  bool isOpen() const { return fd_ >= 0; }
  Status write(std::string_view data) {
    while (!data.empty()) {
      // A write may take only part of the data, hence the loop. An interrupted call is repeated. A
      // result of 0 sets no errno and could repeat forever, so it is reported as EIO.
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(osError("write", path_, n < 0 ? errno : EIO));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  Result<std::string> readAll(size_t limit) {
    // The writes left the file offset at the end, so reading has to go back to the start first.
    if (::lseek(fd_, 0, SEEK_SET) < 0) return fail(osError("seek", path_, errno));
    std::string out;
    char buf[64 << 10];
    while (out.size() < limit) {
      // The last read asks only for what is left up to the limit, so the result never exceeds it.
      // A longer file is cut there without an error.
      const ssize_t n = ::read(fd_, buf, std::min(sizeof buf, limit - out.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(osError("read", path_, errno));
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// One form part: in memory up to the threshold, the rest of it spilled to a temporary file.
struct FormPart {
  std::string memory;
  SpillFile spill;

  Status take(http::MultipartReader& reader) {
    char buf[64 << 10];
    for (;;) {
      const size_t n = TRY(reader.read(buf));
      if (n == 0) return {};
      // The test comes before the append, so memory never holds more than 1 MiB. Sixteen chunks of
      // 64 KiB fill it exactly and stay in memory; one more byte sends the part to the file.
      if (!spill.isOpen() && memory.size() + n <= kMemoryThreshold) {
        memory.append(buf, n);
        continue;
      }
      if (!spill.isOpen()) {
        // The bytes collected so far are written first, so the file holds the whole part in order,
        // and memory is emptied. From then on isOpen is true and each chunk goes straight to the
        // file.
        TRY(spill.open());
        TRY(spill.write(memory));
        memory.clear();
      }
      TRY(spill.write(std::string_view(buf, n)));
    }
  }
  Result<std::string> bytes(size_t limit) {
    // Both sources cut at the limit without saying so. A caller that must notice an overlong part
    // asks for one byte more than it allows.
    if (!spill.isOpen()) return memory.substr(0, limit);
    return spill.readAll(limit);
  }
};

// A Content-Disposition value: the name quoted when it is printable ASCII, else in the
// RFC 2231 form.
std::string disposition(std::string_view type, std::string_view name) {
  const bool ascii = std::all_of(name.begin(), name.end(), [](char c) {
    // char may be signed, so the byte is compared as unsigned. Control characters such as CR and
    // LF fail the test as well and send the name to the encoded form, so they cannot break up the
    // header line.
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7f;
  });
  std::string out(type);
  if (ascii) {
    out += "; filename=\"";
    for (char c : name) {
      // A quote or backslash inside the quoted form gets a backslash in front: a"b.txt is sent as
      // "a\"b.txt".
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }
  return out + "; filename*=" + http::extendedParameterValue(name);
}

bool previewable(std::string_view mime) {
  // The HTML type is matched as a prefix so that a charset parameter may follow; the image types
  // must match exactly. Other types, SVG among them, are sent as attachments even when a preview
  // is asked for.
  return mime.starts_with("text/html") || mime == "image/png" || mime == "image/jpeg" || mime == "image/gif" ||
         mime == "image/webp";
}

// A JSON string literal safe inside a script element: no query value can close it.
std::string scriptString(std::string_view text) {
  // Invalid UTF-8 is replaced with U+FFFD here; the default handler of dump would throw on it.
  const std::string quoted =
      nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(quoted.size());
  for (char c : quoted) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out += c;
  }
  return out;
}

}  // namespace

void kbHTTPError(http::ResponseWriter& w, const Error& err) {
  ojson body = {{"error", err.text()}};
  // An error that none of the branches below recognises is answered with 400 and its own text.
  int status = 400;
  if (const KBConflict* c = errorAs<KBConflict>(err)) {
    status = 409;
    // The client also gets the id, title, version and status of the page it collided with.
    body["existing"] = conflictJSON(*c);
  } else if (errorIs(err, errKBPageChanged()) || errorIs(err, errKBStorageScopeChanged()) ||
             errorIs(err, errKBAssociationChanged())) {
    status = 409;
  } else if (errorIs(err, errKBMCPDenied()) || errorIs(err, errKBReadOnly())) {
    status = 403;
  } else if (errorIs(err, errKBMCPKeyInvalid())) {
    status = 401;
  } else if (errorIs(err, errKBMCPDisabled())) {
    status = 404;
  }
  jsonResponse(w, status, body);
}

void uiHandleKB(http::ResponseWriter& w, http::Request& r) {
  std::string session = r.query("session_key");
  std::string action = r.query("action");
  KBRequest req;
  if (r.method == "GET") {
    if (action.empty()) action = "status";
    // The same-origin check below covers POST only, so an action that changes data must not be
    // added to this list.
    if (action != "status" && action != "get" && action != "list" && action != "history")
      return jsonError(w, 405, "Use POST for this action");
    req = queryRequest(r);
  } else if (r.method == "POST") {
    // A plain HTML form on another site cannot send application/json, so the content type backs up
    // the origin check. Matching the prefix lets a charset parameter follow.
    if (!geminiLiveSameOrigin(r) || !r.headers.get("Content-Type").starts_with("application/json"))
      return jsonError(w, 403, kSameOriginJSONRequired);
    auto body = r.readBody(kJSONLimit);
    if (!body) return jsonError(w, 400, "Invalid Knowledge request");
    auto record = decodeRecord(*body, KBUnknownKeys::kRefuse);
    if (!record) return jsonError(w, 400, "Invalid Knowledge request");
    // Session and action from the body take precedence over those in the query, and the default
    // action is applied only after both were looked at.
    if (record->session) session = *record->session;
    if (record->action) action = *record->action;
    if (action.empty()) action = "status";
    req = std::move(record->req);
    // A POST must be pinned whatever its action is, "status" included.
    if (!pinned(req)) return jsonError(w, 400, "Project and knowledge-base identity required; reopen Knowledge");
  } else {
    return jsonError(w, 405, "GET or POST required");
  }
  // The two empty strings are the file name and file bytes, which only the upload route supplies.
  answer(w, action, kbOperation(r.ctx(), session, action, KBCaller::kUser, "", "", std::move(req)));
}

void uiHandleKBUpload(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return jsonError(w, 405, "POST required");
  if (!geminiLiveSameOrigin(r)) return jsonError(w, 403, "Same-origin request required");
  constexpr std::string_view kInvalid = "Invalid upload or file exceeds 16 MiB";
  // Refuses a declared oversize body before reading it. A body sent without a length passes here
  // and is counted in the reader below.
  if (r.contentLength && *r.contentLength > kUploadLimit) return jsonError(w, 400, kInvalid);
  std::uint64_t bodyRead = 0;
  auto reader = http::MultipartReader::open(r.headers.get("Content-Type"), [&](std::span<char> buf) -> Result<size_t> {
    // One byte beyond the limit may be read, which tells a body of exactly 17 MiB from a longer
    // one: at the limit room is 1, and the next read gives either 0, the end, or 1, which fails.
    // bodyRead thus stays at or below the limit plus one and the subtraction cannot wrap.
    const size_t room = static_cast<size_t>(std::min<std::uint64_t>(buf.size(), kUploadLimit + 1 - bodyRead));
    const size_t n = TRY(r.readSome(buf.first(room)));
    bodyRead += n;
    if (bodyRead > kUploadLimit) return fail(http::errBodyTooLarge());
    return n;
  });
  if (!reader) return jsonError(w, 400, kInvalid);
  // Both parts live until the request is answered; their spill files go with them.
  std::optional<FormPart> metadata, file;
  std::string fileName;
  if (!reader->firstPart()) return jsonError(w, 400, kInvalid);
  for (;;) {
    std::optional<FormPart>* slot = nullptr;
    // The first part of each name counts. Repeated parts, parts with other names and a "file" part
    // without a file name get no slot, and their content is not stored.
    if (reader->formName() == "metadata" && !metadata) slot = &metadata;
    if (reader->formName() == "file" && !file && !reader->fileName().empty()) {
      slot = &file;
      fileName = reader->fileName();
    }
    if (slot != nullptr) {
      // FormPart can be neither copied nor moved because of its SpillFile, so it is constructed
      // inside the optional.
      slot->emplace();
      if (!(*slot)->take(*reader)) return jsonError(w, 400, kInvalid);
    }
    auto more = reader->nextPart();
    if (!more) return jsonError(w, 400, kInvalid);
    if (!*more) break;
  }

  // Metadata beyond 1 MiB comes back cut off, and a JSON object cut in the middle fails to parse,
  // so it ends in the metadata error below.
  auto metaText = metadata ? metadata->bytes(kMemoryThreshold + 1) : Result<std::string>(std::string());
  auto record = metaText && metadata ? decodeRecord(*metaText, KBUnknownKeys::kIgnore) : Result<Record>(fail("none"));
  // The action must be in the metadata itself; one in the query is not considered here, unlike the
  // session further down.
  if (!record || !pinned(record->req) || !record->action ||
      (*record->action != "import" && *record->action != "attach")) {
    return jsonError(w, 400, "Invalid upload metadata");
  }
  // Checked after the metadata, so a request with both faults is told about the metadata first.
  if (!file) return kbHTTPError(w, Error("Choose a file to upload"));
  auto bytes = file->bytes(kFileReadLimit);
  if (!bytes) return kbHTTPError(w, bytes.error());
  const std::string session = record->session.value_or(r.query("session_key"));
  // Only req is moved out of the record, so the action string used twice in this statement stays
  // intact.
  answer(w, *record->action,
         kbOperation(r.ctx(), session, *record->action, KBCaller::kUser, fileName, *bytes, std::move(record->req)));
}

void uiHandleKBFile(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") return jsonError(w, 405, "GET required");
  KBRequest guards;
  guards.expectedProject = r.query("expected_project");
  guards.expectedKB = r.query("expected_kb");
  guards.expectedBinding = decimal(r.query("expected_binding"));
  const std::string pageID = r.query("page_id");
  const std::int64_t version = decimal(r.query("version"));
  const std::string id = r.query("id");
  KBAttachment found;
  std::string content;
  // Page and blob are read in one transaction, and the content is copied out of it. The response
  // is written after it has ended, so a slow client does not hold the lock.
  Status st = kbScopedTransaction(
      r.ctx(), r.query("session_key"), KBAccessNeed::kAny, KBLockMode::kShared,
      [&](DBDriverConn& tx, const KBScope& scope) -> Status {
        const KBPage page = TRY(kbRead(r.ctx(), tx, scope.kb, pageID, version));
        // The id must appear in the attachment list of the requested page version. An id belonging
        // to another page or version is refused before its blob is looked up.
        auto it = std::find_if(page.attachments.begin(), page.attachments.end(),
                               [&](const KBAttachment& a) { return a.id == id; });
        if (it == page.attachments.end() || id.empty()) return fail("Attachment is not present in this page version");
        found = *it;
        auto stored = TRY(kbBlob(r.ctx(), tx, scope.kb, found.id));
        if (!stored) return fail("Attachment is not present in this page version");
        content = std::move(*stored);
        return {};
      },
      guards);
  if (!st) return kbHTTPError(w, st.error());
  auto& h = w.header();
  h.set("Cache-Control", "no-store");
  h.set("X-Content-Type-Options", "nosniff");
  // An HTML attachment can be shown inline, so the sandbox without any allowances keeps its
  // scripts from running and puts it in an opaque origin. Images load only from data: URLs, and
  // only pages of the same origin may frame it.
  h.set("Content-Security-Policy",
        "sandbox; default-src 'none'; style-src 'unsafe-inline'; img-src data:; frame-ancestors 'self'");
  // Inline needs both preview=1 and a type from previewable; in all other cases the browser is
  // told to download.
  h.set("Content-Disposition",
        disposition(r.query("preview") == "1" && previewable(found.mime) ? "inline" : "attachment", found.name));
  h.set("Content-Type", found.mime);
  w.writeHeader(200);
  (void)w.write(content);  // the client may have gone; nothing more to do
}

void uiHandleKBView(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.writeHeader(405);
    (void)w.write("GET required\n");
    return;
  }
  const std::string session = r.query("session_key");
  KBRequest req;
  req.id = r.query("id");
  req.version = decimal(r.query("version"));
  req.expectedProject = r.query("expected_project");
  req.expectedKB = r.query("expected_kb");
  req.expectedBinding = decimal(r.query("expected_binding"));
  // The pins keep the values as the client sent them; the page script below receives these and not
  // anything from the result.
  const KBRequest pins = req;
  // The read only tests that the page can be opened: its content is not put into the HTML, and a
  // failure is answered as a JSON error before any HTML is sent.
  auto got = kbOperation(r.ctx(), session, "get", KBCaller::kUser, "", "", req);
  if (!got) return kbHTTPError(w, got.error());
  // Doubled braces are literal braces to fmt. The six placeholders take the session, then the id,
  // version, project, knowledge base and binding. They stand without quotes in the script because
  // scriptString brings its own and the two numbers need none.
  const std::string page = fmt::format(
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Kelto \u00b7 Knowledge</title>\n<script src=\"/ui/appearance.js\"></script>\n"
      "<link rel=\"stylesheet\" href=\"/ui/app.css\">\n<link rel=\"stylesheet\" href=\"/ui/appearance.css\">\n"
      "<link rel=\"stylesheet\" href=\"/ui/knowledge-base.css\">\n</head>\n<body>\n"
      "<button id=\"knowledgeBtn\" class=\"zk-mini\" type=\"button\">Knowledge</button>\n"
      "<script>window.KeltoStorageHost = {{session: function () {{ return {}; }}, lang: function () {{ "
      "return (navigator.language || '').toLowerCase().indexOf('he') === 0 ? 'he' : 'en'; }}}};</script>\n"
      "<script src=\"/ui/knowledge-base.js\"></script>\n"
      "<script>window.KeltoKB.open({}, {}, {}, {}, {});</script>\n</body>\n</html>\n",
      scriptString(session), scriptString(pins.id), pins.version, scriptString(pins.expectedProject),
      scriptString(pins.expectedKB), pins.expectedBinding);
  w.header().set("Cache-Control", "no-store");
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(200);
  (void)w.write(page);
}

}  // namespace kelto
