// The permission gate: which tool calls wait for the user's approval, the one-turn approval of a
// conversation, and the ssh rewrite of shell commands meant for another server user.
#include "turns/permission_gate.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "mail/mail_services.hpp"
#include "session/session_prefs.hpp"
#include "session/workspace.hpp"
#include "turns/shell_analysis.hpp"

namespace kelto {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr size_t kTargetLimit = 200;

constexpr std::array<std::string_view, 13> kApprovalPhrases = {
    "כן",      "אשר",      "מאשר",    "בוצע",      "yes", "ok",   "okay",
    "approve", "approved", "confirm", "confirmed", "go",  "do it"};
constexpr std::array<std::string_view, 5> kApprovalSubstrings = {"yes do it", "go ahead", "please do",
                                                                 "מאשר את זה", "אישור"};
// A negation anywhere in the message voids an approval found only as a substring ("please don't").
constexpr std::array<std::string_view, 9> kNegations = {"not",    "no", "don't", "dont", "never",
                                                        "cancel", "לא", "אל",    "אין"};

// Leading and trailing spaces belong to the markers; the command is padded and its separators
// turned into spaces before the search.
constexpr std::array<std::string_view, 50> kMutatingShellMarkers = {" sed -i",
                                                                    "sed -i ",
                                                                    " >",
                                                                    " >>",
                                                                    " rm ",
                                                                    " rm -",
                                                                    " mv ",
                                                                    " cp ",
                                                                    " chmod ",
                                                                    " chown ",
                                                                    " mkdir ",
                                                                    " rmdir ",
                                                                    " tee ",
                                                                    " dd ",
                                                                    " pm2 restart",
                                                                    " pm2 stop",
                                                                    " pm2 start",
                                                                    " pm2 delete",
                                                                    " pm2 reload",
                                                                    " systemctl ",
                                                                    " service ",
                                                                    " iptables ",
                                                                    " ufw ",
                                                                    " csf ",
                                                                    "kelto-fw",
                                                                    " useradd",
                                                                    " userdel",
                                                                    " usermod",
                                                                    " groupadd",
                                                                    " apt ",
                                                                    " apt-get ",
                                                                    " yum ",
                                                                    " dnf ",
                                                                    "INSERT ",
                                                                    "UPDATE ",
                                                                    "DELETE ",
                                                                    "DROP ",
                                                                    "ALTER ",
                                                                    "TRUNCATE ",
                                                                    "CREATE ",
                                                                    " git push",
                                                                    " git commit",
                                                                    " git reset --hard",
                                                                    " git rm",
                                                                    " curl -X POST",
                                                                    " curl -X PUT",
                                                                    " curl -X DELETE",
                                                                    " curl -X PATCH",
                                                                    " curl --data",
                                                                    " curl -d "};

bool isCommandSeparator(char c) {
  switch (c) {
    case '\t':
    case '\r':
    case '\n':
    case ';':
    case '&':
    case '|':
    case '(':
    case ')':
    case '`': return true;
    default: return false;
  }
}

// All markers as one alternation: one pass over the command instead of one search per marker.
const re2::RE2& markerPattern() {
  static const auto* re = [] {
    std::string alternation;
    for (std::string_view m : kMutatingShellMarkers) {
      if (!alternation.empty()) alternation += '|';
      alternation += RE2::QuoteMeta(re2::StringPiece(m.data(), m.size()));
    }
    // Bytes, not UTF-8: a command that is not valid UTF-8 is searched all the same.
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    return new re2::RE2(alternation, options);
  }();
  return *re;
}

// ---- input fields, read as the executors read them ----

json parseInput(std::string_view raw) {
  auto parsed = parseJSON(raw);
  return parsed && parsed->is_object() ? std::move(*parsed) : json();
}

// A field of the wrong type reads as empty, as it does for the executor's lenient decoding.
std::string stringField(const json& obj, std::string_view key) {
  std::string out;
  (void)readField(obj, key, out, KeyMatch::kFoldCase);
  return out;
}

// The nested object under key (exact name first, then any case); null when there is none.
const json& objectField(const json& obj, std::string_view key) {
  static const json kNone;
  if (!obj.is_object()) return kNone;
  auto it = obj.find(key);
  if (it == obj.end()) {
    for (it = obj.begin(); it != obj.end() && !equalFoldASCII(it.key(), key);) ++it;
  }
  return it != obj.end() && it->is_object() ? *it : kNone;
}

std::string joinTrimmed(const std::vector<std::string>& parts) {
  return std::string(trimSpace(join(parts, " ")));
}

std::string boundTarget(std::string target) {
  if (target.size() <= kTargetLimit) return target;
  return std::string(cutBytes(target, kTargetLimit)) + " \u2026";
}

OutOfBoxAction action(std::string_view tool, std::string verb, std::string target, std::string_view raw) {
  return {std::string(tool), std::move(verb), std::move(target), std::string(raw)};
}

// ---- paths ----

// Symbolic links resolved; elements missing at the end are set aside while their parent is
// resolved and put back afterwards, so a file about to be created still has a canonical path.
std::optional<std::string> canonicalPath(std::string path) {
  std::vector<std::string> missing;
  for (;;) {
    std::array<char, PATH_MAX> buf{};
    if (::realpath(path.c_str(), buf.data()) != nullptr) {
      std::string out(buf.data());
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (out.empty() || out.back() != '/') out += '/';
        out += *it;
      }
      return out;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;
    const fs::path p(path);
    const std::string parent = p.parent_path().string();
    if (parent == path) return std::nullopt;
    missing.push_back(p.filename().string());
    path = parent;
  }
}

std::string cleanPath(const std::string& path) {
  std::string p = fs::path(path).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// Both canonicalised; inside when path is root or lies below it element by element.
bool canonicallyInside(const std::string& path, const std::string& root) {
  const auto p = canonicalPath(cleanPath(path));
  const auto r = canonicalPath(cleanPath(root));
  if (!p || !r) return false;
  const fs::path rel = fs::path(*p).lexically_relative(*r);
  if (rel.empty() || rel.is_absolute()) return false;
  return *rel.begin() != "..";
}

// The conversation-workspace rule: a path outside the conversation's directory needs approval.
bool outsideSessionWorkspace(std::string_view session, const std::string& path) {
  auto workspace = sessionWorkspace(session);
  if (!workspace || path.empty()) return true;
  const std::string full = path[0] == '/' ? path : *workspace + "/" + path;
  return !canonicallyInside(full, *workspace);
}

std::optional<OutOfBoxAction> classifySessionFileTool(std::string_view session, std::string_view tool,
                                                      std::string_view raw) {
  const std::string path = stringField(parseInput(raw), "path");
  if (!outsideSessionWorkspace(session, path)) return std::nullopt;
  return action(tool, std::string(tool), path, raw);
}

// In permission mode "ask" the markers alone let too much through (a path prefix, quotes, a
// redirection without a space, interpreters running inline code): a command runs unasked only
// when the read-only table passes it, and the markers still hold what they catch.
bool askRunsUnasked(std::string_view command) {
  return shellIsReadOnly(command) && !shellIsMutating(command);
}

std::optional<OutOfBoxAction> classifyAskShell(std::string_view raw) {
  std::string command = stringField(parseInput(raw), "command");
  if (askRunsUnasked(command)) return std::nullopt;
  return action("shell", "shell", boundTarget(std::move(command)), raw);
}

// Defined before the command, so every git it calls in this shell (substitutions and subshells
// included) goes through it; the read-only rule passes git only here, by its bare name, with -C,
// --no-pager and -P before the subcommand. The options switch off what a repository could make
// git run: the fsmonitor hook, a pager, fetches of missing objects (whose transport settings can
// run programs), signature programs, submodules (each with a configuration of its own), external
// diff and textconv drivers, and the filter drivers the repository's own configuration defines.
// Git 2.39 takes --no-ext-diff and --no-textconv on diff, log and show only.
constexpr std::string_view kInertGit = R"sh(git() {
  local pre=() o=(--no-pager -c core.fsmonitor=false -c core.pager=cat -c protocol.allow=never -c diff.submodule=short -c status.submoduleSummary=false -c gpg.program=gpg -c gpg.ssh.program=ssh-keygen -c gpg.x509.program=gpgsm) scope key
  while [ $# -gt 0 ]; do
    case $1 in
      -C) pre+=("$1" "$2"); shift 2 ;;
      --no-pager|-P) shift ;;
      *) break ;;
    esac
  done
  while IFS=$'	' read -r scope key; do
    case $scope in local|worktree) o+=(-c "${key%.*}.clean=" -c "${key%.*}.smudge=" -c "${key%.*}.process=" -c "${key%.*}.required=false") ;; esac
  done < <(command git "${pre[@]}" config --show-scope --name-only --get-regexp '^filter\.' 2>/dev/null)
  case $1 in
    diff|log|show) command git "${pre[@]}" "${o[@]}" "$1" --no-ext-diff --no-textconv --ignore-submodules=all "${@:2}" ;;
    status) command git "${pre[@]}" "${o[@]}" "$1" --ignore-submodules=all "${@:2}" ;;
    *) command git "${pre[@]}" "${o[@]}" "$@" ;;
  esac
}
)sh";

