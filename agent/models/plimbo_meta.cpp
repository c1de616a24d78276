// The request metadata transport of Plimbo and the maker's hosts.
#include "models/plimbo_meta.hpp"

#include <array>
#include <mutex>
#include <optional>
#include <unistd.h>

#include "base/text.hpp"
#include "base/wrapping_transport.hpp"
#include "core/config.hpp"
#include "core/env.hpp"
#include "core/request_context.hpp"
#include "models/plimbo_session.hpp"
#include "models/provider_identity.hpp"

namespace kelto {
namespace {

constexpr std::string_view kSessionHeader = "X-Plimbo-Session-Id";
constexpr size_t kMaxTokenBytes = 64;

// The mutex guards the hooks, which setModelSessionHooks may replace while request threads read
// them in sessionProject.
struct HookSlot {
  std::mutex mu;
  ModelSessionHooks hooks;
};

HookSlot& hookSlot() {
  static auto* slot = new HookSlot();  // never destroyed: request threads may outlive main
  return *slot;
}

std::string sessionProject(std::string_view key) {
  std::function<std::string(std::string_view)> fn;
  {
    std::lock_guard lk(hookSlot().mu);
    // The callback is copied under the lock and called after its release. A slow hook then blocks
    // nobody, and a hook that itself reaches setModelSessionHooks does not deadlock on this
    // non-recursive mutex.
    fn = hookSlot().hooks.sessionProject;
  }
  return fn && !key.empty() ? fn(key) : std::string();
}

struct URLParts {
  std::string host;  // lower-cased, without port or brackets
  std::string path;
};

// Enough of a URL for tagging: scheme, authority and path. Control characters, a blank in the
// authority or a port that is not a number make it unusable.
std::optional<URLParts> splitURL(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  URLParts out;
  // The fragment goes first, so a "://" inside it is not taken for the end of a scheme.
  std::string_view rest = url.substr(0, url.find('#'));
  if (auto sep = rest.find("://"); sep != std::string_view::npos) {
    rest.remove_prefix(sep + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
    rest.remove_prefix(authority.size());
    if (authority.find(' ') != std::string_view::npos) return std::nullopt;
    // User info must go before the port is split off: in "u:p@h:8080" the first colon belongs to
    // the password, not to the port.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority, port;
    // An IPv6 literal has colons of its own, so the port is looked for only after the bracket:
    // "[::1]:8080" gives host "::1" and port ":8080".
    if (authority.starts_with('[')) {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = authority.substr(1, close - 1);
      port = authority.substr(close + 1);
      if (!port.empty() && !port.starts_with(':')) return std::nullopt;
    } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon);
    }
    // Both branches leave the colon on the port. A lone colon, as in "h:", becomes an empty port
    // and is accepted.
    if (!port.empty()) port.remove_prefix(1);
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    out.host = toLowerASCII(host);
  }
  out.path = std::string(rest.substr(0, rest.find('?')));
  return out;
}

// The context's workflow, unless it could break a header line.
std::string contextWorkflow(const Context& ctx) {
  const std::string* w = ctx.value(plimboWorkflowKey);
  if (w == nullptr) return {};
  for (char c : *w) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return {};
  }
  return *w;
}

bool taggedParts(std::string_view url, const URLParts& parts) {
  if (isPlimboURL(url)) return true;
  // hostOfURL returns "" for a blank setting, which would equal an empty host here and tag a
  // request that names no host.
  if (parts.host.empty()) return false;
  auto cfg = config();
  for (std::string_view base :
       {std::string_view(cfg->cloudURL), kMakerAPIBase, std::string_view(cfg->managerHost)}) {
    if (hostOfURL(base) == parts.host) return true;
  }
  // The configured compatible server counts only while the cloud link is on. Hosts are compared
  // without ports, so another port on the same host is tagged too.
  return cfg->cloudLinked && hostOfURL(cfg->openaiCompatURL) == parts.host;
}

