// The working-directory file browser: listings, uploads, folders, the folder choice, downloads
// and archives of a web conversation's working directory, all through a rooted handle.
#include "webui/session_files.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/multipart.hpp"
#include "base/serve_content.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/json_response.hpp"
#include "core/same_origin.hpp"
#include "projects/project_schema.hpp"
#include "session/session_prefs.hpp"
#include "session/template_policy.hpp"
#include "turns/live_turn.hpp"
#include "voice/live_sessions.hpp"
#include "webui/session_archive.hpp"
#include "webui/session_file_activity.hpp"

namespace kelto {
namespace {

// Answers the file browser's requests for one web conversation. The entry handler at the end
// checks mode, method and key, reads the template's storage lock, and sends a GET to the activity
// scan, the folder chooser or the reading path, and a POST to uploads or the JSON actions. Changes
// compare the directory the page names with the recorded one under the session meta lock, so a
// page showing an old directory gets a conflict instead of changing files elsewhere. Most failures
// become a status through one mapping from error to HTTP code.
constexpr size_t kListRead = 5000;
// Applied after filtering and sorting, so the first 1000 of up to 5000 names read are the ones
// shown.
constexpr size_t kListKeep = 1000;
constexpr size_t kJSONBodyLimit = 8192;
// Counts the whole request body, part headers and boundaries included, not just the file.
constexpr std::uint64_t kMultipartLimit = 33ull << 20;
constexpr int kActivityBudget = 5000;

SysTime modTimeOf(const struct stat& st) {
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                               std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// RFC 3339 in the local offset with the fraction of a second, trailing zeros dropped.
std::string localTimeNano(SysTime tp) {
  std::string out = formatRFC3339Local(tp);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count() % 1000000000;
  // Whole seconds get no fraction, and neither does a time before 1970, whose remainder is
  // negative.
  if (ns <= 0) return out;
  // Padding to nine digits keeps leading zeros: 50 ms is 50000000 ns, gives "050000000" and ends
  // as ".05".
  std::string frac = fmt::format("{:09}", ns);
  frac.erase(frac.find_last_not_of('0') + 1);
  const size_t zone = out.find_first_of("Z+-", 19);  // after the date's own dashes
  return out.insert(zone == std::string::npos ? out.size() : zone, "." + frac);
}

// filepath.Dir and filepath.Join for the listing's paths ("." and absolute forms).
std::string parentOf(const std::string& path) {
  // "docs/a" gives "docs", "docs" gives ".", and "/srv" gives "/"; "." and "/" are their own
  // parents.
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}
std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir == ".") return name;
  if (dir == "/") return "/" + name;
  return dir + "/" + name;
}

// The whole key must match, with 1 to 100 characters after the prefix. The pattern is compiled
// once and deliberately never freed.
bool webConversationKey(std::string_view key) {
  static const RE2* re = new RE2("^webui:[A-Za-z0-9_-]{1,100}$");
  return RE2::FullMatch(key, *re);
}

void plainText(http::ResponseWriter& w, int status, std::string_view text) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  (void)w.write(text);  // the status is out; a client that left gets nothing more
}

void replyError(http::ResponseWriter& w, const Error& err) { jsonError(w, sessionFilesStatus(err), err.text()); }

// Records the directory for a conversation that has none recorded yet; the first one wins.
Status recordWorkspace(std::string_view key, const std::string& dir, bool replace) {
  auto db = agentDB();
  if (!db) return fail("conversation database unavailable");
  // Both forms create a missing row. Without replace, NULLIF turns an empty stored directory into
  // NULL so that COALESCE takes the new one, while a directory already stored stays.
  const std::string_view sql =
      replace ? "INSERT INTO session_meta(session_key,archived,workspace_dir) VALUES(?,0,?) "
                "ON CONFLICT(session_key) DO UPDATE SET workspace_dir=excluded.workspace_dir"
              : "INSERT INTO session_meta(session_key,archived,workspace_dir) VALUES(?,0,?) "
                "ON CONFLICT(session_key) DO UPDATE SET "
                "workspace_dir=COALESCE(NULLIF(session_meta.workspace_dir,''),excluded.workspace_dir)";
  TRY(db->exec(Context::background(), sql, dbArgs(key, dir)));
  return {};
}