std::optional<OutOfBoxAction> classifyChildWorkspace(std::string_view session, std::string_view tool,
                                                     std::string_view raw) {
  auto parsed = parseJSON(raw);
  if (!parsed) return std::nullopt;
  const std::string dir = stringField(objectField(*parsed, "context"), "working_directory");
  if (dir.empty()) return std::nullopt;
  auto held = [&] { return action(tool, "set child workspace", dir, raw); };
  auto workspace = sessionWorkspace(session);
  if (!workspace) return held();
  std::string path = dir;
  if (path[0] != '/' && path != "~" && !path.starts_with("~/")) path = *workspace + "/" + path;
  if (auto canonical = canonicalWorkspace(path)) path = std::move(*canonical);
  if (!outsideSessionWorkspace(session, path)) return std::nullopt;
  return held();
}

// ---- approval ----

std::mutex& approvalMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

std::unordered_map<std::string, bool>& approvals() {
  static auto* map = new std::unordered_map<std::string, bool>;
  return *map;
}

// Under approvalMutex: the action last held per conversation, and the one its approval covers.
std::unordered_map<std::string, OutOfBoxAction>& heldActions() {
  static auto* map = new std::unordered_map<std::string, OutOfBoxAction>;
  return *map;
}
std::unordered_map<std::string, OutOfBoxAction>& approvedActions() {
  static auto* map = new std::unordered_map<std::string, OutOfBoxAction>;
  return *map;
}