// The chat workflow is found by substring, so "/v1/chat/completions" matches under any prefix,
// while the gateway path must match exactly.
bool chatParts(std::string_view method, const URLParts& parts) {
  return method == "POST" &&
         (plimboWorkflowFromPath(parts.path) == "chat" || parts.path == "/api/ai/gateway");
}

http::Headers metaHeaders(const Context& ctx, const URLParts& parts) {
  auto cfg = config();
  http::Headers h;
  auto put = [&](std::string_view name, const std::string& value) {
    // An empty value leaves its header out instead of sending it blank. This is how the ""
    // defaults below drop the host or project.
    if (!value.empty()) h.set(name, value);
  };
  put("X-Plimbo-Meta-App", "kelto");
  put("X-Plimbo-Meta-Agent", plimboMetaToken(cfg->agentName, "agent"));
  put("X-Plimbo-Meta-Environment", plimboMetaToken(prefixedEnv("ENV"), "production"));
  put("X-Plimbo-Meta-Host", plimboHostName());
  put("X-Plimbo-Meta-Project", plimboMetaToken(sessionProject(sessionKeyFromCtx(ctx)), ""));
  std::string workflow = contextWorkflow(ctx);
  // A workflow from the context is sent as written, without plimboMetaToken's rewriting;
  // contextWorkflow has only refused control characters.
  put("X-Plimbo-Meta-Workflow", workflow.empty() ? plimboWorkflowFromPath(parts.path) : workflow);
  return h;
}

class PlimboMetaTransport final : public http::WrappingTransport {
 public:
  explicit PlimboMetaTransport(std::shared_ptr<http::Transport> next) : next_(std::move(next)) {}

  // The request arrives by value: the caller's own stays as it was.
  Result<http::ClientResponse> roundTrip(const Context& ctx, http::ClientRequest request) override {
    auto parts = splitURL(request.url);
    // A URL that splitURL refuses is handled like a foreign host: it gets no metadata, but is
    // still passed on for the next transport to judge.
    if (!parts || !taggedParts(request.url, *parts)) {
      request.headers.remove(kSessionHeader);  // a session id never leaves for another host
      return next_->roundTrip(ctx, std::move(request));
    }
    Context use = ctx;
    if (chatParts(request.method, *parts)) {
      auto identity = TRY(preparePlimboIdentity(ctx));
      // From here on the context carries the resolved identity, so a further preparePlimboIdentity
      // down the chain reuses this id instead of resolving another.
      use = std::move(identity.ctx);
      request.headers.set(kSessionHeader, identity.id);
    } else {
      // Tagged requests that are not chat, such as embeddings, lose a session id the caller may
      // have set but still get the metadata.
      request.headers.remove(kSessionHeader);
    }
    http::Headers meta = metaHeaders(use, *parts);
    for (const auto& [name, value] : meta.fields()) request.headers.set(name, value);
    return next_->roundTrip(use, std::move(request));
  }

  std::shared_ptr<http::Transport> inner() const override { return next_; }
  std::shared_ptr<http::Transport> rewrap(std::shared_ptr<http::Transport> next) const override {
    return std::make_shared<PlimboMetaTransport>(std::move(next));
  }

 private:
  std::shared_ptr<http::Transport> next_;
};

}  // namespace

void setModelSessionHooks(ModelSessionHooks hooks) {
  std::lock_guard lk(hookSlot().mu);
  hookSlot().hooks = std::move(hooks);
}

std::shared_ptr<http::Transport> plimboMetaTransport(std::shared_ptr<http::Transport> next) {
  return std::make_shared<PlimboMetaTransport>(std::move(next));
}

// Only the outermost transport is examined: one wrapped inside another gives false, as does a null
// pointer.
bool isPlimboMetaTransport(const std::shared_ptr<http::Transport>& t) {
  return dynamic_cast<PlimboMetaTransport*>(t.get()) != nullptr;
}

