// The Codex app-server client: start and handshake, framing, request/response matching, the
// standard-error tail, and the cached model listing.
#include "cli_turns/codex_rpc.hpp"

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/http_common.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "cli_engines/cli_binaries.hpp"
#include "cli_engines/cli_lines.hpp"
#include "cli_engines/cli_runner.hpp"
#include "cli_engines/cli_table.hpp"
#include "core/build_info.hpp"
#include "tools/tool_services.hpp"

namespace kelto {

using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kTailLimit = 4096;
constexpr std::size_t kQuoteLimit = 500;
constexpr auto kHandshakeLimit = std::chrono::seconds(20);

const json& codexRpcMember(const json& obj, std::string_view key) {
  static const json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it != obj.end() ? *it : kNull;
}

Error callError(std::string_view method, const CodexRPCError& e) {
  return Error(fmt::format("{}: {}", method, e.message))
      .withDetail(CodexCallFailure{.method = std::string(method), .code = e.code, .message = e.message});
}

// One line as a message; none when it is not an object of the expected shape.
std::optional<CodexRPCMessage> decodeMessage(std::string_view line) {
  if (line.empty()) return std::nullopt;
  Result<json> parsed = parseCLIJSONLine(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  json& obj = *parsed;
  CodexRPCMessage m;
  if (auto it = obj.find("id"); it != obj.end() && !it->is_null()) {
    m.rawID = *it;
    m.id = dumpJSON(*it);
  }
  if (auto it = obj.find("method"); it != obj.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    m.method = std::move(it->get_ref<std::string&>());
  }
  if (auto it = obj.find("params"); it != obj.end()) m.params = std::move(*it);
  if (auto it = obj.find("result"); it != obj.end()) m.result = std::move(*it);
  if (auto it = obj.find("error"); it != obj.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    CodexRPCError e;
    const json& code = codexRpcMember(*it, "code");
    const json& msg = codexRpcMember(*it, "message");
    if (!code.is_null() && !code.is_number_integer()) return std::nullopt;
    if (!msg.is_null() && !msg.is_string()) return std::nullopt;
    if (code.is_number_integer()) e.code = code.get<std::int64_t>();
    if (msg.is_string()) e.message = msg.get<std::string>();
    m.error = std::move(e);
  }
  return m;
}

}  // namespace

void CLIDiagnosticTail::write(std::string_view data) {
  std::lock_guard lk(mu_);
  tail_.append(data);
  if (tail_.size() > kTailLimit) tail_.erase(0, tail_.size() - kTailLimit);
}

std::string CLIDiagnosticTail::text() const {
  std::lock_guard lk(mu_);
  return sanitizeOutput(tail_);
}

std::string cutDiagnostic(std::string_view tail) {
  std::string out(cutBytes(tail, kQuoteLimit));
  if (out.size() < tail.size()) out += "…";
  return out;
}

struct CodexRPC::State {
  CancelableContext conn;
  std::optional<Process> child;
  std::unique_ptr<CLIProcessWatch> watch;
  std::shared_ptr<CLILines> lines;
  std::thread stderrPump;
  CLIDiagnosticTail tail;
  std::optional<Error> readErr;
  bool ended = false;  // no more messages: output ended or a bad line
  bool closed = false;
  explicit State(CancelableContext c) : conn(std::move(c)) {}
};

CodexRPC::CodexRPC(std::unique_ptr<State> s) : s_(std::move(s)) {}

CodexRPC::~CodexRPC() { close(); }

Result<std::unique_ptr<CodexRPC>> CodexRPC::start(const Context& ctx) {
  std::optional<std::string> exe = findCodexBinary();
  if (!exe) return std::unexpected(Error(std::string(kCodexNotInstalled)));
  auto state = std::make_unique<State>(withCancel(ctx));
  ProcessOptions options;
  options.argv = {*exe, "app-server"};
  options.env = cliChildEnvironment({"TERM=dumb", "PATH=" + cliRuntimePath(*exe)});
  options.stdinMode = StdioMode::kPipe;
  options.stdoutMode = StdioMode::kPipe;
  options.stderrMode = StdioMode::kPipe;
  configureCLIProcess(options);
  Result<Process> spawned = Process::spawn(options);
  if (!spawned) {
    state->conn.cancel();
    return std::unexpected(spawned.error());
  }
  State& s = *state;
  s.child.emplace(std::move(*spawned));
  s.watch = std::make_unique<CLIProcessWatch>(s.conn.ctx, *s.child);
  Process* child = &*s.child;
  s.lines = cliJSONLines(
      s.watch->outputContext(),
      [child](const Context& c, char* buf, std::size_t n) { return child->read(c, Stream::kStdout, buf, n); },
      kCodexLineLimit);
  s.stderrPump = std::thread([child, tail = &s.tail, outCtx = s.watch->outputContext()] {
    char buf[4096];
    for (;;) {
      Result<std::size_t> n = child->read(outCtx, Stream::kStderr, buf, sizeof buf);
      if (!n || *n == 0) return;
      tail->write(std::string_view(buf, *n));
    }
  });
  std::unique_ptr<CodexRPC> rpc(new CodexRPC(std::move(state)));

  auto handshake = [&]() -> Status {
    auto [hctx, hcancel] = withTimeout(ctx, kHandshakeLimit);
    json params = {{"clientInfo", {{"name", "kelto_agent"}, {"title", "Kelto Agent"}, {"version", kBuildVersion}}}};
    Result<json> r = rpc->call(hctx, "initialize", params);
    hcancel();
    if (!r) return std::unexpected(r.error());
    return rpc->write(json{{"method", "initialized"}});
  };
  if (Status st = handshake(); !st) {
    rpc->close();
    return std::unexpected(Error::wrapping(
        fmt::format("Codex initialization failed: {} {}", st.error().text(), cutDiagnostic(rpc->diagnostics())),
        st.error()));
  }
  return rpc;
}

std::string CodexRPC::diagnostics() const { return s_->tail.text(); }

Status CodexRPC::write(const json& message) {
  if (s_->closed || !s_->child) return std::unexpected(Error("Codex connection is closed"));
  return s_->child->writeStdin(s_->conn.ctx, dumpJSON(message) + "\n");
}

Result<std::optional<CodexRPCMessage>> CodexRPC::receiveUntil(const Context& ctx, SteadyClock::time_point deadline) {
  auto closedError = [&]() -> Error {
    if (s_->readErr) return *s_->readErr;
    return Error(fmt::format("Codex connection closed before completion: {}", cutDiagnostic(diagnostics())));
  };
  for (;;) {
    if (s_->ended) return std::unexpected(closedError());
    if (ctx.done()) return std::unexpected(ctx.err().value_or(Error("context canceled")));
    std::optional<CLIJSONLine> line = s_->lines->receiveUntil(ctx, deadline);
    if (!line) {
      if (ctx.done()) continue;
      if (s_->lines->closed() && !s_->lines->mayHaveItems()) {
        s_->ended = true;
        continue;
      }
      if (SteadyClock::now() >= deadline) return std::optional<CodexRPCMessage>{};
      continue;
    }
    if (line->err) {
      s_->ended = true;
      s_->readErr = *line->err;
      continue;
    }
    std::optional<CodexRPCMessage> m = decodeMessage(line->text);
    if (!m) {
      s_->ended = true;
      s_->readErr = Error(std::string(kCodexInvalidResponse));
      continue;
    }
    return m;
  }
}

Result<CodexRPCMessage> CodexRPC::receive(const Context& ctx) {
  for (;;) {
    Result<std::optional<CodexRPCMessage>> m = receiveUntil(ctx, SteadyClock::now() + std::chrono::hours(24));
    if (!m) return std::unexpected(m.error());
    if (*m) return std::move(**m);
  }
}

Status CodexRPC::dispatch(const CodexRPCMessage& message) {
  if (onEvent_) return onEvent_(message);
  if (!message.method.empty() && !message.id.empty())
    return write(codexErrorReply(message, -32601, "Client operation unavailable"));
  return {};
}

Result<json> CodexRPC::call(const Context& ctx, std::string_view method, const json& params) {
  const std::int64_t id = ++nextID_;
  if (Status st = write(json{{"id", id}, {"method", method}, {"params", params}}); !st)
    return std::unexpected(st.error());
  const std::string idText = std::to_string(id);
  for (;;) {
    Result<CodexRPCMessage> m = receive(ctx);
    if (!m) return std::unexpected(m.error());
    if (m->method.empty() && m->id == idText) {
      if (m->error) return std::unexpected(callError(method, *m->error));
      return std::move(m->result);
    }
    if (Status st = dispatch(*m); !st) return std::unexpected(st.error());
  }
}

void CodexRPC::close() {
  if (!s_ || s_->closed) return;
  s_->closed = true;
  s_->conn.cancel();
  if (!s_->child) return;
  s_->child->closeStdin();
  (void)s_->child->wait(Context::background());  // killed with its group: the status tells nothing
  s_->watch->boundDrain();
  if (s_->stderrPump.joinable()) s_->stderrPump.join();
  while (s_->lines->receive(Context::background())) {
  }
  s_->ended = true;
}

json codexReply(const CodexRPCMessage& request, json result) {
  return json{{"id", request.rawID}, {"result", std::move(result)}};
}

json codexErrorReply(const CodexRPCMessage& request, int code, std::string_view message) {
  return json{{"id", request.rawID}, {"error", {{"code", code}, {"message", message}}}};
}

// ---- model listing

namespace {

// What a listing was made for: the executable, where its links lead, CODEX_HOME and the account
// generation. Compared part by part, so no text joins them on every cached call.
struct ModelCacheKey {
  std::string exe;
  std::string resolvedExe;
  std::string codexHome;
  std::string generation;
  bool operator==(const ModelCacheKey&) const = default;
};

struct ModelCache {
  std::mutex mu;
  bool filled = false;
  ModelCacheKey key;
  SteadyClock::time_point at;
  CodexModelList list;
};

ModelCache& modelCache() {
  static ModelCache cache;
  return cache;
}

// The clean absolute form of a path whose walk met no link ("." and ".." then mean what they say).
std::optional<std::string> cleanAbsolute(const std::string& path) {
  if (path.front() == '/') {
    const bool clean = path.find("//") == std::string::npos && path.find("/./") == std::string::npos &&
                       path.find("/../") == std::string::npos && !path.ends_with("/.") && !path.ends_with("/..");
    return clean ? path : http::cleanPath(path);
  }
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return std::nullopt;
  return http::cleanPath(std::string(cwd) + "/" + path);
}

// The path with its links resolved by opens that refuse links on the way: one open for a path
// without any link (the usual CODEX_CLI_PATH or managed binary), one more per link in last place
// (an npm "bin" link), where realpath reads every leading component as a link in turn. nullopt
// when a link sits elsewhere or an open fails.
std::optional<std::string> resolvedByOpens(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    open_how how{};
    how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;  // a link in last place opens as itself
    how.resolve = RESOLVE_NO_SYMLINKS;
    const int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
    if (fd < 0) return std::nullopt;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (!S_ISLNK(st.st_mode)) {
      ::close(fd);
      return cleanAbsolute(path);
    }
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(fd, "", target, sizeof target);
    ::close(fd);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return std::nullopt;
    std::string next(target, static_cast<std::size_t>(n));
    if (next.front() != '/') {
      // Relative to the link's folder, which the walk just found free of links.
      std::optional<std::string> at = cleanAbsolute(path);
      if (!at) return std::nullopt;
      next = at->substr(0, at->rfind('/') + 1) + next;
    }
    path = std::move(next);
  }
  return std::nullopt;
}

// The path with its links resolved. With a link inside the path the kernel names the opened file
// after one path walk; realpath stays for when /proc cannot answer (not mounted, no descriptor
// left, the file removed meanwhile).
std::string resolved(const std::string& path) {
  if (path.empty()) return "";
  if (std::optional<std::string> byOpens = resolvedByOpens(path)) return std::move(*byOpens);
  char buf[PATH_MAX];
  if (int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC); fd >= 0) {
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, buf, sizeof buf);
    ::close(fd);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof buf && buf[0] == '/') {
      std::string_view name(buf, static_cast<std::size_t>(n));
      if (!name.ends_with(" (deleted)")) return std::string(name);
    }
  }
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : "";
}