std::string normalizeReply(std::string_view message) {
  std::string_view s = trimSpace(message);
  while (!s.empty() && std::string_view(".!?,;:'\"`").find(s.back()) != std::string_view::npos) {
    s.remove_suffix(1);
  }
  return toLowerASCII(s);
}

// Words split at white space and punctuation; an apostrophe between letters stays in the word.
std::vector<std::string> replyWords(std::string_view s) {
  std::vector<std::string> words;
  std::string word;
  auto flush = [&] {
    while (!word.empty() && word.back() == '\'') word.pop_back();
    size_t lead = word.find_first_not_of('\'');
    if (lead != std::string::npos) words.push_back(word.substr(lead));
    word.clear();
  };
  for (size_t i = 0; i < s.size();) {
    const DecodedRune r = decodeRune(s, i);
    const std::string_view bytes = s.substr(i, r.size);
    i += r.size;
    if (r.rune == '\'' || r.rune == U'\u2019') {
      word += '\'';
    } else if (isSpaceRune(r.rune) || (r.rune < 0x80 && !std::isalnum(static_cast<unsigned char>(r.rune))) ||
               (r.rune >= 0x2000 && r.rune <= 0x206F) || r.rune == U'\u05BE') {
      flush();
    } else {
      word += bytes;
    }
  }
  flush();
  return words;
}

bool approves(std::string_view message) {
  const std::string text = normalizeReply(message);
  if (std::ranges::find(kApprovalPhrases, text) != kApprovalPhrases.end()) return true;
  const bool mentions = std::ranges::any_of(
      kApprovalSubstrings, [&](std::string_view sub) { return text.find(sub) != std::string::npos; });
  if (!mentions) return false;
  const std::vector<std::string> words = replyWords(text);
  return std::ranges::none_of(
      words, [](const std::string& w) { return std::ranges::find(kNegations, w) != kNegations.end(); });
}

// ---- hooks ----