// Quotes are removed before other bytes turn into dashes, so "Bob's Mac" becomes "bobs-mac" and
// not "bob-s-mac".
std::string plimboMetaToken(std::string_view text, std::string_view def) {
  std::string s(text);
  for (std::string_view quote : {"'", "\u2019", "\u2018"}) {
    // The search resumes at the same offset because the erase moved the following text there,
    // which also catches adjacent quotes. The curly quotes take three bytes each, hence
    // quote.size().
    for (auto at = s.find(quote); at != std::string::npos; at = s.find(quote, at)) s.erase(at, quote.size());
  }
  std::string lower = toLowerASCII(trimSpace(s));
  std::string out;
  bool inRun = false;  // a run of other bytes becomes one "-"
  for (char c : lower) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (keep) {
      out += c;
    } else if (!inRun) {
      out += '-';
    }
    // A dash in the input is kept and ends the run, so "a - b" becomes "a---b", while "a   b"
    // becomes "a-b".
    inRun = !keep;
  }
  auto trimEnds = [](std::string_view v) {
    while (!v.empty() && (v.front() == '-' || v.front() == '.')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '-' || v.back() == '.')) v.remove_suffix(1);
    return v;
  };
  std::string_view t = trimEnds(out);
  // The cut can expose a dash or dot at the new end, so the ends are trimmed again. Every byte is
  // ASCII by now, so no character is split.
  if (t.size() > kMaxTokenBytes) t = trimEnds(t.substr(0, kMaxTokenBytes));
  return t.empty() ? std::string(def) : std::string(t);
}

std::string plimboHostName() {
  std::string name = prefixedEnv("HOST_NAME");
  // A name from the environment keeps its dots; only the system's name is shortened below.
  if (trimSpace(name).empty()) {
    std::array<char, 256> buf{};
    // The last byte of the zeroed buffer is withheld, so the name is terminated even if the system
    // truncates it.
    if (gethostname(buf.data(), buf.size() - 1) != 0) return {};
    name = buf.data();
    // "mac.local" becomes "mac". A name that starts with a dot is left whole, since the cut would
    // empty it.
    if (auto dot = name.find('.'); dot != std::string::npos && dot > 0) name.resize(dot);
  }
  return plimboMetaToken(name, "");
}

std::string plimboWorkflowFromPath(std::string_view path) {
  struct Rule {
    std::array<std::string_view, 3> needles;
    std::string_view workflow;
  };
  // The order matters because the first matching rule wins: "/v1/messages/template" is "chat", not
  // "templates".
  static constexpr std::array<Rule, 5> kRules = {{
      {{"/chat/completions", "/responses", "/messages"}, "chat"},
      {{"/embeddings"}, "embedding"},
      {{"/models"}, "catalog"},
      {{"speech-to-text", "single-use-token", "/elevenlabs"}, "dictation"},
      {{"template"}, "templates"},
  }};
  std::string p = toLowerASCII(path);
  for (const auto& rule : kRules) {
    for (std::string_view needle : rule.needles) {
      // Rules with fewer than three needles are padded with empty views, and an empty needle would
      // be found in every path.
      if (!needle.empty() && p.find(needle) != std::string::npos) return std::string(rule.workflow);
    }
  }
  return {};
}

std::string hostOfURL(std::string_view text) {
  std::string_view t = trimSpace(text);
  if (t.empty()) return {};
  // Without a scheme, splitURL would take "h:8080/v1" for a path and report no host.
  std::string url = t.find("://") == std::string_view::npos ? "https://" + std::string(t) : std::string(t);
  auto parts = splitURL(url);
  return parts ? parts->host : std::string();
}

bool plimboTagged(std::string_view url) {
  auto parts = splitURL(url);
  return parts && taggedParts(url, *parts);
}

bool plimboChatRequest(std::string_view method, std::string_view url) {
  auto parts = splitURL(url);
  return parts && taggedParts(url, *parts) && chatParts(method, *parts);
}

http::Headers plimboMetaHeaders(const Context& ctx, std::string_view url) {
  auto parts = splitURL(url);
  // The URL is not tested for being tagged. An unusable one counts as an empty path, so only a
  // workflow from the context can fill that header.
  return metaHeaders(ctx, parts ? *parts : URLParts{});
}

}  // namespace kelto
