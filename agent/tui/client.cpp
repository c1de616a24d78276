// The terminal UI's agent client on libcurl: one share handle holds the cookies (and DNS answers and
// TLS sessions) of every easy handle; the response-header limit and cancellation run in the
// transfer-progress callback; the sign-in cookie is remembered in tui-session.json.
#include "tui/client.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/shared_library.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "ops/local_agent.hpp"
#include "ops/web_tls.hpp"
#include "tui/layout.hpp"
#include "turns/turn_event.hpp"

namespace kelto {
namespace {

using json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kCookieName = "zkui";
constexpr std::string_view kCookieHost = "127.0.0.1";
constexpr size_t kSessionFileLimit = 4096;

// libcurl, loaded at the first request as the rest of the program loads it. The members drop the
// curl_ prefix, since curl's header makes macros of some of those names.
struct TUICurlAPI {
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_share_cleanup) share_cleanup = nullptr;
  decltype(&::curl_share_init) share_init = nullptr;
  decltype(&::curl_share_setopt) share_setopt = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;

  Status bind(const SharedLibrary& lib) {
    TRY(lib.bind(easy_cleanup, "curl_easy_cleanup"));
    TRY(lib.bind(easy_getinfo, "curl_easy_getinfo"));
    TRY(lib.bind(easy_init, "curl_easy_init"));
    TRY(lib.bind(easy_perform, "curl_easy_perform"));
    TRY(lib.bind(easy_reset, "curl_easy_reset"));
    TRY(lib.bind(easy_setopt, "curl_easy_setopt"));
    TRY(lib.bind(easy_strerror, "curl_easy_strerror"));
    TRY(lib.bind(global_init, "curl_global_init"));
    TRY(lib.bind(share_cleanup, "curl_share_cleanup"));
    TRY(lib.bind(share_init, "curl_share_init"));
    TRY(lib.bind(share_setopt, "curl_share_setopt"));
    TRY(lib.bind(slist_append, "curl_slist_append"));
    TRY(lib.bind(slist_free_all, "curl_slist_free_all"));
    // A failed init shows up as handles that cannot be created.
    (void)global_init(CURL_GLOBAL_DEFAULT);
    return {};
  }
};

// RFC 6265 cookie-octets: anything else is refused before it reaches the cookie store's lines.
bool cookieValueOK(std::string_view v) {
  for (unsigned char c : v) {
    if (c < 0x21 || c > 0x7E || c == '"' || c == ',' || c == ';' || c == '\\') return false;
  }
  return true;
}

bool tokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7F &&
         std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

// What one transfer brought back; `headers` false when no final response head arrived.
struct Exchange {
  Context ctx;
  SteadyClock::time_point started = SteadyClock::now();
  SteadyClock::duration headerLimit{};
  bool headers = false;
  bool headerTimedOut = false;
  long status = 0;
  std::vector<std::string> setCookies;  // of the final response
  std::string body;
  size_t limit = 0;
  bool tooLarge = false;
  tuiStreamLines* lines = nullptr;
  CURLcode code = CURLE_OK;
  std::array<char, CURL_ERROR_SIZE> errorText{};
  const TUICurlAPI* api = nullptr;
  CURL* easy = nullptr;

  static size_t onHeader(char* data, size_t size, size_t n, void* self) {
    auto* ex = static_cast<Exchange*>(self);
    const std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      ex->setCookies.clear();
    } else if (line == "\r\n" || line == "\n") {
      long code = 0;
      ex->api->easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) ex->headers = true, ex->status = code;
    } else if (const size_t colon = line.find(':');
               colon != std::string_view::npos && equalFoldASCII(line.substr(0, colon), "set-cookie")) {
      ex->setCookies.emplace_back(trimSpace(line.substr(colon + 1)));
    }
    return size * n;
  }

  static size_t onBody(char* data, size_t size, size_t n, void* self) {
    auto* ex = static_cast<Exchange*>(self);
    const std::string_view bytes(data, size * n);
    if (ex->lines != nullptr) {
      // Only a 200 stream is read; anything else ends here and is reported by its status.
      if (ex->status != 200 || !ex->lines->feed(bytes)) return 0;
      return bytes.size();
    }
    if (ex->body.size() + bytes.size() > ex->limit) {
      ex->tooLarge = true;
      return 0;
    }
    ex->body.append(bytes);
    return bytes.size();
  }

  // Cancellation and the response-header limit, which curl has no option for.
  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* ex = static_cast<Exchange*>(self);
    if (ex->ctx.done()) return 1;
    if (!ex->headers && SteadyClock::now() - ex->started > ex->headerLimit) {
      ex->headerTimedOut = true;
      return 1;
    }
    return 0;
  }
};

