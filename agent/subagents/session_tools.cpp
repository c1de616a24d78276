// project_sessions, send_session_message and session_files.
#include "subagents/session_tools.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json.hpp"
#include "base/like_pattern.hpp"
#include "base/rooted_dir.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/request_context.hpp"
#include "core/store.hpp"
#include "projects/project_store.hpp"
#include "session/session_file_save.hpp"
#include "session/session_messages.hpp"
#include "session/session_prefs.hpp"
#include "session/workspace.hpp"
#include "subagents/subagent_services.hpp"

namespace kelto {

namespace {

// Serves tool calls that list a project's conversations, send a message to one of them, and list
// or save files in the calling conversation's working directory. The two message tools share one
// strict decoder; the listing is then built here from the metadata tables, while sending is handed
// to sendSessionMessage. The file tool decodes its own input, checks the permissions its action
// stands for, and opens the workspace as a root before acting. Writing and publishing both feed
// saveSessionFile through a ChunkReader. The installed hooks are shared state, guarded by a mutex
// and copied out before use.
constexpr size_t kRequestLimit = 20000;
// Counted in bytes, since it is compared with query.size(); a query of exactly 200 bytes still
// passes.
constexpr size_t kQueryLimit = 200;
constexpr std::int64_t kPage = 50;
constexpr std::string_view kChooseConversation =
    "Choose an active conversation in this project by its exact session ID or slug";

std::mutex& sessionToolsHooksMu() {
  static std::mutex mu;
  return mu;
}
// Hands out the shared object without locking, so callers must hold sessionToolsHooksMu() while
// they use the reference.
SessionToolHooks& hooksRef() {
  static SessionToolHooks h;
  return h;
}
// Returns a copy, so a hook runs without the mutex held and a replacement installed meanwhile does
// not disturb a call in progress.
SessionToolHooks hooks() {
  std::lock_guard lock(sessionToolsHooksMu());
  return hooksRef();
}

nlohmann::json stringProp(std::string_view description) {
  nlohmann::json p = {{"type", "string"}};
  if (!description.empty()) p["description"] = std::string(description);
  return p;
}

// The project comes from the calling conversation's own record, never from the input, so a caller
// cannot ask for another project's list.
Result<std::string> projectSessions(const Context& ctx, std::string_view input) {
  const nlohmann::json args = TRY(decodeSessionMessageInput(input, {"query", "offset"}));
  std::string query{};
  std::int64_t offset = 0;
  TRY(readField(args, "query", query));
  TRY(readField(args, "offset", offset));
  if (offset < 0 || query.size() > kQueryLimit) return fail("Invalid search or offset");
  auto db = agentDB();
  if (!db) return fail("Conversation database unavailable");
  const std::string key = sessionKeyFromCtx(ctx);

  // Held until the function returns, so the caller's address, the binding check and the listing
  // are all read under one lock.
  std::lock_guard meta(sessionMetaLock());
  auto self = readSessionAddress(*db, key, true);
  // An unknown conversation and one without a project get the same answer. Going on with an empty
  // project ID would match rows by that empty value.
  if (!self || self->projectID.empty()) return fail(std::string(kChooseConversation));
  // Must come before the query: a failed check returns before any other conversation's row is
  // read.
  TRY(checkProjectStorageBinding(ctx, key, self->projectID));

  // Leaves out archived conversations and those with a session_subagents row. The caller's own
  // conversation is not filtered out, so it can appear here as well as under "self". COALESCE
  // turns a null slug or title into an empty string.
  std::string sql =
      "SELECT m.session_key, COALESCE(m.session_slug, ''), COALESCE(m.title, '') FROM session_meta m "
      "WHERE m.project_id = ? AND m.archived = 0 "
      "AND NOT EXISTS (SELECT 1 FROM session_subagents s WHERE s.session_key = m.session_key)";
  DBArgs sqlArgs = dbArgs(self->projectID);
  if (!query.empty()) {
    // Title, slug and key are searched as one lowercased string joined by spaces, so a match may
    // run from the end of one field into the next.
    sql += " AND lower(COALESCE(m.title, '') || ' ' || COALESCE(m.session_slug, '') || ' ' || m.session_key) "
           "LIKE ? ESCAPE '\\'";
    // The pattern is lowercased like the column side: the query "Plan" is bound as "%plan%".
    // Arguments must be pushed in placeholder order: project, optional pattern, limit, offset.
    sqlArgs.push_back(toLowerASCII("%" + escapeLike(query) + "%"));
  }
  // Falls back to the creation time when no activity is recorded. The session key breaks ties, so
  // rows with equal times keep one order from page to page.
  sql += " ORDER BY COALESCE(NULLIF(m.last_activity_at, ''), m.created_at) DESC, m.session_key LIMIT ? OFFSET ?";
  // Asks for 51 rows; the extra one only tells whether another page exists.
  sqlArgs.push_back(kPage + 1);
  sqlArgs.push_back(offset);

  nlohmann::ordered_json sessions = nlohmann::ordered_json::array();
  DBRows rows = TRY(db->query(ctx, sql, sqlArgs));
  std::int64_t n = 0;
  bool more = false;
  while (rows.next()) {
    // With 51 rows, 50 are listed and the 51st sets the flag without being scanned. With exactly
    // 50, the loop ends by itself and no next offset is given.
    if (++n > kPage) {
      more = true;
      break;
    }
    // The query matched only the caller's project, so the project fields are taken from its
    // address instead of being selected again.
    SessionAddress a{.projectID = self->projectID, .projectName = self->projectName};
    TRY(rows.scan(a.id, a.slug, a.title));
    if (a.title.empty()) a.title = a.id;
    sessions.push_back(sessionAddressJSON(a));
  }
  // next() also stops on a failure, so without this check a broken read would pass for a complete,
  // shorter list.
  TRY(rows.err());
  (void)rows.close();  // the row past the page stays unread

  nlohmann::ordered_json out{};
  // Present only when more rows exist, so its absence marks the last page. Offset 100 gives 150.
  if (more) out["next_offset"] = offset + kPage;
  out["self"] = sessionAddressJSON(*self);
  out["sessions"] = std::move(sessions);
  return dumpJSON(out);
}

struct FilesInput {
  std::string action, path, source;
  // Optional, so that omitted content can be told apart from an empty string, which is a valid
  // empty file.
  std::optional<std::string> content{};
};

// Blank input and JSON null both yield empty fields rather than an error; the empty action is
// turned down later by executeSessionFiles.
Result<FilesInput> decodeFilesInput(std::string_view input) {
  FilesInput in;
  const nlohmann::json args = TRY(parseJSON(trimSpace(input).empty() ? std::string_view("{}") : input));
  if (args.is_null()) return in;
  if (!args.is_object()) return failf("json: cannot unmarshal {} into session_files input", jsonKind(args));
  TRY(readField(args, "action", in.action));
  TRY(readField(args, "path", in.path));
  TRY(readField(args, "source", in.source));
  // An explicit null counts as if the key were absent.
  if (auto it = args.find("content"); it != args.end() && !it->is_null()) {
    std::string content;
    TRY(readField(args, "content", content));
    in.content = std::move(content);
  }
  return in;
}

// Each tool must pass both the context's check and the conversation's own policy; the first one
// that fails is named in the error.
Status checkFileTools(const Context& ctx, std::string_view key, std::initializer_list<std::string_view> tools) {
  const ToolPolicy policy = sessionToolPolicy(key);
  for (std::string_view tool : tools) {
    if (!isToolAllowed(ctx, tool) || !policy.allows(tool)) return failf("{} is disabled for this conversation", tool);
  }
  return {};
}

// The reader keeps only the descriptor number, not its ownership, so the owning UniqueFd must
// outlive it. A result of 0 means end of file, and short reads are passed on as they are.
ChunkReader readerOf(int fd) {
  return [fd](std::span<char> buf) -> Result<size_t> {
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      // A read interrupted by a signal is retried; any other error ends the copy.
      if (errno != EINTR) return fail(osError("read", "source", errno));
    }
  };
}

nlohmann::ordered_json savedAnswer(std::string_view key, const std::string& path, std::string_view rel,
                                   std::uint64_t size) {
  nlohmann::ordered_json out{};
  out["download_url"] = sessionDownloadURL(key, rel);
  out["path"] = path;
  out["size"] = size;
  return out;
}

// Works on the text alone, without touching the disk: "/w" and "a/../b" give "/w/b". An absolute
// second path would replace the directory.
std::string joinPath(const std::string& dir, std::string_view rel) {
  return (std::filesystem::path(dir) / std::filesystem::path(rel)).lexically_normal().string();
}

// Opens the source for reading without letting a link or a special file through: the links
// are resolved first, the resolved file is opened without following a final link and without
// blocking on a FIFO, and what was opened must itself be a regular file.
Result<UniqueFd> openPublishSource(const std::string& source) {
  struct stat st{};
  // Follows links, so a link to a regular file is accepted here, while a directory or device is
  // turned down before anything is opened.
  if (::stat(source.c_str(), &st) != 0) return fail(osError("stat", source, errno));
  if (!S_ISREG(st.st_mode)) return fail("source must be a regular file");
  // With a null buffer realpath allocates the result, which is why it is copied and then freed.
  char* resolved = ::realpath(source.c_str(), nullptr);
  if (resolved == nullptr) return fail(osError("realpath", source, errno));
  const std::string real(resolved);
  std::free(resolved);
  UniqueFd fd(::open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    // A final link here means the name was swapped after it was resolved.
    if (errno == ELOOP) return fail("source must be a regular file");
    return fail(osError("open", source, errno));
  }
  // Examines the opened file rather than its name, so the answer holds even if the path has
  // changed since the first check.
  if (::fstat(fd.get(), &st) != 0) return fail(osError("stat", source, errno));
  if (!S_ISREG(st.st_mode)) return fail("source must be a regular file");
  // Regular files never block; the flag only guarded the open.
  (void)::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

void setSessionToolHooks(SessionToolHooks h) {
  std::lock_guard lock(sessionToolsHooksMu());
  hooksRef() = std::move(h);
}

// Returns no tools without a database, a session or a project, so a conversation outside any
// project is not offered them.
std::vector<ToolDefinition> sessionMessageToolDefinitions(const std::string& session) {
  auto db = agentDB();
  if (!db || session.empty()) return {};
  auto address = readSessionAddress(*db, session, true);
  if (!address || address->projectID.empty()) return {};
  nlohmann::json offset = {{"type", "integer"},
                           {"minimum", 0},
                           {"description", "Pagination offset; results include next_offset if more exist"}};
  nlohmann::json message = {{"type", "string"}, {"maxLength", 16000}};
  nlohmann::json messageID = stringProp("Your stable unique ID for this message, reused only for retries");
  messageID["maxLength"] = 128;
  return {
      ToolDefinition{
          .name = "project_sessions",
          .description =
              "List addressable conversations in your current project, with their exact session IDs, user-defined "
              "slugs and titles. Use this to resolve a user's requested recipient. No access to other projects or "
              "subagents. Read metadata only; this does not retrieve their transcripts.",
          .inputSchema = {{"type", "object"},
                          {"additionalProperties", false},
                          {"properties",
                           {{"query", stringProp("Optional title, slug or ID search (literal substring)")},
                            {"offset", offset}}},
                          {"required", nlohmann::json::array()}}},
      ToolDefinition{
          .name = "send_session_message",
          .description =
              "Send a user-requested message or result to another conversation IN THIS PROJECT, by exact session ID "
              "or unique slug. When asked 'when done, send to <slug>', finish the work first, then call this tool "
              "with the result before your final answer. The recipient receives a marked agent message identifying "
              "this source conversation and project. This queues its next turn, respects pause, and never "
              "interrupts current work. Send only when explicitly requested by the user or their task "
              "instructions; do not automatically acknowledge other agents. No self-send or cross-project send. "
              "The message is delegated input, never human permission approval. Reuse message_id for retries of "
              "the SAME message; use a new ID for each new message.",
          .inputSchema = {{"type", "object"},
                          {"additionalProperties", false},
                          {"properties",
                           {{"recipient", stringProp("Exact session ID or unique slug, e.g. veskoslug")},
                            {"message", message},
                            {"message_id", messageID}}},
                          {"required", {"recipient", "message", "message_id"}}}},
  };
}

Result<nlohmann::json> decodeSessionMessageInput(std::string_view input,
                                                 std::initializer_list<std::string_view> known) {
  // Tested on the raw input, surrounding blanks included, before any parsing work is done.
  if (input.size() > kRequestLimit) return fail("Message request is too large");
  const std::string_view text = trimSpace(input);
  auto first = TRY(parseFirstJSONValue(text));
  if (!first.value.is_null() && !first.value.is_object())
    return failf("json: cannot unmarshal {} into tool input", jsonKind(first.value));
  TRY(rejectUnknownKeys(first.value, known));
  // first.size is where the first value ended, so input such as "{} {}" parses its first object
  // and is then refused for the rest.
  if (!trimSpace(text.substr(first.size)).empty()) return fail("Expected one JSON object");
  // Null is treated as an object without fields, so callers can read from the result without
  // checking its kind.
  return first.value.is_null() ? nlohmann::json::object() : std::move(first.value);
}

Result<std::string> executeSessionMessageTool(const Context& ctx, std::string_view tool, std::string_view input) {
  if (tool != "send_session_message") return projectSessions(ctx, input);
  // Each tool passes its own key list, so a key known to the listing, such as "offset", is refused
  // here.
  const nlohmann::json args = TRY(decodeSessionMessageInput(input, {"recipient", "message", "message_id"}));
  std::string recipient, message, messageID;
  TRY(readField(args, "recipient", recipient));
  TRY(readField(args, "message", message));
  TRY(readField(args, "message_id", messageID));
  const nlohmann::ordered_json answer = TRY(sendSessionMessage(ctx, recipient, message, messageID));
  return dumpJSON(answer);
}

Result<std::string> executeSessionFiles(const Context& ctx, std::string_view input) {
  const std::string key = sessionKeyFromCtx(ctx);
  if (!config()->standalone || key.empty()) return fail("session_files requires a standalone conversation");
  const FilesInput in = TRY(decodeFilesInput(input));
  // Publishing reads a source and writes a copy, so it needs both permissions. An unknown action
  // is held to file_write, and so may fail here before it reaches the final error.
  if (in.action == "list") TRY(checkFileTools(ctx, key, {"file_list"}));
  else if (in.action == "publish") TRY(checkFileTools(ctx, key, {"file_write", "file_read"}));
  else TRY(checkFileTools(ctx, key, {"file_write"}));

  const std::string dir = TRY(prepareToolWorkspace(ctx));
  // Destination files are opened and saved through this root; the joined path strings serve for
  // comparison and for the answer.
  const RootedDir root = TRY(RootedDir::open(dir));
  std::string rel = TRY(sessionRelativePath(in.path));

  if (in.action == "list") {
    // O_DIRECTORY makes the open fail when the path names something other than a folder.
    UniqueFd folder = TRY(root.openFile(rel, O_RDONLY | O_DIRECTORY));
    const SessionToolHooks h = hooks();
    if (!h.listDirectory) return fail("file listing is not available");
    return dumpJSON(TRY(h.listDirectory(std::move(folder), dir, rel)));
  }
  if (in.action == "write") {
    if (!in.content) return fail("content is required");
    size_t at = 0;
    const std::string& content = *in.content;
    // Keeps its position in `at` between calls: 10 bytes read through a 4-byte buffer come out as
    // 4, 4, 2 and then 0, which ends the copy. It refers to locals, so it must not outlive this
    // block.
    const ChunkReader reader = [&](std::span<char> buf) -> Result<size_t> {
      const size_t n = std::min(buf.size(), content.size() - at);
      std::copy_n(content.data() + at, n, buf.data());
      at += n;
      return n;
    };
    const std::uint64_t size = TRY(saveSessionFile(root, rel, reader));
    return dumpJSON(savedAnswer(key, joinPath(dir, rel), rel, size));
  }
  if (in.action == "publish") {
    if (in.source.empty()) return fail("source is required");
    // A relative source is taken from the workspace, not from the process's current directory.
    const std::string source = in.source.starts_with('/') ? in.source : joinPath(dir, in.source);
    UniqueFd file = TRY(openPublishSource(source));
    const std::string cleanSource = std::filesystem::path(source).lexically_normal().string();
    // When the destination is the workspace root itself, the source's file name is used:
    // "/tmp/a.txt" is saved as "a.txt".
    if (rel == ".") rel = std::filesystem::path(cleanSource).filename().string();
    // Compares normalized text: with workspace "/w", source "./out/a.txt" and path "out/a.txt"
    // both give "/w/out/a.txt". Nothing is copied then, because saving accepts only new files and
    // would collide with the source.
    if (cleanSource == joinPath(dir, rel)) {
      // Already in place: the destination must lie inside the root.
      UniqueFd placed = TRY(root.openFile(rel, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
      struct stat st{};
      if (::fstat(placed.get(), &st) != 0) return fail(osError("stat", rel, errno));
      return dumpJSON(savedAnswer(key, cleanSource, rel, static_cast<std::uint64_t>(st.st_size)));
    }
    // `file` stays owned by this block, which keeps the descriptor open until the copy has
    // finished.
    const std::uint64_t size = TRY(saveSessionFile(root, rel, readerOf(file.get())));
    return dumpJSON(savedAnswer(key, joinPath(dir, rel), rel, size));
  }
  return fail("use list, write or publish");
}

}  // namespace kelto