std::string strOf(const json& obj, std::string_view key) {
  const json& v = codexRpcMember(obj, key);
  return v.is_string() ? v.get<std::string>() : "";
}

std::optional<CodexModel> decodeModel(const json& j) {
  if (!j.is_object()) return std::nullopt;
  CodexModel m;
  m.model = strOf(j, "model");
  const json& d = codexRpcMember(j, "isDefault");
  m.isDefault = d.is_boolean() && d.get<bool>();
  m.defaultReasoningEffort = strOf(j, "defaultReasoningEffort");
  const json& efforts = codexRpcMember(j, "supportedReasoningEfforts");
  if (efforts.is_array()) {
    for (const json& e : efforts) {
      m.supportedReasoningEfforts.push_back({strOf(e, "reasoningEffort"), strOf(e, "description")});
    }
  }
  return m;
}

CodexModelList listModels() {
  CodexModelList out;
  auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(5));
  Result<std::unique_ptr<CodexRPC>> rpc = CodexRPC::start(ctx);
  if (!rpc) {
    out.error = rpc.error();
    return out;
  }
  std::string cursor;
  for (int page = 0; page < 10; ++page) {
    json params = {{"limit", 100}, {"includeHidden", false}};
    if (page > 0) params["cursor"] = cursor;
    Result<json> r = (*rpc)->call(ctx, "model/list", params);
    if (!r) {
      out.error = r.error();
      break;
    }
    const json& data = codexRpcMember(*r, "data");
    const json& next = codexRpcMember(*r, "nextCursor");
    if (!r->is_object() || !(data.is_array() || data.is_null()) || !(next.is_string() || next.is_null())) {
      out.error = Error("Invalid Codex model list");
      break;
    }
    if (data.is_array()) {
      for (const json& m : data) {
        if (auto decoded = decodeModel(m)) out.models.push_back(std::move(*decoded));
      }
    }
    const std::string nextCursor = next.is_string() ? next.get<std::string>() : "";
    if (nextCursor.empty() || (page > 0 && nextCursor == cursor)) break;
    cursor = nextCursor;
  }
  (*rpc)->close();
  return out;
}

}  // namespace

