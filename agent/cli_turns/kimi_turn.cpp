// The Kimi Code run and turn: the per-conversation home, command line, callbacks, continuity and
// the usage estimate.
#include "cli_turns/kimi_turn.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "cli_engines/cli_binaries.hpp"
#include "cli_engines/cli_runner.hpp"
#include "cli_engines/cli_shared.hpp"
#include "cli_engines/cli_table.hpp"
#include "cli_engines/engine_choice.hpp"
#include "cli_turns/cli_prompt.hpp"
#include "cli_turns/cli_sessions.hpp"
#include "cli_turns/cli_stream_child.hpp"
#include "cli_turns/cli_turn_trace.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/program_path.hpp"
#include "core/request_context.hpp"
#include "core/store.hpp"
#include "manager/usage_reports.hpp"
#include "mcp/cli_bridge.hpp"
#include "session/session_prefs.hpp"
#include "session/session_services.hpp"
#include "session/workspace.hpp"
#include "tools/tool_services.hpp"
#include "turns/cli_chat.hpp"
#include "turns/compaction_budget.hpp"
#include "turns/permission_gate.hpp"
#include "turns/token_estimates.hpp"
#include "turns/turn_event.hpp"
#include "turns/turn_outcome.hpp"

namespace kelto {
namespace {

using nlohmann::json;

constexpr std::string_view kNotFound =
    "Kimi CLI not found. Install it for the agent's user (https://www.kimi.com/code/docs/) or set KIMI_CLI_PATH.";
constexpr std::string_view kImageNote =
    "\n\n[Kelto chat: to SHOW a local image to the user, use the Kelto show_image tool with its file path. Native "
    "Read/ReadMediaFile tools only let you inspect it; they do not display it in chat. show_image returns an "
    "authenticated Markdown preview and attaches it to the final reply. Do not print base64 or invent file URLs.]";
constexpr std::string_view kTooLong =
    "Kimi CLI cannot take a message longer than 120000 bytes; shorten it or attach it as a file.";
constexpr std::string_view kMigratedFlag = "kimi-session-map-migrated";

bool hasEntry(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Status linkEntry(const std::string& target, const std::string& link) {
  if (::symlink(target.c_str(), link.c_str()) != 0 && errno != EEXIST) return fail(osError("symlink", link, errno));
  return {};
}

// Steps 2 to 6 of the home: everything but the bridge.
Status prepareHome(const std::string& home, const CLIToolBridge& bridge) {
  TRY(makeDirs(home, 0700));
  if (::chmod(home.c_str(), 0700) != 0) return fail(osError("chmod", home, errno));
  std::string config = kimiConfigDir();
  if (!config.starts_with("/")) {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return fail(osError("getcwd", "", errno));
    config = std::string(cwd) + "/" + config;
  }
  if (DIR* d = ::opendir(config.c_str())) {
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != ".." && n != "mcp.json") names.push_back(std::move(n));
    }
    ::closedir(d);
    for (const std::string& n : names) {
      if (!hasEntry(home + "/" + n)) TRY(linkEntry(config + "/" + n, home + "/" + n));
    }
  } else if (errno != ENOENT) {
    return fail(osError("open", config, errno));
  }
  for (const char* shared : {"sessions", "locks"}) {
    if (hasEntry(home + "/" + shared)) continue;
    TRY(makeDirs(config + "/" + shared, 0700));
    TRY(linkEntry(config + "/" + shared, home + "/" + shared));
  }
  json doc = json::object();
  if (Result<std::string> text = readFile(config + "/mcp.json"); text) {
    Result<json> parsed = parseJSON(*text);
    if (!parsed || !parsed->is_object()) return fail("Kimi MCP configuration is not a JSON object");
    doc = std::move(*parsed);
  } else if (!isNotExist(text.error())) {
    return fail(text.error());
  }
  json& servers = doc["mcpServers"];
  if (servers.is_null()) servers = json::object();
  if (!servers.is_object()) return fail("Kimi mcpServers must be an object");
  const std::string exe = startedExecutablePath();
  if (exe.empty()) return fail(Error::wrap("resolve executable", Error("cannot find executable path")));
  servers["kelto"] = nlohmann::json(agentToolsServerEntry(exe, bridge));
  // It holds the bridge token: owner-only, and renamed into place so a planted link is not
  // followed. It lives only for this run, so nothing is flushed to disk.
  const std::string tmp = home + "/.mcp-" + randomHex(8) + ".json";
  TRY(writeScratchFile(tmp, dumpJSON(doc), 0600));
  if (::rename(tmp.c_str(), (home + "/mcp.json").c_str()) != 0) {
    const int err = errno;
    (void)removeFile(tmp);
    return fail(osError("rename", tmp, err));
  }
  return {};
}

std::int64_t quarter(std::int64_t bytes) { return bytes <= 0 ? 0 : std::max<std::int64_t>(1, bytes / 4); }

}  // namespace