struct Timing {
  std::chrono::milliseconds overall{0};  // 0: none
  std::chrono::milliseconds header{0};
  bool freshConnection = false;  // a handle of its own, closed afterwards
};

struct Outgoing {
  std::string method = "GET";
  std::string url;
  std::string body;
  bool jsonHeaders = true;  // Content-Type and Origin
};

}  // namespace

Error tuiAPIFailure(int status, std::string code, std::string message) {
  return Error(message).withDetail(tuiAPIError{status, std::move(code), message});
}

Error tuiConnectionFailure() {
  return Error(std::string(kTUIConnectionText)).withDetail(tuiConnectionError{});
}

struct tuiClient::Impl {
  const TUICurlAPI* api = nullptr;
  std::optional<Error> setupError;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex poolMu;
  std::vector<CURL*> idle;
  mutable std::mutex jarMu;
  CURL* jar = nullptr;  // reads and writes the shared cookies
  Config tls;           // the fields the certificate rule reads
  tuiClientLimits limits;
  bool https = false;
  std::string base;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Impl*>(self)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Impl*>(self)->locks[static_cast<size_t>(data)].unlock();
  }

  Status setUp() {
    auto loaded = loadLibraryTable<TUICurlAPI>("libcurl.so.4");
    if (!loaded) return fail(loaded.error());
    api = *loaded;
    share = api->share_init();
    jar = api->easy_init();
    if (share == nullptr || jar == nullptr) return fail("http client: cannot create a curl handle");
    api->share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    api->share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    api->share_setopt(share, CURLSHOPT_USERDATA, this);
    api->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    api->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    api->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    attach(jar);
    return {};
  }

  // The shared store and an in-memory cookie engine (no file).
  void attach(CURL* easy) const {
    api->easy_setopt(easy, CURLOPT_SHARE, share);
    api->easy_setopt(easy, CURLOPT_COOKIEFILE, "");
  }

  ~Impl() {
    if (api == nullptr) return;
    for (CURL* e : idle) api->easy_cleanup(e);
    if (jar != nullptr) api->easy_cleanup(jar);
    if (share != nullptr) api->share_cleanup(share);
  }

  CURL* acquire(bool fresh) {
    if (!fresh) {
      std::lock_guard lk(poolMu);
      if (!idle.empty()) {
        CURL* e = idle.back();
        idle.pop_back();
        return e;
      }
    }
    CURL* e = api->easy_init();
    if (e != nullptr) attach(e);
    return e;
  }

  void release(CURL* e, bool fresh) {
    if (fresh) {
      api->easy_cleanup(e);
      return;
    }
    // A reset forgets the list of cookie files without freeing it; dropping it first keeps the
    // shared cookies (they live in the share) and frees the list.
    api->easy_setopt(e, CURLOPT_COOKIEFILE, static_cast<const char*>(nullptr));
    api->easy_reset(e);  // keeps its connections and the share; options go
    attach(e);
    std::lock_guard lk(poolMu);
    idle.push_back(e);
  }

  void closeIdle() {
    std::vector<CURL*> drop;
    {
      std::lock_guard lk(poolMu);
      drop.swap(idle);
    }
    for (CURL* e : drop) api->easy_cleanup(e);
  }

  // Trust of the agent's TLS port: its certificate in use is the only anchor; one that does not
  // name 127.0.0.1 is pinned by its key instead of a host-name check. Read at every request, as
  // the agent may make its certificate after the terminal started.
  void setTLS(CURL* easy) const {
    const std::optional<std::string> cert = tlsCertificateInUse(tls);
    const std::string path = cert.value_or(tls.dataDir + "/tls/cert.pem");
    api->easy_setopt(easy, CURLOPT_CAINFO, path.c_str());
    api->easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    api->easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    auto names = certificateNamesIP(path, std::string(kCookieHost));
    if (names && *names) {
      api->easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
      return;
    }
    api->easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    // An unreadable certificate pins nothing that can match, so the handshake fails.
    const std::string pin = certificatePublicKeyPin(path).value_or("sha256//none");
    api->easy_setopt(easy, CURLOPT_PINNEDPUBLICKEY, pin.c_str());
  }

  // Runs one transfer. A failure before the final response head is the returned error; what
  // happened after it is in the exchange.
  Result<std::unique_ptr<Exchange>> perform(const Context& ctx, const Outgoing& out, const Timing& timing,
                                            tuiStreamLines* lines) {
    if (setupError) return fail(*setupError);
    auto ex = std::make_unique<Exchange>();
    ex->ctx = ctx;
    ex->headerLimit = timing.header;
    ex->limit = kBodyLimit;
    ex->lines = lines;
    ex->api = api;
    CURL* easy = acquire(timing.freshConnection);
    if (easy == nullptr) return fail("http client: cannot create a curl handle");
    ex->easy = easy;
    curl_slist* headers = nullptr;
    // Without it curl would add "Expect: 100-continue" to larger bodies.
    headers = api->slist_append(headers, "Expect:");
    if (out.jsonHeaders) {
      headers = api->slist_append(headers, "Content-Type: application/json");
      headers = api->slist_append(headers, ("Origin: " + base).c_str());
    }
    api->easy_setopt(easy, CURLOPT_URL, out.url.c_str());
    api->easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    api->easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    api->easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    api->easy_setopt(easy, CURLOPT_PROXY, "");
    api->easy_setopt(easy, CURLOPT_NOPROXY, "*");
    api->easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    if (timing.overall.count() > 0)
      api->easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timing.overall.count()));
    api->easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    api->easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
    api->easy_setopt(easy, CURLOPT_HEADERDATA, ex.get());
    api->easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Exchange::onBody);
    api->easy_setopt(easy, CURLOPT_WRITEDATA, ex.get());
    api->easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Exchange::onProgress);
    api->easy_setopt(easy, CURLOPT_XFERINFODATA, ex.get());
    api->easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    api->easy_setopt(easy, CURLOPT_ERRORBUFFER, ex->errorText.data());
    if (out.method == "GET") {
      api->easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
      api->easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(out.body.size()));
      api->easy_setopt(easy, CURLOPT_POSTFIELDS, out.body.data());
      if (out.method != "POST") api->easy_setopt(easy, CURLOPT_CUSTOMREQUEST, out.method.c_str());
    }
    if (https) setTLS(easy);
    ex->code = api->easy_perform(easy);
    // Pointers into this exchange must not outlive it in a pooled handle.
    release(easy, timing.freshConnection);
    ex->easy = nullptr;
    api->slist_free_all(headers);
    if (!ex->headers) {
      if (lines != nullptr) {
        if (ctx.done()) return fail(*ctx.err());
        if (ex->headerTimedOut) return fail("timeout awaiting response headers");
        return failf("Get {}: {}", quote(out.url),
                     ex->errorText[0] != '\0' ? ex->errorText.data() : api->easy_strerror(ex->code));
      }
      return fail(tuiConnectionFailure());
    }
    return ex;
  }

  std::string cookieValue() const {
    std::lock_guard lk(jarMu);
    curl_slist* list = nullptr;
    if (api->easy_getinfo(jar, CURLINFO_COOKIELIST, &list) != CURLE_OK) return "";
    std::string found;
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    for (curl_slist* it = list; it != nullptr; it = it->next) {
      // domain, tail match, path, secure, expiry, name, value
      const std::vector<std::string> f = split(it->data, "\t");
      if (f.size() < 7) continue;
      const std::string_view domain = trimPrefix(f[0], "#HttpOnly_");
      if (domain != kCookieHost || f[5] != kCookieName || !hasPrefix("/ui/api/", f[2])) continue;
      if (f[3] == "TRUE" && !https) continue;
      const auto expiry = parseInt(f[4]).value_or(0);
      if (expiry != 0 && expiry <= now) continue;
      found = f[6];
    }
    api->slist_free_all(list);
    return found;
  }

  void setCookieLine(const std::string& line) const {
    std::lock_guard lk(jarMu);
    api->easy_setopt(jar, CURLOPT_COOKIELIST, line.c_str());
  }

  // The store's line for the sign-in cookie of this origin.
  std::string netscapeLine(const std::string& value, long long expiry) const {
    return fmt::format("#HttpOnly_{}\tFALSE\t/\t{}\t{}\t{}\t{}", kCookieHost, https ? "TRUE" : "FALSE",
                       expiry, kCookieName, value);
  }
};