std::atomic<std::shared_ptr<const PermissionGateHooks>>& gateHooks() {
  static auto* hooks = new std::atomic<std::shared_ptr<const PermissionGateHooks>>(
      std::make_shared<const PermissionGateHooks>());
  return *hooks;
}

// GCC 12 bug 105329: a false -Wrestrict on a one-character literal + a string temporary.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
std::string singleQuoted(std::string_view s) { return "'" + replaceAll(s, "'", "'\\''") + "'"; }
#pragma GCC diagnostic pop

ShellRewrite runAs(const std::string& user, std::string_view command) {
  return {"ssh -o BatchMode=yes " + user + "@127.0.0.1 " + singleQuoted(command), true};
}

}  // namespace

void setPermissionGateHooks(PermissionGateHooks hooks) {
  gateHooks().store(std::make_shared<const PermissionGateHooks>(std::move(hooks)));
}

std::string shellCommandToRun(std::string_view session, std::string_view command) {
  if (session.empty() || command.find("git") == std::string_view::npos ||
      getSessionPrefs(session).permission != "ask" || !askRunsUnasked(command)) {
    return std::string(command);
  }
  return std::string(kInertGit) + std::string(command);
}

std::vector<std::string> inertGitArgv(const std::vector<std::string>& gitArgs) {
  std::vector<std::string> argv = {"bash", "-c", std::string(kInertGit) + "git \"$@\"", "git"};
  argv.insert(argv.end(), gitArgs.begin(), gitArgs.end());
  return argv;
}

std::optional<OutOfBoxAction> classifySessionToolCall(std::string_view session, std::string_view tool,
                                                      std::string_view rawInput) {
  if (tool == "schedule_task") {
    const auto hooks = gateHooks().load();
    if (!hooks->scheduleNeedsApproval) return std::nullopt;
    return hooks->scheduleNeedsApproval(session, rawInput);
  }
  if (tool == "shell" && !session.empty() && getSessionPrefs(session).permission == "ask") {
    return classifyAskShell(rawInput);
  }
  if (config()->standalone && !session.empty()) {
    if (tool == "edit_file" || tool == "file_write" || tool == "multi_edit") {
      return classifySessionFileTool(session, tool, rawInput);
    }
    if (tool == "spawn_subagent" || tool == "spawn_subagent_template") {
      return classifyChildWorkspace(session, tool, rawInput);
    }
  }
  return classifyToolCall(tool, rawInput);
}

std::optional<OutOfBoxAction> classifyToolCall(std::string_view tool, std::string_view rawInput) {
  const json in = parseInput(rawInput);
  const auto field = [&](std::string_view key) { return stringField(in, key); };
  const std::string name(tool);

  if (tool == "google_calendar_event_create" || tool == "google_calendar_event_update" ||
      tool == "google_calendar_event_delete") {
    std::string target = field("account_id") + " / " + field("calendar_id") + " / " + field("event_id");
    if (std::string summary = stringField(objectField(in, "event"), "summary"); !summary.empty()) {
      target += " " + summary;
    }
    return action(tool, name, boundTarget(std::move(target)), rawInput);
  }
  if (emailWriteTool(tool)) {
    // Read as the mail executor reads it, so a key in other letter case still names the target;
    // arguments it refuses name nothing, since the call will not run.
    const GmailToolInput mail = decodeGmailToolInput(rawInput).value_or(GmailToolInput{});
    std::string target =
        joinTrimmed({mail.account, join(mail.to.value_or(std::vector<std::string>{}), ", "), mail.subject,
                     mail.message, mail.draft, mail.label, mail.filter});
    if (mail.labelName && !mail.labelName->empty()) target += " " + *mail.labelName;
    return action(tool, name, boundTarget(std::move(target)), rawInput);
  }
  if (tool == "shell") {
    std::string command = field("command");
    if (!shellIsMutating(command)) return std::nullopt;
    return action(tool, name, boundTarget(std::move(command)), rawInput);
  }
  if (tool == "edit_file" || tool == "file_write" || tool == "multi_edit") {
    std::string path = field("path");
    if (pathInsideWorkspace(path)) return std::nullopt;
    return action(tool, name, std::move(path), rawInput);
  }
  if (tool == "mcp_servers") {
    // As the tool reads it: " List " only lists.
    const std::string verb = toLowerASCII(trimSpace(field("action")));
    if (verb.empty() || verb == "list") return std::nullopt;
    return action(tool, "mcp_servers " + verb, joinTrimmed({field("name"), field("url"), field("command")}),
                  rawInput);
  }
  if (tool == "git_push") return action(tool, name, field("branch"), rawInput);
  if (tool == "git_commit") return action(tool, name, field("message"), rawInput);
  return std::nullopt;
}