Result<KimiTurnHome> kimiTurnHome(const Context& ctx) {
  CLIToolBridge bridge = TRY(startCLIToolBridge(ctx));
  const std::string home = config()->dataDir + "/kimi-cli/" + sha256Hex(sessionKeyFromCtx(ctx));
  if (Status st = prepareHome(home, bridge); !st) {
    bridge.stop();
    (void)removeFile(home + "/mcp.json");  // best effort: nothing of this turn may stay
    return fail(st.error());
  }
  auto stop = bridge.stop;
  return KimiTurnHome{.path = home, .cleanup = [stop, home] {
                        stop();
                        (void)removeFile(home + "/mcp.json");  // best effort: a file already gone is fine
                      }};
}

void runKimiCodeStream(const Context& ctx, const std::string& prompt, const std::string& sessionID,
                       const std::string& model, const KimiStreamCallbacks& cb) {
  auto onError = [&](const std::string& msg) {
    if (cb.onError) cb.onError(msg);
  };
  Result<CLIUseRelease> use = acquireCLIUse("kimi-cli");
  if (!use) return onError(use.error().text());
  std::optional<std::string> exe = findKimiBinary();
  if (!exe) return onError(std::string(kNotFound));
  if (!kimiLoggedIn()) return onError(std::string(kKimiNotLoggedIn));
  const std::string key = sessionKeyFromCtx(ctx);
  if (effectivePermissionGate(key) && !peekApproval(key)) return onError(std::string(kKimiNeedsApproval));
  Result<KimiTurnHome> home = kimiTurnHome(ctx);
  if (!home) return onError("Could not connect the agent tools: " + home.error().text());
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{home->cleanup};

  CLIStreamSpec spec;
  spec.name = "kimi";
  spec.argv = {*exe, "-p", prompt, "--output-format", "stream-json"};
  if (!sessionID.empty()) spec.argv.insert(spec.argv.end(), {"-S", sessionID});
  if (std::string m = normalizeKimiCLIModel(model); !m.empty()) spec.argv.insert(spec.argv.end(), {"-m", m});
  spec.env = {"TERM=dumb", "PATH=" + cliRuntimePath(*exe), "KIMI_CODE_HOME=" + home->path};
  const auto started = std::chrono::steady_clock::now();
  std::string answer;
  int uses = 0, results = 0;
  Result<CLIStreamEnd> end = runCLIStreamChild(
      ctx, spec, [&](const json& obj) { dispatchKimiEvent(obj, cb, answer, uses, results); }, nullptr);
  if (!end) return onError(end.error().text());
  if (end->contextEnded || end->readError || !end->exitText.empty()) {
    std::string why;
    if (end->contextEnded) why = ctx.err() ? ctx.err()->text() : "context canceled";
    else if (end->readError) why = end->readError->text();
    else if (!trimSpace(end->stderrTail).empty()) why = std::string(trimSpace(end->stderrTail));
    else why = end->exitText;
    return onError("Kimi CLI interrupted: " + sanitizeOutput(cliFailureQuote(why)));
  }
  if (trimSpace(answer).empty()) return onError("Kimi CLI ended without a final answer. Saved execution may be incomplete.");
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  KLOG("[kimi-cli] done tools={} results={} duration_ms={} text_len={}", uses, results, ms, answer.size());
  if (cb.onDone) cb.onDone(answer, uses, results, ms);
}