// --- snapshot decoding ---

namespace {

// A member by its key: the exact key first, then any key equal without regard to ASCII case.
const json* member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFoldASCII(it.key(), key)) return &*it;
  }
  return nullptr;
}

std::string text(const json& obj, std::string_view key) {
  const json* m = member(obj, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

bool flag(const json& obj, std::string_view key) {
  const json* m = member(obj, key);
  return m != nullptr && m->is_boolean() && m->get<bool>();
}

std::int64_t integer(const json& obj, std::string_view key) {
  const json* m = member(obj, key);
  if (m == nullptr) return 0;
  if (m->is_number_integer()) return m->get<std::int64_t>();
  if (m->is_number_unsigned())
    return static_cast<std::int64_t>(std::min<std::uint64_t>(m->get<std::uint64_t>(), INT64_MAX));
  return 0;
}

// The object entries of a list member, each decoded by fn; other entries are skipped.
template <class T, class F>
std::vector<T> objects(const json& obj, std::string_view key, F fn) {
  std::vector<T> out;
  const json* m = member(obj, key);
  if (m == nullptr || !m->is_array()) return out;
  for (const json& e : *m) {
    if (e.is_object()) out.push_back(fn(e));
  }
  return out;
}

std::vector<json> rawList(const json& obj, std::string_view key) {
  const json* m = member(obj, key);
  if (m == nullptr || !m->is_array()) return {};
  return std::vector<json>(m->begin(), m->end());
}

}  // namespace

bool tuiDecode(const json& j, tuiSessions& out) {
  if (!j.is_object()) return false;
  out.Sessions = objects<tuiSession>(j, "sessions", [](const json& s) {
    return tuiSession{text(s, "key"),    text(s, "title"),   text(s, "last"), text(s, "model"),
                      text(s, "effort"), text(s, "project"), flag(s, "busy"), flag(s, "archived")};
  });
  out.Projects = objects<tuiProject>(j, "projects", [](const json& p) {
    return tuiProject{text(p, "id"), text(p, "name")};
  });
  return true;
}

bool tuiDecode(const json& j, tuiHistory& out) {
  if (!j.is_object()) return false;
  out.Messages = objects<tuiMessage>(j, "messages", [](const json& m) {
    tuiMessage msg{integer(m, "id"), text(m, "role"), text(m, "text"), text(m, "image"), {}};
    if (const json* tools = member(m, "tools"); tools != nullptr && tools->is_array()) {
      for (const json& t : *tools) {
        if (t.is_string()) msg.Tools.push_back(t.get<std::string>());
      }
    }
    return msg;
  });
  out.UserRequests = rawList(j, "user_requests");
  out.SecretRequests = rawList(j, "secret_requests");
  out.ToolRoundRequests = rawList(j, "tool_round_requests");
  return true;
}

bool tuiDecode(const json& j, tuiQueue& out) {
  if (!j.is_object()) return false;
  out.Items = objects<tuiQueueItem>(j, "items", [](const json& i) {
    return tuiQueueItem{text(i, "id"), text(i, "text"), text(i, "state"), flag(i, "held")};
  });
  out.Busy = flag(j, "busy");
  out.Paused = flag(j, "paused");
  out.Reason = text(j, "reason");
  out.TurnID = text(j, "turn_id");
  return true;
}

bool tuiDecode(const json& j, tuiContext& out) {
  if (!j.is_object()) return false;
  out.Model = text(j, "model");
  out.Window = integer(j, "window");
  out.UsedEstimate = integer(j, "used_estimate");
  out.Effective = {};
  if (const json* e = member(j, "effective"); e != nullptr && e->is_object())
    out.Effective = {text(*e, "model"), text(*e, "effort")};
  out.Levels = objects<reasoningLevel>(j, "levels", [](const json& l) {
    return reasoningLevel{text(l, "id"), text(l, "label"), flag(l, "default")};
  });
  return true;
}

// --- cookies and stream lines ---

std::optional<tuiCookie> tuiParseSetCookie(std::string_view field) {
  std::vector<std::string> parts = split(field, ";");
  if (parts.empty()) return std::nullopt;
  const std::string_view first = trimSpace(parts[0]);
  const size_t eq = first.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  tuiCookie c;
  c.name = std::string(trimSpace(first.substr(0, eq)));
  for (unsigned char ch : c.name) {
    if (!tokenChar(ch)) return std::nullopt;
  }
  std::string_view value = trimSpace(first.substr(eq + 1));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  if (!cookieValueOK(value)) return std::nullopt;
  c.value = std::string(value);
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string_view attr = trimSpace(parts[i]);
    const size_t aeq = attr.find('=');
    const std::string name = toLowerASCII(trimSpace(attr.substr(0, aeq)));
    const std::string_view val = aeq == std::string_view::npos ? "" : trimSpace(attr.substr(aeq + 1));
    if (name == "max-age") {
      // As in Go: a leading zero of a non-zero number or junk makes the attribute count as absent.
      auto secs = parseInt(val);
      if (!secs || (*secs != 0 && val.starts_with('0'))) continue;
      c.maxAge = *secs <= 0 ? -1 : static_cast<int>(std::min<std::int64_t>(*secs, INT32_MAX));
    } else if (name == "expires") {
      if (auto t = parseHTTPDate(val)) c.expires = *t;
    }
  }
  return c;
}