// An empty claim gets no exemption here, unlike in handleRead. The answer holds only as long as
// the caller keeps the session meta lock, so a change that relies on it must happen under the same
// lock.
Status checkWorkspace(std::string_view key, std::string_view claimed) {
  std::string current = TRY(sessionWorkspace(key));
  if (claimed != current) return fail(errWorkspaceChanged());
  return {};
}

// Takes the result unopened so that callers can pass a listing straight in, and fills the two
// fields listSessionDirectory knows nothing about.
void replyListing(http::ResponseWriter& w, Result<SessionFileListing> listing, std::string workspace, bool locked) {
  if (!listing) return replyError(w, listing.error());
  listing->workspace = std::move(workspace);
  listing->locked = locked;
  jsonResponse(w, 200, sessionFileListingJSON(*listing));
}

// Lists folders by absolute path, outside the conversation's own directory, to offer candidates
// for the "select" action. Nothing is recorded here.
void handleBrowse(http::ResponseWriter& w, http::Request& r, const std::string& key, bool locked) {
  std::string path = r.query("path");
  if (path.empty()) path = workspaceRoot();
  auto dir = canonicalWorkspace(path);
  if (!dir) return replyError(w, dir.error());
  UniqueFd fd(::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return replyError(w, osError("open", *dir, errno));
  auto ws = sessionWorkspace(key);
  // A failed workspace lookup leaves that field empty instead of stopping the user from browsing.
  replyListing(w, listSessionDirectory(std::move(fd), *dir, true, r.query("hidden") == "1"), ws ? *ws : "", locked);
}

void handleArchive(http::ResponseWriter& w, http::Request& r, const RootedDir& root, const std::string& rel) {
  auto archive = prepareSessionArchive(r.ctx(), root, rel);
  if (!archive) return replyError(w, archive.error());
  w.header().set("Content-Type", "application/zip");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set("Content-Security-Policy", "sandbox");
  w.header().set("Content-Disposition", http::attachmentDisposition(archive->name));
  w.header().set("Accept-Ranges", "none");
  w.header().set("Content-Length", std::to_string(archive->size));
  w.writeHeader(200);
  // The file has no name: closing it (when archive goes) frees it, whatever happened.
  std::string buf(64 * 1024, '\0');
  // The status and length are already sent, so a cancelled request, a failed read or a lost client
  // can only end the body early. Each read is capped at what is left, so the body never exceeds
  // the announced length.
  for (std::uint64_t left = archive->size; left > 0;) {
    if (r.ctx().done()) return;
    const ssize_t n = ::read(archive->file.get(), buf.data(), std::min<std::uint64_t>(left, buf.size()));
    if (n <= 0) return;
    if (!w.write(std::string_view(buf.data(), static_cast<size_t>(n)))) return;
    left -= static_cast<std::uint64_t>(n);
  }
}

void handleDownload(http::ResponseWriter& w, http::Request& r, const RootedDir& root, const std::string& rel) {
  // Opening a named pipe for reading would otherwise wait for a writer; with O_NONBLOCK it
  // returns, and the type check below refuses it.
  auto file = root.openFile(rel, O_RDONLY | O_NONBLOCK);
  if (!file) return replyError(w, file.error());
  struct stat st{};
  // Asks the open descriptor, not the path, so type, size and time belong to the very file that is
  // served even if the name is replaced meanwhile.
  if (::fstat(file->get(), &st) != 0) return replyError(w, osError("stat", rel, errno));
  if (!S_ISREG(st.st_mode)) return jsonError(w, 400, "Choose a regular file to download");
  const size_t slash = rel.rfind('/');
  // A generic type, the attachment disposition and the sandbox policy keep a browser from running
  // an agent's HTML file as a page of this site.
  w.header().set("Content-Type", "application/octet-stream");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set("Content-Security-Policy", "sandbox");
  w.header().set("Content-Disposition",
                 http::attachmentDisposition(slash == std::string::npos ? rel : rel.substr(slash + 1)));
  http::serveFileContent(w, r, file->get(), static_cast<std::uint64_t>(st.st_size), modTimeOf(st));
}

void handleRead(http::ResponseWriter& w, http::Request& r, const std::string& key, const std::string& action,
                bool locked) {
  auto rel = sessionRelativePath(r.query("path"));
  if (!rel) return replyError(w, rel.error());
  auto root = sessionFilesRoot(key);
  if (!root) return replyError(w, root.error());
  const std::string& workspace = root->second;
  // The page may leave the workspace out, as it cannot know it on its first request; a name it
  // does send has to match.
  if (const std::string claimed = r.query("workspace"); !claimed.empty() && claimed != workspace) {
    return replyError(w, errWorkspaceChanged());
  }
  // Reading pins the directory: once the user has seen files in it, the conversation keeps it
  // until "select" replaces it.
  if (auto st = recordWorkspace(key, workspace, false); !st) return replyError(w, st.error());
  auto st = root->first.stat(*rel, true);
  if (!st) return replyError(w, st.error());
  if (!S_ISDIR(st->st_mode) && !S_ISREG(st->st_mode)) return jsonError(w, 400, "Choose a regular file or directory");
  // An action other than these two falls through to the listing, where a regular file gets the
  // "not a directory" answer.
  if (action == "archive") return handleArchive(w, r, root->first, *rel);
  if (action == "download") return handleDownload(w, r, root->first, *rel);
  auto folder = root->first.openFile(*rel, O_RDONLY | O_DIRECTORY);
  if (!folder) {
    if (errnoOf(folder.error()) == ENOTDIR) return jsonError(w, 400, "not a directory");
    return replyError(w, folder.error());
  }
  replyListing(w, listSessionDirectory(std::move(*folder), *rel, false, r.query("hidden") == "1"), workspace, locked);
}

void handleUpload(http::ResponseWriter& w, http::Request& r, const std::string& key, const std::string& workspace,
                  const std::string& contentType) {
  // Refuses an oversized body by its declared length before reading it; the reader below counts
  // the bytes for requests that declare none.
  if (r.contentLength && *r.contentLength > kMultipartLimit) return replyError(w, http::errBodyTooLarge());
  std::uint64_t bodyRead = 0;
  auto reader = http::MultipartReader::open(contentType, [&](std::span<char> buf) -> Result<size_t> {
    if (bodyRead > kMultipartLimit) return fail(http::errBodyTooLarge());
    // Leaves room for one byte past the limit, which is how an excess shows: a body of exactly the
    // limit passes, and the next byte makes the total too large and fails the read.
    const size_t room = static_cast<size_t>(std::min<std::uint64_t>(buf.size(), kMultipartLimit + 1 - bodyRead));
    const size_t n = TRY(r.readSome(buf.first(room)));
    bodyRead += n;
    if (bodyRead > kMultipartLimit) return fail(http::errBodyTooLarge());
    return n;
  });
  if (!reader) return jsonError(w, 400, reader.error().text());
  if (auto st = reader->firstPart(); !st) return jsonError(w, 400, st.error().text());
  const std::string& name = reader->fileName();
  // The name becomes the last component of the target, so it must not hold a separator or step to
  // another folder. The folder comes from the query alone.
  if (reader->formName() != "file" || name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\") != std::string::npos) {
    return jsonError(w, 400, "Upload one named file");
  }
  auto dir = sessionRelativePath(r.query("path"));
  if (!dir) return replyError(w, dir.error());
  auto root = sessionFilesRoot(key);
  if (!root) return replyError(w, root.error());
  // The lock was released after handlePost's check, so the directory may have changed while the
  // part's headers were read.
  if (root->second != workspace) return replyError(w, errWorkspaceChanged());
  const std::string target = *dir == "." ? name : *dir + "/" + name;
  // The bytes stream without the lock; only the recheck and the link take it.
  auto saved = saveSessionFile(root->first, target,
                               [&](std::span<char> buf) { return reader->read(buf); },
                               {&sessionMetaLock(), [&] { return checkWorkspace(key, workspace); }});
  if (!saved) return replyError(w, saved.error());
  touchSessionActivity(key);
  jsonResponse(w, 201, nlohmann::ordered_json{{"name", name}, {"size", *saved}});
}

void handleJSONPost(http::ResponseWriter& w, http::Request& r, const std::string& key, const std::string& workspace) {
  auto body = r.readBody(kJSONBodyLimit);
  if (!body) return jsonError(w, 400, "Invalid files request");
  // Parsing without exceptions: bad JSON comes back as a discarded value.
  auto parsed = nlohmann::json::parse(*body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return jsonError(w, 400, "Invalid files request");
  std::string action, path;
  for (auto [field, out] : {std::pair{"action", &action}, std::pair{"path", &path}}) {
    auto it = parsed.find(field);
    // A missing or null field stays an empty string, so a missing action ends at "Unknown files
    // action".
    if (it == parsed.end() || it->is_null()) continue;
    if (!it->is_string()) return jsonError(w, 400, "Invalid files request");
    *out = it->get<std::string>();
  }
  // Held to the end of the function, so that the directory cannot change under this lock between
  // the check and the action.
  std::lock_guard lk(sessionMetaLock());
  if (auto st = checkWorkspace(key, workspace); !st) return replyError(w, st.error());
  if (action == "mkdir") {
    auto rel = sessionRelativePath(path);
    if (!rel) return replyError(w, rel.error());
    auto root = sessionFilesRoot(key);
    if (!root) return replyError(w, root.error());
    if (auto st = root->first.mkdir(*rel, 0755); !st) return replyError(w, st.error());
    touchSessionActivity(key);
    return jsonResponse(w, 201, nlohmann::ordered_json{{"path", *rel}});
  }
  if (action == "select") {
    // A running turn or Live session may be working in the old directory, so the choice is refused
    // until it ends.
    if (liveTurnRunning(key) || geminiLiveBusy(key)) {
      return jsonError(w, 409, "Finish the running turn or Live session before changing its working directory");
    }
    auto dir = canonicalWorkspace(path);
    if (!dir) return replyError(w, dir.error());
    // Replaces the stored directory, unlike the record made on reading. Pages still naming the old
    // one now fail the workspace check.
    if (auto st = recordWorkspace(key, *dir, true); !st) return replyError(w, st.error());
    touchSessionActivity(key);
    return jsonResponse(w, 200, nlohmann::ordered_json{{"workspace", *dir}});
  }
  jsonError(w, 400, "Unknown files action");
}

void handlePost(http::ResponseWriter& w, http::Request& r, const std::string& key, bool locked) {
  if (!geminiLiveSameOrigin(r)) return plainText(w, 403, "Same-origin required\n");
  // Comes before the body is looked at, so the template's lock covers uploads, new folders and the
  // directory choice alike.
  if (locked) return replyError(w, templateLockedError("manual file changes are locked by this template"));
  const std::string contentType = r.headers.get("Content-Type");
  const std::string workspace = r.query("workspace");
  if (contentType.starts_with("multipart/form-data")) {
    {
      // A stale directory is refused before a byte of the upload is read.
      std::lock_guard lk(sessionMetaLock());
      // The inner block frees the lock before the upload begins, so a slow client does not hold it
      // while sending.
      if (auto st = checkWorkspace(key, workspace); !st) return replyError(w, st.error());
    }
    return handleUpload(w, r, key, workspace, contentType);
  }
  // Compares prefixes because the header may carry parameters, such as "; charset=utf-8" or the
  // multipart boundary.
  if (contentType.starts_with("application/json")) return handleJSONPost(w, r, key, workspace);
  plainText(w, 415, "JSON or multipart required\n");
}

}  // namespace

// One shared object that lives as long as the process; sessionFilesStatus recognises it, so a new
// error with the same text would not be a reliable substitute.
const Error& errWorkspaceChanged() {
  static const Error* e = new Error("The conversation's working directory changed. Refresh Files and try again");
  return *e;
}

// Also supplies the entries that listSessionDirectory hashes, so a change to an entry's fields or
// their order changes every revision.
nlohmann::ordered_json sessionFileListingJSON(const SessionFileListing& l) {
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const SessionFileEntry& e : l.entries) {
    entries.push_back({{"name", e.name},
                       {"path", e.path},
                       {"directory", e.directory},
                       {"link", e.link},
                       {"size", e.size},
                       {"modified", localTimeNano(e.modified)}});
  }
  return {{"workspace", l.workspace}, {"path", l.path},           {"parent", l.parent},
          {"entries", entries},       {"revision", l.revision},   {"truncated", l.truncated},
          {"locked", l.locked}};
}