CodexModelList codexModels() {
  Result<CLIUseRelease> use = acquireCLIUse("codex-cli");
  if (!use) return {.models = {}, .error = use.error()};
  ModelCache& cache = modelCache();
  std::lock_guard lk(cache.mu);
  ModelCacheKey key{.exe = findCodexBinary().value_or(""), .resolvedExe = {}, .codexHome = {}, .generation = {}};
  key.resolvedExe = resolved(key.exe);
  if (const char* home = std::getenv("CODEX_HOME")) key.codexHome = home;
  key.generation = cliAccountGeneration("codex-cli");
  const auto now = SteadyClock::now();
  if (cache.filled && cache.key == key && now - cache.at < std::chrono::seconds(60)) return cache.list;
  cache.list = listModels();
  cache.key = std::move(key);
  cache.at = now;
  cache.filled = true;
  return cache.list;
}

void resetCodexModelCacheForTesting() {
  std::lock_guard lk(modelCache().mu);
  modelCache().filled = false;
}

std::vector<std::string> codexModelChoicesFromListing() {
  std::vector<std::string> out{"codex-cli"};
  for (const CodexModel& m : codexModels().models) {
    if (!m.model.empty()) out.push_back("codex-cli/" + m.model);
  }
  return out;
}

std::pair<std::vector<CodexLevel>, std::string> codexLevelsFromListing(std::string_view model) {
  for (const CodexModel& m : codexModels().models) {
    if ((model == "codex-cli" && m.isDefault) || model == "codex-cli/" + m.model) {
      std::vector<CodexLevel> levels;
      for (const CodexReasoningEffort& e : m.supportedReasoningEfforts) {
        levels.push_back({e.reasoningEffort, e.description, e.reasoningEffort == m.defaultReasoningEffort});
      }
      return {levels, m.defaultReasoningEffort};
    }
  }
  return {};
}

CatalogLevels codexCatalogLevels(std::string_view model) {
  auto [levels, def] = codexLevelsFromListing(model);
  CatalogLevels out{.levels = {}, .defaultLevel = def};
  for (const CodexLevel& l : levels) out.levels.push_back({.id = l.id, .label = l.label, .isDefault = l.isDefault});
  return out;
}

}  // namespace kelto