bool tuiStreamLines::feed(std::string_view bytes) {
  if (ended_ || overLimit_) return false;
  pending_.append(bytes);
  size_t start = 0;
  for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string_view l(pending_.data() + start, nl - start);
    if (l.ends_with('\r')) l.remove_suffix(1);
    if (l.size() > kLineLimit) return overLimit_ = true, false;
    line(l);
    if (ended_) return false;
  }
  pending_.erase(0, start);
  if (pending_.size() > kLineLimit) return overLimit_ = true, false;
  return true;
}

void tuiStreamLines::finish() {
  if (ended_ || overLimit_ || pending_.empty()) return;
  std::string_view l = pending_;
  if (l.ends_with('\r')) l.remove_suffix(1);
  line(l);
  pending_.clear();
}

void tuiStreamLines::line(std::string_view l) {
  if (l.size() <= 5 || !l.starts_with("data: ")) return;
  auto ev = decodeSSEEvent(l.substr(6));
  if (!ev) return;  // a broken event line is skipped; the stream goes on
  if (handler_(*ev)) ended_ = true;
}

// --- the sign-in file ---

tuiAuthStore::Saved tuiAuthStore::read() const {
  // Never through a link, never blocking on a FIFO, and only a private regular file.
  UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 ||
      st.st_size > static_cast<off_t>(kSessionFileLimit))
    return {};
  std::string data(kSessionFileLimit + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kSessionFileLimit) return {};
  data.resize(got);
  auto parsed = parseJSON(data);
  if (!parsed || !parsed->is_object()) return {};
  Saved s{text(*parsed, "origin"), text(*parsed, "cookie"), std::nullopt};
  if (auto t = parseRFC3339(text(*parsed, "expires"))) s.expires = *t;
  return s;
}