Result<SessionFileListing> listSessionDirectory(UniqueFd folder, const std::string& path, bool dirsOnly, bool hidden) {
  SessionFileListing out;
  out.path = path;
  out.parent = parentOf(path);
  struct stat self{};
  if (::fstat(folder.get(), &self) != 0) return fail(osError("stat", path, errno));
  if (!S_ISDIR(self.st_mode)) return fail("not a directory");
  // Asks for 5001 names: getting them all proves the folder holds more than 5000, and the extra
  // one is dropped.
  std::vector<DirName> names = TRY(readDirNames(folder.get(), kListRead + 1, path));
  if (names.size() > kListRead) {
    names.resize(kListRead);
    out.truncated = true;
  }
  for (const DirName& d : names) {
    const std::string& name = d.name;
    if (name.starts_with(kUploadTempPrefix) || (!hidden && name.starts_with('.'))) continue;
    struct stat st{};
    // A name that vanished since the read is left out, and the listing goes on.
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool isDir = S_ISDIR(st.st_mode), isLink = S_ISLNK(st.st_mode);
    if (!isDir && !isLink && !S_ISREG(st.st_mode)) continue;
    // Links are not followed, so a link to a folder counts as a link and is dropped here too.
    if (dirsOnly && !isDir) continue;
    out.entries.push_back({name, joinPath(path, name), isDir, isLink, static_cast<std::int64_t>(st.st_size),
                           modTimeOf(st)});
  }
  // Folders first, then names without regard to ASCII case. Sorting has to precede the cut below,
  // or the entries kept would depend on the order the file system returns.
  std::sort(out.entries.begin(), out.entries.end(), [](const SessionFileEntry& a, const SessionFileEntry& b) {
    if (a.directory != b.directory) return a.directory;
    return toLowerASCII(a.name) < toLowerASCII(b.name);
  });
  if (out.entries.size() > kListKeep) {
    out.entries.resize(kListKeep);
    out.truncated = true;
  }
  // Hashes only the entries, after the cut. A new size or modification time changes the revision;
  // the workspace and lock, filled in later, do not.
  out.revision = sha256Hex(dumpJSON(sessionFileListingJSON(out)["entries"]));
  return out;
}