bool shellIsMutating(std::string_view command) {
  if (command.empty()) return false;
  // GCC 12 bug 105329: a false -Wrestrict on a one-character literal + a string temporary.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  std::string padded = " " + std::string(command) + " ";
#pragma GCC diagnostic pop
  // Separators end a word as a space does, so "cd x&&rm -rf y" still shows " rm ".
  std::ranges::replace_if(padded, isCommandSeparator, ' ');
  return RE2::PartialMatch(padded, markerPattern());
}

bool pathInsideWorkspace(std::string_view path) {
  if (path.empty()) return true;  // the executor refuses an empty path itself
  if (config()->workspaceDir.empty()) return false;
  std::string full(path);
  if (full[0] != '/') {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return false;
    full = (cwd / full).string();
  }
  return canonicallyInside(full, workspaceRoot());
}

void consumeApproval(std::string_view session, std::string_view message) {
  if (session.empty() || message.empty() || !approves(message)) return;
  std::lock_guard lk(approvalMutex());
  const std::string key(session);
  approvals()[key] = true;
  if (auto held = heldActions().find(key); held != heldActions().end()) {
    approvedActions()[key] = std::move(held->second);
    heldActions().erase(held);
  }
}

void recordHeldAction(std::string_view session, const OutOfBoxAction& action) {
  if (session.empty()) return;
  std::lock_guard lk(approvalMutex());
  heldActions()[std::string(session)] = action;
}

bool approvalCovers(std::string_view session, const OutOfBoxAction& action) {
  std::lock_guard lk(approvalMutex());
  const std::string key(session);
  auto approved = approvals().find(key);
  if (approved == approvals().end() || !approved->second) return false;
  auto it = approvedActions().find(key);
  return it != approvedActions().end() && it->second.tool == action.tool && it->second.verb == action.verb &&
         it->second.target == action.target;
}

bool peekApproval(std::string_view session) {
  std::lock_guard lk(approvalMutex());
  auto it = approvals().find(std::string(session));
  return it != approvals().end() && it->second;
}

void resetApprovalForNewTurn(std::string_view session) {
  if (session.empty()) return;
  std::lock_guard lk(approvalMutex());
  approvals().erase(std::string(session));
  approvedActions().erase(std::string(session));
}

std::string renderPendingApprovalResult(const OutOfBoxAction& action) {
  return "PENDING_APPROVAL\nThis tool call requires approval under this conversation's action permissions "
         "and "
         "was NOT executed.\nAction: " +
         action.verb + "\nTarget: " + action.target +
         "\n\nThe runtime has asked the user to approve or cancel. Do not retry without their approval. "
         "After "
         "approval, use the recorded tool arguments and inspect current state before retrying if needed. "
         "Cancellation does not authorize execution.";
}

ShellRewrite rewriteShellForOtherUser(std::string_view command) {
  const auto cfg = config();
  if (command.empty() || cfg->serverUsers.empty() || command.starts_with("ssh ")) {
    return {std::string(command), false};
  }
  std::vector<std::string> others;
  for (const ServerUserConfig& u : cfg->serverUsers) {
    const std::string& user = u.username;
    if (user.empty() || user == cfg->agentUsername) continue;
    const std::string home = "/home/" + user;
    if (command.find(home + "/") != std::string_view::npos ||
        command.find(home + " ") != std::string_view::npos) {
      return runAs(user, command);
    }
    if (std::ranges::find(others, user) == others.end()) others.push_back(user);
  }
  const std::string_view rest = command.substr(std::min(command.find_first_not_of(" \t"), command.size()));
  if (others.size() == 1 && (rest.starts_with("pm2 ") || rest.starts_with("pm2\t"))) {
    return runAs(others.front(), command);
  }
  return {std::string(command), false};
}

}  // namespace kelto