void tuiAuthStore::update(const std::function<Status()>& step) {
  std::lock_guard lk(mu_);
  bool ok = false;
  if (auto lock = FileLock::open(path_ + ".lock", 0600)) {
    if (auto taken = lock->tryLockExclusive(); taken && *taken) ok = step().has_value();
  }
  warning_ = ok ? "" : std::string(kTUIAuthWarning);
}

std::string tuiAuthStore::warning() const {
  std::lock_guard lk(mu_);
  return warning_;
}

// --- the client ---

std::unique_ptr<tuiClient> newTUIClient(const Config& cfg, const tuiClientLimits& limits) {
  std::unique_ptr<tuiClient> c(new tuiClient());
  c->base_ = fmt::format("{}://127.0.0.1:{}", cfg.webuiTLS ? "https" : "http", cfg.port);
  c->impl_ = std::make_unique<tuiClient::Impl>();
  c->impl_->base = c->base_;
  c->impl_->limits = limits;
  c->impl_->https = cfg.webuiTLS;
  c->impl_->tls.webuiTLS = cfg.webuiTLS;
  c->impl_->tls.webuiTLSCert = cfg.webuiTLSCert;
  c->impl_->tls.webuiTLSKey = cfg.webuiTLSKey;
  c->impl_->tls.dataDir = cfg.dataDir;
  if (auto st = c->impl_->setUp(); !st) {
    c->impl_->setupError = st.error();
    return c;
  }
  c->initAuth(cfg.dataDir);
  return c;
}