// Maps a conflict to 409, a refusal to 403 and a missing path to 404. Anything else, including an
// error without an errno, is treated as a bad request.
int sessionFilesStatus(const Error& err) {
  if (errorIs(err, errWorkspaceChanged())) return 409;
  const int code = errnoOf(err);
  if (code == EEXIST) return 409;
  if (code == EACCES || code == EPERM || errorIs(err, errTemplateLocked())) return 403;
  if (code == ENOENT) return 404;
  return 400;
}

void uiHandleSessionFiles(http::ResponseWriter& w, http::Request& r) {
  // Set before the first check, so that error replies are not cached either.
  w.header().set("Cache-Control", "no-store");
  if (!config()->standalone) return plainText(w, 404, "404 page not found\n");
  if (r.method != "GET" && r.method != "POST") return plainText(w, 405, "GET or POST required\n");
  const std::string key = r.query("session_key");
  // Checked before the key reaches the database or a directory lookup.
  if (!webConversationKey(key)) return jsonError(w, 400, "Choose a web conversation first");
  auto policy = getTemplatePolicy(agentDB().get(), key);
  if (!policy) return replyError(w, policy.error());
  const bool locked = policy->locks.storage;
  if (r.method == "POST") return handlePost(w, r, key, locked);
  const std::string action = r.query("action");
  // Handled apart from handleRead, so polling for saved files neither records a directory nor
  // compares the page's workspace.
  if (action == "activity") {
    auto dir = sessionWorkspace(key);
    if (!dir) return replyError(w, dir.error());
    auto activity = readSessionFileActivity(r.ctx(), *dir, kActivityBudget);
    if (!activity) return replyError(w, activity.error());
    w.header().set("Content-Type", "application/json");
    w.writeHeader(200);
    (void)w.write(sessionFileActivityJSON(*activity));  // the status is out; a client that left gets nothing more
    return;
  }
  if (action == "browse") return handleBrowse(w, r, key, locked);
  handleRead(w, r, key, action, locked);
}

}  // namespace kelto
