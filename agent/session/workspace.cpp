// Working directories of conversations: derivation, the per-context binding, the record in
// session_meta, the prompt section, file tool paths and user-picked directories.
#include "session/workspace.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/env.hpp"
#include "core/request_context.hpp"

namespace kelto {
namespace {

namespace fs = std::filesystem;

// Decides which directory a conversation works in and makes tool paths absolute. resolveWorkspace
// picks the shared root, the recorded directory or one derived from a hash of the key.
// bindSessionWorkspace keeps that answer, or its error, in the context, so that the prompt and the
// tools sharing it agree even if the record changes meanwhile. prepareToolWorkspace creates the
// directory and records it on first use, and sessionFileToolInput calls it for relative paths.
// sessionRelativePath and canonicalWorkspace check paths without using a binding.
struct SessionWorkspaceBinding {
  std::string session;
  std::string dir;
  std::optional<Error> err;
};

const ContextKey<SessionWorkspaceBinding> kWorkspaceBinding{"session_workspace"};

// Tools whose path argument sessionFileToolInput rewrites. The input of a tool not named here
// passes through untouched, so its relative paths stay relative.
constexpr std::array<std::string_view, 7> kPathTools = {
    "grep", "edit_file", "file_list", "file_read", "file_write", "multi_edit", "file_read_lines"};

// An absolute path that lexical clean-up leaves as it is: no empty, "." or ".." element and no
// trailing slash ("/" itself is clean).
bool workspacePathIsClean(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p.size() == 1) return true;
  if (p.back() == '/') return false;
  // For "/a/b" the parts are "a" at 1 and "b" at 3, then at becomes 5 and the loop ends. For
  // "/a//b" the second part is empty and the path is not clean.
  for (std::size_t at = 1; at <= p.size();) {
    const std::size_t end = std::min(p.find('/', at), p.size());
    const std::string_view part = p.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return false;
    at = end + 1;
  }
  return true;
}

// Lexical join and clean-up (".." resolved, no trailing slash); symbolic links are not looked at.
// A clean directory and a plain name, as every turn's workspace is made of, are joined as they
// are: the general clean-up cost more than the rest of the workspace's lookup.
std::string joinClean(std::string_view dir, std::string_view rel) {
  if (workspacePathIsClean(dir) && rel.find('/') == std::string_view::npos && rel != "." && rel != "..") {
    if (rel.empty()) return std::string(dir);
    std::string p;
    p.reserve(dir.size() + 1 + rel.size());
    // Skipped for "/", so that joining "x" gives "/x" and not "//x".
    if (dir.size() > 1) p.append(dir);
    p.append("/").append(rel);
    return p;
  }
  // An absolute rel replaces dir here, as the path operator defines. "/a/b" with "../c" gives
  // "/a/c". Normalizing can leave a trailing slash, which the loop below removes while keeping "/"
  // itself.
  std::string p = (fs::path(dir) / fs::path(rel)).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

bool standaloneMode() { return config()->standalone; }

// Neither creates nor records anything. With the root "/srv/w", a key without a record gets
// "/srv/w/sessions/" plus the first 32 hex digits of its hash, the same on each call while the
// root stays the same.
Result<std::string> resolveWorkspace(const Context& ctx, std::string_view key) {
  if (!standaloneMode() || key.empty()) return workspaceRoot();
  auto db = agentDB();
  if (!db) return fail("conversation database unavailable");
  std::string recorded;
  auto st = db->queryRow(ctx, "SELECT COALESCE(workspace_dir,'') FROM session_meta WHERE session_key=?",
                         dbArgs(key), recorded);
  // A missing row falls through to the derived directory. Other errors must fail, or a
  // conversation with a recorded directory could silently land in a different one.
  if (!st && !errorIs(st.error(), errNoRows())) return fail(st.error());
  // A recorded directory may lie anywhere (copied from a forked conversation or chosen by the user).
  if (!recorded.empty()) return recorded;
  // The key is only ever hashed here, so no byte of it becomes a path element.
  return joinClean(joinClean(workspaceRoot(), "sessions"), sha256Hex(key).substr(0, 32));
}

std::string_view goKind(const nlohmann::ordered_json& j) {
  // nlohmann's type_name() says "boolean" where these messages say "bool".
  if (j.is_boolean()) return "bool";
  if (j.is_number()) return "number";
  return j.type_name();
}

}  // namespace

std::string workspaceRoot() {
  const std::string configured = config()->workspaceDir;
  if (!configured.empty() && configured[0] == '/') return joinClean(configured, "");
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return configured;
  // An empty setting gives the process's folder itself; "data" under "/srv" gives "/srv/data".
  return joinClean(cwd.string(), configured);
}

Result<std::string> sessionWorkspace(std::string_view key) {
  return resolveWorkspace(Context::background(), key);
}

Context bindSessionWorkspace(const Context& ctx, std::string_view key) {
  // A binding for the same key is kept even if it holds an error, so the lookup is not repeated
  // further down the chain. One for another key is shadowed in the child context.
  if (const auto* bound = ctx.value(kWorkspaceBinding); bound && bound->session == key) return ctx;
  SessionWorkspaceBinding binding{std::string(key), {}, std::nullopt};
  if (auto dir = resolveWorkspace(ctx, key)) {
    binding.dir = std::move(*dir);
  } else {
    // Stored rather than returned, as this function has no failure result; workspaceForContext
    // reports it later.
    binding.err = dir.error();
  }
  return withValue(ctx, kWorkspaceBinding, std::move(binding));
}

Result<std::string> workspaceForContext(const Context& ctx) {
  if (const auto* bound = ctx.value(kWorkspaceBinding)) {
    if (bound->err) return fail(*bound->err);
    return bound->dir;
  }
  return resolveWorkspace(ctx, sessionKeyFromCtx(ctx));
}

Result<std::string> prepareToolWorkspace(const Context& ctx) {
  std::string dir = TRY(workspaceForContext(ctx));
  // Comes before the record is written, so a directory that cannot be created is not recorded.
  TRY(makeDirs(dir, 0755));
  const std::string key = sessionKeyFromCtx(ctx);
  // Once recorded, the directory stays with the conversation even if the configured root changes
  // later.
  if (standaloneMode() && !key.empty()) {
    auto db = agentDB();
    if (!db) return fail("conversation database unavailable");
    // The first recorded directory wins over concurrent or later first uses.
    TRY(db->exec(ctx,
                 "INSERT INTO session_meta(session_key,archived,workspace_dir) VALUES(?,0,?) "
                 "ON CONFLICT(session_key) DO UPDATE SET "
                 "workspace_dir=COALESCE(NULLIF(session_meta.workspace_dir,''),excluded.workspace_dir)",
                 dbArgs(key, dir)));
  }
  return dir;
}

std::string sessionWorkspacePrompt(std::string_view key) {
  return sessionWorkspacePrompt(Context::background(), key);
}

std::string sessionWorkspacePrompt(const Context& ctx, std::string_view key) {
  if (!standaloneMode() || key.empty()) return {};
  // The turn's tools work in the directory bound when it began; the prompt names that one.
  const Result<std::string> dir = workspaceForContext(bindSessionWorkspace(ctx, key));
  // The failure becomes prompt text, so building the prompt goes on and the model is told why
  // there is no directory.
  if (!dir) return "\nSession workspace unavailable: " + dir.error().text();
  return "\n\n## Conversation files\nThe working directory for THIS conversation is " + quote(*dir) +
         ". Kelto shell and relative file/search/edit paths use this directory. With native CLI tools, use "
         "this absolute directory explicitly. Save requested deliverables here by default (HTML, documents, "
         "scripts, etc.). The user sees these files in the conversation file manager and can upload inputs "
         "there. When available, use session_files to list, create or publish a deliverable from another "
         "local path; its response includes a download URL. Use ordinary file tools to edit existing files. "
         "Inspect existing files before replacing them. Never assume that a file mentioned in an old "
         "conversation is in this directory. Do not change the workspace selection without the user "
         "choosing it in the interface.\n";
}

// Works on the text alone and looks at no files. "a/../b//c" gives "b/c" and "a/.." gives ".",
// while "a/../../b" fails because its second ".." finds no part left to remove.
Result<std::string> sessionRelativePath(std::string_view path) {
  constexpr std::string_view kOutside = "path must be inside the working directory";
  if (path.empty()) return std::string(".");
  if (path.find('\\') != std::string_view::npos || path.front() == '/') return fail(std::string(kOutside));
  std::vector<std::string> parts;
  for (const std::string& part : split(path, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return fail(std::string(kOutside));
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return std::string(".");
  return join(parts, "/");
}

Result<std::string> sessionFileToolInput(const Context& ctx, std::string_view tool, std::string_view input) {
  if (!standaloneMode() || sessionKeyFromCtx(ctx).empty()) return std::string(input);
  if (std::find(kPathTools.begin(), kPathTools.end(), tool) == kPathTools.end()) return std::string(input);

  nlohmann::ordered_json args = TRY(parseOrderedJSON(input));
  if (args.is_null()) return fail("expected tool arguments");
  if (!args.is_object()) {
    return failf("json: cannot unmarshal {} into Go value of type map[string]json.RawMessage", goKind(args));
  }
  std::string path;
  // A null path counts as missing.
  if (auto it = args.find("path"); it != args.end() && !it->is_null()) {
    if (!it->is_string()) return failf("json: cannot unmarshal {} into Go value of type string", goKind(*it));
    path = it->get<std::string>();
  }
  // For these two tools a missing path means the working directory itself.
  if (path.empty() && tool != "file_list" && tool != "grep") return fail("path is required");
  // An absolute path is kept exactly as given, and no directory is created or recorded for it.
  if (path.empty() || path[0] != '/') {
    std::string dir = TRY(prepareToolWorkspace(ctx));
    path = joinClean(dir, path);
  }
  // Adds the key or replaces its value; the other arguments keep their order in ordered_json.
  args["path"] = path;
  return dumpJSON(args);
}

Result<std::string> canonicalWorkspace(std::string_view path) {
  std::string p(path);
  // Expands only the process's own home. "~name/x" is left as it is and fails the absolute path
  // test below.
  if (p == "~" || p.starts_with("~/")) {
    const std::string home = envValue("HOME");
    if (home.empty()) return fail("$HOME is not defined");
    p = joinClean(home, p == "~" ? "" : p.substr(2));
  }
  if (p.empty() || p[0] != '/') return fail("choose an absolute directory on the agent");
  // Cleaned as text before links are resolved, so "/a/link/../b" is looked up as "/a/b" wherever
  // link points.
  p = joinClean(p, "");
  std::array<char, PATH_MAX> buf{};
  // realpath needs an existing path, so a missing directory fails here. The buffer must hold
  // PATH_MAX bytes, the most it may write.
  if (::realpath(p.c_str(), buf.data()) == nullptr) return fail(osError("lstat", p, errno));
  std::string resolved(buf.data());
  FileInfo info = TRY(statFile(resolved));
  if (!info.isDir) return fail("choose a directory");
  return resolved;
}

}  // namespace kelto