tuiClient::~tuiClient() = default;

void tuiClient::initAuth(const std::string& dataDir) {
  if (dataDir.empty()) return;
  auth_ = std::make_unique<tuiAuthStore>(dataDir + "/tui-session.json", base_);
  const tuiAuthStore::Saved s = auth_->read();
  const auto now = std::chrono::system_clock::now();
  if (s.origin != base_ || s.cookie.empty() || !s.expires || *s.expires <= now || !cookieValueOK(s.cookie))
    return;
  const auto expiry = std::chrono::duration_cast<std::chrono::seconds>(s.expires->time_since_epoch()).count();
  impl_->setCookieLine(impl_->netscapeLine(s.cookie, expiry));
}

std::string tuiClient::authCookie() const { return impl_->api == nullptr ? "" : impl_->cookieValue(); }

void tuiClient::rememberAuth(const std::vector<tuiCookie>& cookies) {
  if (!auth_) return;
  for (const tuiCookie& c : cookies) {
    if (c.name != kCookieName) continue;
    if (c.maxAge < 0 || c.value.empty()) {
      forgetAuth("", true);
      return;
    }
    const auto now = std::chrono::system_clock::now();
    std::optional<std::chrono::system_clock::time_point> expiry = c.expires;
    if (c.maxAge > 0) expiry = now + std::chrono::seconds(c.maxAge);
    // A cookie for this run only is never written to disk.
    if (!expiry || *expiry <= now) return;
    if (authCookie() != c.value) return;
    auth_->update([&]() -> Status {
      const json saved = {{"origin", base_}, {"cookie", c.value}, {"expires", formatRFC3339Nano(*expiry)}};
      return atomicWriteFile(auth_->path(), dumpJSON(saved), 0600);
    });
  }
}

void tuiClient::forgetAuth(const std::string& cookie, bool all) {
  if (!all && cookie.empty()) return;
  if (impl_->api != nullptr && (all || authCookie() == cookie))
    impl_->setCookieLine(impl_->netscapeLine("", 1));
  if (!auth_) return;
  // Comparing with the cookie that was sent keeps a newer sign-in another terminal stored.
  auth_->update([&]() -> Status {
    const tuiAuthStore::Saved s = auth_->read();
    if (s.origin != base_ || (!all && s.cookie != cookie)) return {};
    return removeFile(auth_->path());
  });
}

std::string tuiClient::authWarning() const { return auth_ ? auth_->warning() : ""; }

void tuiClient::closeIdleConnections() {
  if (impl_->api != nullptr) impl_->closeIdle();
}

namespace {

// The part of call after the transfer: the sign-in memory, the body limits and the reply record.
Status finishCall(tuiClient& client, const Exchange& ex, const std::string& sent,
                  const tuiClient::Fill& fill) {
  if (ex.status == 401) {
    client.forgetAuth(sent, false);
  } else if (ex.status >= 200 && ex.status < 300) {
    std::vector<tuiCookie> cookies;
    for (const std::string& field : ex.setCookies) {
      if (auto c = tuiParseSetCookie(field)) cookies.push_back(std::move(*c));
    }
    client.rememberAuth(cookies);
  }
  if (ex.tooLarge) return fail("Response too large for the terminal. Open the Web UI with F6.");
  if (ex.code != CURLE_OK)
    return fail("The connection ended before the response arrived. Your draft is kept.");
  if (ex.status >= 200 && ex.status < 300) {
    if (!fill || trimSpace(ex.body).empty()) return {};
    auto parsed = parseJSON(ex.body);
    if (!parsed || !fill(*parsed))
      return fail("The agent returned an unexpected response. Check that this port belongs to Kelto.");
    return {};
  }
  std::string message, code;
  if (auto parsed = parseJSON(ex.body); parsed && parsed->is_object()) {
    message = text(*parsed, "error");
    code = text(*parsed, "code");
  }
  if (message.empty()) message = fmt::format("Agent returned HTTP {}", ex.status);
  return fail(tuiAPIFailure(static_cast<int>(ex.status), std::move(code), tuiClean(message)));
}

}  // namespace