void streamKimiCode(const Context& ctx0, const TurnEventSink& emit, const std::string& key, const std::string& message,
                    const ImageAttachments& images) {
  Context ctx = withSessionKey(withCLIChatPresentation(ctx0, nullptr), key);
  auto interrupted = [&](const std::string& error, const std::string& content) {
    emit({.type = "error", .content = error});
    emit({.status = "interrupted", .type = "done", .content = content});
  };
  Result<CLIUseRelease> use = acquireCLIUse("kimi-cli");
  if (!use) return interrupted(use.error().text(), use.error().text());

  CLITurnImages files;
  Result<std::string> attached = files.attach(message, images);
  if (!attached) return interrupted(attached.error().text(), std::string(kImagePrepareDoneText));
  const std::string text = std::move(*attached);

  const std::string sessionID = cliSessionForTurn("kimi-cli", key);
  const std::string model = sessionCLIModel(key);
  if (text.size() + kImageNote.size() > kKimiPromptLimit) return interrupted(std::string(kTooLong), std::string(kTooLong));
  std::string prompt = text;
  if (!sessionID.empty()) {
    if (cliSessionStateFor("kimi-cli", key).promptVersion < 1) {
      std::string full = "# Current conversation instructions\n" + cliSystemPromptText(key, "") +
                         sessionWorkspacePrompt(key) + "\n\n# Current message\n" + text;
      // Instructions that do not fit stay out; the record keeps asking for them.
      if (full.size() + kImageNote.size() <= kKimiPromptLimit) prompt = std::move(full);
    }
  } else {
    prompt = buildGeminiPrompt(ctx, key, text, kKimiPromptLimit - kImageNote.size());
    if (prompt.size() + kImageNote.size() > kKimiPromptLimit) prompt = text;
  }
  prompt += kImageNote;

  CLITurnTrace trace(emit, key, uiVerboseEnabled(key));
  std::string turnSession = sessionID;
  bool doneSent = false;
  KimiStreamCallbacks cb;
  cb.onSession = [&](const std::string& id) {
    turnSession = id;
    if (Status st = storeCLISessionPromptVersion("kimi-cli", key, id, 0); !st)
      KLOG("[kimi-cli] session save failed: {}", st.error().text());
  };
  cb.onText = [&](const std::string& t) { trace.text(t); };
  cb.onToolUse = [&](const std::string& name, const std::string& id) { trace.toolUse(name, id); };
  cb.onToolResult = [&](const std::string& id, const std::string& result) {
    trace.toolResult(id, result, toolResultFailed(result) ? "failed" : "succeeded");
  };
  cb.onCommentary = [&](const std::string& t) { trace.commentary(t); };
  cb.onError = [&](const std::string& msg) {
    doneSent = true;
    std::string shown = cliChatAnswerWithImages(ctx, trace.answer) + "\n\n" + msg;
    if (Status st = saveCLIChatAnswer(ctx, key, shown, trace.answer); !st) {
      shown += "\nCould not save the partial answer: " + st.error().text();
    } else if (Status rec = storeCLISessionPromptVersion("kimi-cli", key, turnSession, 0); !rec) {
      KLOG("[kimi-cli] session save failed: {}", rec.error().text());
    }
    emit({.type = "error", .content = msg});
    emit({.status = "interrupted", .type = "done", .content = shown});
  };
  cb.onDone = [&](const std::string& finalText, int toolUses, int, std::int64_t) {
    doneSent = true;
    trace.answer = finalText;
    const std::string shown = cliChatAnswerWithImages(ctx, trace.answer);
    std::string stored = shown;
    if (toolUses == 0 && containsToolishClaim(shown)) {
      stored = std::string(kFabricationSuspectPrefix) + shown;
      KLOG("[kimi-cli] WARNING fabrication-suspect response (toolUses=0). Stored with prefix tag.");
    }
    if (Status st = saveCLIChatAnswer(ctx, key, stored, trace.answer); !st) {
      emit({.type = "error", .content = "Could not save the Kimi answer: " + st.error().text()});
      emit({.status = "interrupted", .type = "done", .content = shown});
      return;
    }
    if (Status st = storeCLISessionPromptVersion("kimi-cli", key, turnSession, 1); !st) {
      emit({.type = "error", .content = "Could not save CLI continuity: " + st.error().text()});
      emit({.status = "interrupted", .type = "done", .content = shown});
      return;
    }
    emit({.type = "done", .content = shown, .model = model});
    const std::string recorded = cliSessionStateFor("kimi-cli", key).id;
    rememberTurnUsage(key, quarter(kimiWireFileSize(recorded)), quarter(static_cast<std::int64_t>(shown.size())));
    reportUsageToManager({.sessionID = key,
                          .model = model,
                          .costSource = "subscription",
                          .channel = "kimi-cli",
                          .userContent = text,
                          .assistantContent = shown,
                          .thinking = std::string(trimSpace(trace.thinking))});
    (void)compactAfterTurnIfDue(ctx, key, emit);  // its own events say how it went
  };
  runKimiCodeStream(ctx, prompt, sessionID, model, cb);
  if (!doneSent) emit({.status = "interrupted", .type = "done"});
}

Status migrateLegacyKimiSessions() {
  std::shared_ptr<Database> db = agentDB();
  if (!db) return fail("history database unavailable");
  const Context bg = Context::background();
  bool migrated = false;
  TRY(db->queryRow(bg, "SELECT EXISTS(SELECT 1 FROM settings WHERE key=?)", dbArgs(std::string(kMigratedFlag)),
                   migrated));
  if (migrated) return {};
  Result<std::string> text = readFile(config()->dataDir + "/kimi_sessions.json");
  if (!text) {
    if (isNotExist(text.error())) return {};
    return fail(text.error());
  }
  Result<json> map = parseJSON(*text);
  if (!map) return fail(Error::wrap("invalid legacy Kimi session map", map.error()));
  if (!map->is_object()) return fail(Error::wrap("invalid legacy Kimi session map", Error("not a JSON object")));
  for (const auto& [key, id] : map->items()) {
    if (!id.is_string())
      return fail(Error::wrap("invalid legacy Kimi session map", Error("value of " + key + " is not a text")));
  }
  for (const auto& [key, id] : map->items()) {
    const std::string session = id.get<std::string>();
    if (session.empty() || countMessages(bg, key) == 0) continue;
    bool recorded = false;
    TRY(db->queryRow(bg, "SELECT EXISTS(SELECT 1 FROM settings WHERE key=?)", dbArgs("cli-session:kimi-cli:" + key),
                     recorded));
    if (recorded) continue;
    TRY(storeCLISessionPromptVersion("kimi-cli", key, session, 0));
  }
  auto r = db->exec(bg, "INSERT INTO settings(key,value) VALUES(?,'1') ON CONFLICT(key) DO NOTHING",
                    dbArgs(std::string(kMigratedFlag)));
  if (!r) return fail(r.error());
  return {};
}

}  // namespace kelto