Status tuiClient::call(const Context& ctx, std::string_view method, std::string_view path, const json* body,
                       const Fill& fill) {
  return callWith(ctx, method, path, body, fill, false);
}

Status tuiClient::callWith(const Context& ctx, std::string_view method, std::string_view path,
                           const json* body, const Fill& fill, bool compacting) {
  Outgoing out;
  out.method = std::string(method);
  out.url = base_ + "/ui/api/" + std::string(path);
  if (body != nullptr) out.body = dumpJSON(*body);
  const tuiClientLimits& l = impl_->limits;
  Timing timing{l.timeout, l.header, false};
  // Compaction may take minutes, on a connection of its own that is closed afterwards.
  if (compacting) timing = {l.compact, l.compact, true};
  const std::string sent = authCookie();
  const std::unique_ptr<Exchange> ex = TRY(impl_->perform(ctx, out, timing, nullptr));
  return finishCall(*this, *ex, sent, fill);
}

Status tuiClient::compact(const Context& ctx, const std::string& key, json& reply) {
  if (key.empty()) return fail("Choose a conversation before compacting.");
  const CancelableContext limited = withTimeout(ctx, impl_->limits.compact);
  const json body = {{"session_key", key}};
  Status st = callWith(
      limited.ctx, "POST", "compact", &body, [&reply](const json& j) { return tuiDecode(j, reply); }, true);
  limited.cancel();
  return st;
}

Status tuiClient::stream(const Context& ctx, const std::string& key, const Handler& handler) {
  Outgoing out;
  out.url = base_ + "/ui/api/stream?session_key=" + queryEscape(key);
  out.jsonHeaders = false;
  tuiStreamLines lines([&handler](const SSEEvent& ev) {
    handler(ev);
    return ev.type == "done" || ev.type == "error";
  });
  const std::unique_ptr<Exchange> ex =
      TRY(impl_->perform(ctx, out, {std::chrono::milliseconds(0), impl_->limits.header, false}, &lines));
  if (ex->status == 204) return {};
  if (ex->status != 200)
    return failf("Live display unavailable (HTTP {}); saved history still refreshes", ex->status);
  if (lines.ended()) return {};
  if (lines.overLimit()) return fail("stream line too long");
  if (ex->code != CURLE_OK) {
    if (ctx.done()) return fail(*ctx.err());
    return failf("stream: {}",
                 ex->errorText[0] != '\0' ? ex->errorText.data() : impl_->api->easy_strerror(ex->code));
  }
  lines.finish();
  return {};
}

Status tuiClient::snapshot(const Context& ctx, const std::string& key, tuiSnapshot& out) {
  TRY(call(ctx, "GET", "sessions", nullptr, out.Sessions));
  if (key.empty()) return {};
  const std::string k = queryEscape(key);
  TRY(call(ctx, "GET", "history?session=" + k, nullptr, out.History));
  TRY(call(ctx, "GET", "message-queue?session_key=" + k, nullptr, out.Queue));
  TRY(call(ctx, "GET", "context?session=" + k, nullptr, out.Context));
  return {};
}

Status tuiClient::connect(const Context& ctx, const std::string& user, const std::string& password) {
  if (!authCookie().empty()) {
    tuiSessions probe;
    Status st = call(ctx, "GET", "sessions", nullptr, probe);
    const tuiAPIError* api = st ? nullptr : errorAs<tuiAPIError>(st.error());
    if (st || api == nullptr || api->Status != 401) return st;
  }
  if (!user.empty() && !password.empty()) {
    const json body = {{"user", user}, {"password", password}};
    return call(ctx, "POST", "login", &body);
  }
  return fail(tuiAPIFailure(401, "",
                            "Sign in to the local agent. Your sign-in will be remembered on this computer."));
}

Status tuiClient::logout(const Context& ctx) {
  const json body = json::object();
  Status st = call(ctx, "POST", "logout", &body);
  forgetAuth("", true);
  return st;
}

}  // namespace kelto
