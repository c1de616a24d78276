// HTTP client: line and whole-body reading, the libcurl transport and the process-wide default.
#include "base/http_client.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <stop_token>
#include <sys/socket.h>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "base/curl_transport.hpp"
#include "base/shared_library.hpp"
#include "base/text.hpp"

namespace kelto::http {
namespace {

constexpr size_t kClientReadChunk = 64 * 1024;
// The least room a line read reads into before the buffer grows.
constexpr size_t kMinRead = 4 * 1024;
// Past this many unread bytes the transfer pauses until the reader catches up.
constexpr size_t kPauseAt = size_t{1} << 20;
constexpr size_t kIdlePerOrigin = 8;
constexpr size_t kIdleTotal = 64;
// Idle connections older than this are closed rather than kept for reuse.
constexpr auto kIdleMaxAge = std::chrono::seconds(90);
// Upper bound of one wait; curl shortens it for its own timers and a wakeup ends it at once.
constexpr int kPollMs = 5000;
constexpr long kMaxRedirects = 10;

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar); }

// The scheme of a URL, lower-cased, by Go's rules: "" when the URL does not start with one.
std::string schemeOf(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return "";
      continue;
    }
    if (c != ':') return "";
    std::string scheme(url.substr(0, i));
    scheme = toLowerASCII(scheme);
    return scheme;
  }
  return "";
}

bool isHTTPScheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// "Get", "Post": how the method leads an error text.
std::string opName(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) op[i] = toLowerASCII(op[i]);
  return op;
}

// Scheme, user info, host and port: the key under which idle connections wait.
std::string originOf(std::string_view url) {
  size_t scheme = url.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  std::string origin(url.substr(0, url.find_first_of("/?#", start)));
  origin = toLowerASCII(origin);
  return origin;
}

// libcurl, loaded with the first request rather than at start: with it come a second TLS stack
// and a dozen libraries (and their set-up) that an agent which never calls out does not need.
// The members drop the curl_ prefix, since curl's header makes macros of some of those names.
struct LibCurl {
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_pause) easy_pause = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_mime_addpart) mime_addpart = nullptr;
  decltype(&::curl_mime_data_cb) mime_data_cb = nullptr;
  decltype(&::curl_mime_filename) mime_filename = nullptr;
  decltype(&::curl_mime_free) mime_free = nullptr;
  decltype(&::curl_mime_init) mime_init = nullptr;
  decltype(&::curl_mime_name) mime_name = nullptr;
  decltype(&::curl_mime_type) mime_type = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_share_cleanup) share_cleanup = nullptr;
  decltype(&::curl_share_init) share_init = nullptr;
  decltype(&::curl_share_setopt) share_setopt = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;

  Status bind(const SharedLibrary& lib) {
    TRY(lib.bind(easy_cleanup, "curl_easy_cleanup"));
    TRY(lib.bind(easy_getinfo, "curl_easy_getinfo"));
    TRY(lib.bind(easy_init, "curl_easy_init"));
    TRY(lib.bind(easy_pause, "curl_easy_pause"));
    TRY(lib.bind(easy_reset, "curl_easy_reset"));
    TRY(lib.bind(easy_setopt, "curl_easy_setopt"));
    TRY(lib.bind(easy_strerror, "curl_easy_strerror"));
    TRY(lib.bind(free, "curl_free"));
    TRY(lib.bind(global_init, "curl_global_init"));
    TRY(lib.bind(mime_addpart, "curl_mime_addpart"));
    TRY(lib.bind(mime_data_cb, "curl_mime_data_cb"));
    TRY(lib.bind(mime_filename, "curl_mime_filename"));
    TRY(lib.bind(mime_free, "curl_mime_free"));
    TRY(lib.bind(mime_init, "curl_mime_init"));
    TRY(lib.bind(mime_name, "curl_mime_name"));
    TRY(lib.bind(mime_type, "curl_mime_type"));
    TRY(lib.bind(multi_add_handle, "curl_multi_add_handle"));
    TRY(lib.bind(multi_cleanup, "curl_multi_cleanup"));
    TRY(lib.bind(multi_info_read, "curl_multi_info_read"));
    TRY(lib.bind(multi_init, "curl_multi_init"));
    TRY(lib.bind(multi_perform, "curl_multi_perform"));
    TRY(lib.bind(multi_poll, "curl_multi_poll"));
    TRY(lib.bind(multi_remove_handle, "curl_multi_remove_handle"));
    TRY(lib.bind(multi_strerror, "curl_multi_strerror"));
    TRY(lib.bind(multi_wakeup, "curl_multi_wakeup"));
    TRY(lib.bind(share_cleanup, "curl_share_cleanup"));
    TRY(lib.bind(share_init, "curl_share_init"));
    TRY(lib.bind(share_setopt, "curl_share_setopt"));
    TRY(lib.bind(slist_append, "curl_slist_append"));
    TRY(lib.bind(slist_free_all, "curl_slist_free_all"));
    TRY(lib.bind(url, "curl_url"));
    TRY(lib.bind(url_cleanup, "curl_url_cleanup"));
    TRY(lib.bind(url_get, "curl_url_get"));
    TRY(lib.bind(url_set, "curl_url_set"));
    // A failed init shows up as handles that cannot be created.
    (void)global_init(CURL_GLOBAL_DEFAULT);
    return {};
  }
};

Result<const LibCurl*> loadLibCurl() {
  return TRY_CTX(loadLibraryTable<LibCurl>("libcurl.so.4"), "http client");
}

// Every use is inside an exchange, which a transport makes only once the library loaded.
const LibCurl& curlAPI() {
  auto api = loadLibCurl();
  KELTO_CHECK(api.has_value());
  return **api;
}

struct CurlHandles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

void destroyHandles(CurlHandles h) {
  if (h.multi) curlAPI().multi_cleanup(h.multi);
  if (h.easy) curlAPI().easy_cleanup(h.easy);
}

// Easy handles paired with their own multi handle, kept idle per origin. The multi handle owns
// the connection cache, so a pair is used by one exchange at a time; curl's shared connection
// cache is not safe across threads in this curl version. DNS answers and TLS sessions are
// shared by all pairs.
class HandlePool {
 public:
  HandlePool() : share_(curlAPI().share_init()) {
    if (!share_) return;
    curlAPI().share_setopt(share_, CURLSHOPT_LOCKFUNC, &HandlePool::lock);
    curlAPI().share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &HandlePool::unlock);
    curlAPI().share_setopt(share_, CURLSHOPT_USERDATA, this);
    curlAPI().share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curlAPI().share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  ~HandlePool() {
    for (auto& [origin, list] : idle_) {
      for (const Idle& i : list) destroyHandles(i.handles);
    }
    if (share_) curlAPI().share_cleanup(share_);
  }

  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  Result<CurlHandles> acquire(const std::string& origin) {
    {
      std::lock_guard lk(mu_);
      auto it = idle_.find(origin);
      if (it != idle_.end() && !it->second.empty()) {
        CurlHandles h = it->second.back().handles;  // the most recently used one
        it->second.pop_back();
        --idleCount_;
        return h;
      }
    }
    CurlHandles h{curlAPI().easy_init(), curlAPI().multi_init()};
    if (!h.easy || !h.multi) {
      destroyHandles(h);
      return fail("http client: cannot create a curl handle");
    }
    if (share_) curlAPI().easy_setopt(h.easy, CURLOPT_SHARE, share_);
    return h;
  }

  // Closes every kept pair and its connections.
  void closeIdle() {
    std::vector<CurlHandles> drop;
    {
      std::lock_guard lk(mu_);
      for (auto& [origin, list] : idle_) {
        for (const Idle& i : list) drop.push_back(i.handles);
      }
      idle_.clear();
      idleCount_ = 0;
    }
    for (CurlHandles d : drop) destroyHandles(d);
  }

  // Takes back a pair whose easy handle is out of its multi handle.
  void release(const std::string& origin, CurlHandles h) {
    curlAPI().easy_reset(h.easy);  // drops pointers into the finished exchange; keeps the share
    std::vector<CurlHandles> drop;
    {
      std::lock_guard lk(mu_);
      auto now = std::chrono::steady_clock::now();
      for (auto it = idle_.begin(); it != idle_.end();) {
        auto& list = it->second;
        auto fresh = std::find_if(list.begin(), list.end(),
                                  [&](const Idle& i) { return now - i.since < kIdleMaxAge; });
        for (auto s = list.begin(); s != fresh; ++s) drop.push_back(s->handles);
        idleCount_ -= static_cast<size_t>(fresh - list.begin());
        list.erase(list.begin(), fresh);
        it = list.empty() && it->first != origin ? idle_.erase(it) : std::next(it);
      }
      auto& list = idle_[origin];
      if (list.size() < kIdlePerOrigin && idleCount_ < kIdleTotal) {
        list.push_back({h, now});
        ++idleCount_;
      } else {
        drop.push_back(h);
        if (list.empty()) idle_.erase(origin);
      }
    }
    // Outside the lock: closing connections may take a moment.
    for (CurlHandles d : drop) destroyHandles(d);
  }

 private:
  struct Idle {
    CurlHandles handles;
    std::chrono::steady_clock::time_point since;
  };

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<HandlePool*>(self)->locks_[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<HandlePool*>(self)->locks_[static_cast<size_t>(data)].unlock();
  }

  CURLSH* share_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::mutex mu_;
  std::unordered_map<std::string, std::vector<Idle>> idle_;
  size_t idleCount_ = 0;
};

// Interrupts a wait in curl_multi_poll when the context ends.
struct Waker {
  CURLM* multi;
  void operator()() const noexcept { curlAPI().multi_wakeup(multi); }
};

// One request and its response. The transfer advances only inside start/awaitHead/read, on
// whichever thread calls them.
class Exchange {
 public:
  Exchange(std::shared_ptr<HandlePool> pool, Context ctx, ClientRequest request, TLSVersion minTLS)
      : pool_(std::move(pool)),
        ctx_(std::move(ctx)),
        req_(std::move(request)),
        origin_(originOf(req_.url)),
        minTLS_(minTLS) {
    // Checked connections must not be handed to unchecked requests, nor the other way round.
    if (req_.options.checkAddress) origin_.insert(0, "checked ");
    if (!req_.options.pinnedPublicKey.empty()) origin_.insert(0, "pinned " + req_.options.pinnedPublicKey + " ");
  }
  ~Exchange() { releaseHandles(); }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  Status start() {
    if (ctx_.done()) return fail(contextError());
    TRY(validate());
    handles_ = TRY(pool_->acquire(origin_));
    TRY(configure());
    CURLMcode mc = curlAPI().multi_add_handle(handles_.multi, handles_.easy);
    if (mc != CURLM_OK) return failf("{}: {}", prefix(), curlAPI().multi_strerror(mc));
    added_ = true;
    waker_.emplace(ctx_.stopToken(), Waker{handles_.multi});
    return {};
  }

  Status awaitHead() {
    TRY(pump([this] { return headDone_; }));
    if (headDone_) return {};
    if (failure_) return fail(*failure_);
    return failf("{}: the server sent no response head", prefix());
  }

  int status() const { return status_; }
  Headers takeHeaders() { return std::move(headers_); }

  Result<size_t> read(std::span<char> out) {
    if (closed_ || out.empty()) return size_t{0};
    if (handles_.easy && ctx_.done()) return fail(abortWith(contextError()));
    if (available() == 0 && !finished_) TRY(pump([this] { return available() > 0; }));
    if (size_t n = std::min(out.size(), available()); n > 0) {
      std::memcpy(out.data(), buf_.data() + bufPos_, n);
      bufPos_ += n;
      if (bufPos_ == buf_.size()) {
        buf_.clear();
        bufPos_ = 0;
      } else if (bufPos_ >= kClientReadChunk && bufPos_ * 2 >= buf_.size()) {
        buf_.erase(0, bufPos_);
        bufPos_ = 0;
      }
      return n;
    }
    releaseHandles();
    if (failure_) return fail(*failure_);
    return size_t{0};
  }

  void close() {
    closed_ = true;
    releaseHandles();
    buf_.clear();
    bufPos_ = 0;
  }

 private:
  size_t available() const { return buf_.size() - bufPos_; }

  std::string prefix() const { return fmt::format("{} \"{}\"", opName(req_.method), req_.url); }

  Error contextError() const { return Error::wrap(prefix(), ctx_.err().value_or(errCanceled())); }

  Status validate() const {
    if (!isToken(req_.method)) return failf("invalid method \"{}\"", req_.method);
    // curl also speaks file:, dict:, gopher: and more; none of them is ours to reach.
    if (std::string scheme = schemeOf(req_.url); !isHTTPScheme(scheme)) {
      return fail(Error(fmt::format("{}: unsupported protocol scheme \"{}\"", prefix(), scheme))
                      .withDetail(TransportError{.scheme = true}));
    }
    for (const auto& [name, value] : req_.headers.fields()) {
      if (!isToken(name)) return failf("{}: invalid header field name \"{}\"", prefix(), name);
      if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return failf("{}: invalid value for header field \"{}\"", prefix(), name);
      }
    }
    return {};
  }

  template <class T>
  void setOpt(CURLoption option, T value) {
    if (setupError_ == CURLE_OK) setupError_ = curlAPI().easy_setopt(handles_.easy, option, value);
  }

  Status configure() {
    setOpt(CURLOPT_URL, req_.url.c_str());
    setOpt(CURLOPT_PROTOCOLS_STR, "http,https");
    setOpt(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    setOpt(CURLOPT_NOSIGNAL, 1L);
    setOpt(CURLOPT_ERRORBUFFER, errorText_.data());
    setOpt(CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
    setOpt(CURLOPT_HEADERDATA, this);
    setOpt(CURLOPT_WRITEFUNCTION, &Exchange::onBody);
    setOpt(CURLOPT_WRITEDATA, this);
    setOpt(CURLOPT_PREREQFUNCTION, &Exchange::onConnected);
    setOpt(CURLOPT_PREREQDATA, this);
    setOpt(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    setOpt(CURLOPT_TCP_KEEPALIVE, 1L);

    const std::string& m = req_.method;
    const bool form = !req_.form.empty();
    bool sendsBody = form || !req_.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
    if (form) {
      TRY(buildForm());
      setOpt(CURLOPT_MIMEPOST, mime_);
      if (m != "POST") setOpt(CURLOPT_CUSTOMREQUEST, m.c_str());
    } else if (m == "HEAD") {
      setOpt(CURLOPT_NOBODY, 1L);
    } else if (!sendsBody) {
      setOpt(CURLOPT_HTTPGET, 1L);
      if (m != "GET") setOpt(CURLOPT_CUSTOMREQUEST, m.c_str());
    } else {
      setOpt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.body.size()));
      setOpt(CURLOPT_POSTFIELDS, req_.body.data());
      if (m != "POST") setOpt(CURLOPT_CUSTOMREQUEST, m.c_str());
    }

    const RequestOptions& o = req_.options;
    if (o.timeout.count() > 0) setOpt(CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout.count()));
    if (o.connectTimeout.count() > 0)
      setOpt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connectTimeout.count()));
    if (o.ipv4Only) setOpt(CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
    if (o.noProxy) {
      setOpt(CURLOPT_PROXY, "");
      setOpt(CURLOPT_NOPROXY, "*");
    }
    if (o.checkAddress) {
      setOpt(CURLOPT_OPENSOCKETFUNCTION, &Exchange::onOpenSocket);
      setOpt(CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));
    }
    if (o.insecureTLS) {
      setOpt(CURLOPT_SSL_VERIFYPEER, 0L);
      setOpt(CURLOPT_SSL_VERIFYHOST, 0L);
    }
    switch (minTLS_) {
      case TLSVersion::kDefault: break;
      case TLSVersion::k1_0: setOpt(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_0)); break;
      case TLSVersion::k1_1: setOpt(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_1)); break;
      case TLSVersion::k1_2: setOpt(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)); break;
      case TLSVersion::k1_3: setOpt(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3)); break;
    }
    if (!o.caFile.empty()) setOpt(CURLOPT_CAINFO, o.caFile.c_str());
    if (!o.pinnedPublicKey.empty()) setOpt(CURLOPT_PINNEDPUBLICKEY, o.pinnedPublicKey.c_str());
    if (o.followRedirects) {
      setOpt(CURLOPT_FOLLOWLOCATION, 1L);
      setOpt(CURLOPT_MAXREDIRS, kMaxRedirects);
    }

    // An empty value after the colon removes a header curl would add by itself.
    const Headers& h = req_.headers;
    bool ok = true;
    auto append = [&](const std::string& line) {
      curl_slist* next = curlAPI().slist_append(headerList_, line.c_str());
      if (!next)
        ok = false;
      else
        headerList_ = next;
    };
    for (const auto& [name, value] : h.fields()) {
      append(value.empty() ? name + ";" : name + ": " + value);
    }
    if (!h.has("Accept")) append("Accept:");
    if (!h.has("Expect")) append("Expect:");
    // A form's Content-Type, with its boundary, is curl's.
    if (sendsBody && !form && !h.has("Content-Type")) append("Content-Type:");
    if (!ok) return failf("{}: out of memory", prefix());
    setOpt(CURLOPT_HTTPHEADER, headerList_);
    if (h.has("Accept-Encoding")) {
      // The caller's header is sent as given; this only turns decoding on.
      decoding_ = true;
      setOpt(CURLOPT_ACCEPT_ENCODING, "");
    }
    if (setupError_ != CURLE_OK) return failf("{}: {}", prefix(), curlAPI().easy_strerror(setupError_));
    return {};
  }

  // The parts read in place from req_, which outlives the transfer: no copy of a large file.
  Status buildForm() {
    mime_ = curlAPI().mime_init(handles_.easy);
    if (!mime_) return failf("{}: out of memory", prefix());
    formReaders_.resize(req_.form.size());
    for (size_t i = 0; i < req_.form.size(); ++i) {
      const FormPart& p = req_.form[i];
      formReaders_[i] = {std::string_view(p.data), 0};
      curl_mimepart* part = curlAPI().mime_addpart(mime_);
      if (!part) return failf("{}: multipart {}: out of memory", prefix(), p.name);
      CURLcode code = curlAPI().mime_name(part, p.name.c_str());
      if (code == CURLE_OK && !p.fileName.empty()) code = curlAPI().mime_filename(part, p.fileName.c_str());
      if (code == CURLE_OK && !p.contentType.empty()) code = curlAPI().mime_type(part, p.contentType.c_str());
      if (code == CURLE_OK) {
        code = curlAPI().mime_data_cb(part, static_cast<curl_off_t>(p.data.size()), &Exchange::readPart,
                                      &Exchange::seekPart, nullptr, &formReaders_[i]);
      }
      if (code != CURLE_OK) return failf("{}: multipart {}: {}", prefix(), p.name, curlAPI().easy_strerror(code));
    }
    return {};
  }

  struct PartReader {
    std::string_view data;
    size_t pos = 0;
  };

  static size_t readPart(char* buffer, size_t size, size_t count, void* arg) {
    auto* r = static_cast<PartReader*>(arg);
    const size_t n = std::min(size * count, r->data.size() - r->pos);
    std::memcpy(buffer, r->data.data() + r->pos, n);
    r->pos += n;
    return n;
  }

  static int seekPart(void* arg, curl_off_t offset, int origin) {
    auto* r = static_cast<PartReader*>(arg);
    if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > r->data.size()) return CURL_SEEKFUNC_FAIL;
    r->pos = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }

  // Advances the transfer until ready() holds, it ends, or the context ends.
  template <class Ready>
  Status pump(Ready ready) {
    for (;;) {
      if (ctx_.done()) return fail(abortWith(contextError()));
      if (paused_ && available() == 0) {
        paused_ = false;
        // May deliver the held data right away; errors surface through the transfer's result.
        (void)curlAPI().easy_pause(handles_.easy, CURLPAUSE_CONT);
      }
      int running = 0;
      CURLMcode mc = curlAPI().multi_perform(handles_.multi, &running);
      if (mc != CURLM_OK)
        return fail(abortWith(Error(fmt::format("{}: {}", prefix(), curlAPI().multi_strerror(mc)))));
      collectDone();
      if (ready() || finished_) return {};
      mc = curlAPI().multi_poll(handles_.multi, nullptr, 0, kPollMs, nullptr);
      if (mc != CURLM_OK)
        return fail(abortWith(Error(fmt::format("{}: {}", prefix(), curlAPI().multi_strerror(mc)))));
    }
  }

  void collectDone() {
    int left = 0;
    while (CURLMsg* msg = curlAPI().multi_info_read(handles_.multi, &left)) {
      if (msg->msg != CURLMSG_DONE || msg->easy_handle != handles_.easy) continue;
      finished_ = true;
      if (msg->data.result != CURLE_OK) failure_ = transferError(msg->data.result);
    }
    // The whole body is buffered now: hand the connection back at once.
    if (finished_) releaseHandles();
  }

  Error abortWith(Error err) {
    failure_ = err;
    finished_ = true;
    releaseHandles();
    buf_.clear();
    bufPos_ = 0;
    return err;
  }

  void releaseHandles() {
    waker_.reset();  // waits for a wakeup running on another thread
    if (handles_.easy) {
      if (added_) curlAPI().multi_remove_handle(handles_.multi, handles_.easy);
      added_ = false;
      pool_->release(origin_, handles_);
      handles_ = {};
    }
    curlAPI().slist_free_all(headerList_);
    headerList_ = nullptr;
    if (mime_) curlAPI().mime_free(mime_);  // after the reset, which drops curl's pointer to it
    mime_ = nullptr;
  }

  Error transferError(CURLcode code) const {
    TransportError detail;
    detail.curlCode = static_cast<int>(code);
    detail.timeout = code == CURLE_OPERATION_TIMEDOUT;
    detail.connect = !connected_ && code != CURLE_URL_MALFORMAT && code != CURLE_UNSUPPORTED_PROTOCOL &&
                     code != CURLE_OUT_OF_MEMORY && code != CURLE_BAD_FUNCTION_ARGUMENT;
    std::string curlText =
        errorText_[0] != '\0' ? std::string(errorText_.data()) : curlAPI().easy_strerror(code);
    std::string what;
    if (code == CURLE_COULDNT_CONNECT && refused_) {
      return refused_->withDetail(detail);
    }
    if (code == CURLE_ABORTED_BY_CALLBACK && hopRefused_) return hopRefused_->withDetail(detail);
    if (code == CURLE_COULDNT_CONNECT) {
      long osErr = 0;
      curlAPI().easy_getinfo(handles_.easy, CURLINFO_OS_ERRNO, &osErr);
      if (osErr != 0) {
        std::string reason = std::error_code(static_cast<int>(osErr), std::generic_category()).message();
        if (!reason.empty()) reason[0] = toLowerASCII(reason[0]);
        what = fmt::format("dial tcp {}: connect: {}", peerAddress(), reason);
      }
    } else if (code == CURLE_COULDNT_RESOLVE_HOST) {
      what = fmt::format("dial tcp: lookup {}: no such host", urlPart(CURLUPART_HOST));
    } else if (code == CURLE_OPERATION_TIMEDOUT) {
      what = fmt::format("timeout {} ({})", headDone_ ? "reading the body" : "awaiting the response head",
                         curlText);
    } else if (code == CURLE_UNSUPPORTED_PROTOCOL) {
      // A redirect to a scheme we refuse: name the hop, as the first request's check does.
      detail.scheme = true;
      char* hop = nullptr;
      curlAPI().easy_getinfo(handles_.easy, CURLINFO_EFFECTIVE_URL, &hop);
      std::string scheme = hop ? schemeOf(hop) : "";
      if (hop && !isHTTPScheme(scheme)) {
        return Error(fmt::format("{} \"{}\": unsupported protocol scheme \"{}\"", opName(req_.method), hop,
                                 scheme))
            .withDetail(detail);
      }
    }
    if (what.empty()) what = curlText;
    return Error(fmt::format("{}: {}", prefix(), what)).withDetail(detail);
  }

  // The address a connect failed on: the resolved one when curl got that far.
  std::string peerAddress() const {
    char* ip = nullptr;
    long port = 0;
    curlAPI().easy_getinfo(handles_.easy, CURLINFO_PRIMARY_IP, &ip);
    curlAPI().easy_getinfo(handles_.easy, CURLINFO_PRIMARY_PORT, &port);
    if (ip && *ip && port > 0) {
      std::string_view addr(ip);
      return addr.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", addr, port)
                                                      : fmt::format("{}:{}", addr, port);
    }
    return fmt::format("{}:{}", urlPart(CURLUPART_HOST), urlPart(CURLUPART_PORT));
  }

  std::string urlPart(CURLUPart part) const {
    std::string out;
    CURLU* u = curlAPI().url();
    if (!u) return out;
    char* value = nullptr;
    if (curlAPI().url_set(u, CURLUPART_URL, req_.url.c_str(), 0) == CURLUE_OK &&
        curlAPI().url_get(u, part, &value, CURLU_DEFAULT_PORT) == CURLUE_OK && value) {
      out = value;
      curlAPI().free(value);
    }
    curlAPI().url_cleanup(u);
    return out;
  }

  void headerLine(std::string_view line) {
    if (headDone_) return;  // trailers after the body
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new response: an interim one or a redirect came before.
      fields_.clear();
      status_ = 0;
      size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        std::string_view code = line.substr(sp + 1, 3);
        std::from_chars(code.data(), code.data() + code.size(), status_);
      }
      return;
    }
    if (line.empty()) {
      if (status_ >= 100 && status_ < 200 && status_ != 101) return;
      if (req_.options.followRedirects && status_ >= 300 && status_ < 400 && hasRedirectTarget()) return;
      finishHead();
      return;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !fields_.empty()) {
      // A folded continuation of the previous field.
      size_t start = line.find_first_not_of(" \t");
      if (start != std::string_view::npos) fields_.back().second.append(" ").append(line.substr(start));
      return;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view value = line.substr(colon + 1);
    size_t b = value.find_first_not_of(" \t");
    size_t e = value.find_last_not_of(" \t");
    value = b == std::string_view::npos ? std::string_view() : value.substr(b, e - b + 1);
    fields_.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }

  bool hasRedirectTarget() const {
    return std::any_of(fields_.begin(), fields_.end(), [](const auto& f) {
      return equalFoldASCII(f.first, "Location") && !f.second.empty();
    });
  }

  void finishHead() {
    headDone_ = true;
    for (auto& [name, value] : fields_) headers_.add(name, value);
    fields_.clear();
    std::string encoding = headers_.get("Content-Encoding");
    if (decoding_ && !encoding.empty() && !equalFoldASCII(encoding, "identity")) {
      // The body arrives decoded: these describe the encoded form.
      headers_.remove("Content-Encoding");
      headers_.remove("Content-Length");
    }
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* self) {
    static_cast<Exchange*>(self)->headerLine(std::string_view(data, size * count));
    return size * count;
  }

  static size_t onBody(char* data, size_t size, size_t count, void* self) {
    auto* x = static_cast<Exchange*>(self);
    if (x->available() >= kPauseAt) {
      // curl keeps this chunk and hands it over again after the unpause.
      x->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    x->buf_.append(data, size * count);
    return size * count;
  }

  // Opens the socket only for an address the request's check accepts.
  static curl_socket_t onOpenSocket(void* self, curlsocktype, curl_sockaddr* addr) {
    auto* x = static_cast<Exchange*>(self);
    std::array<char, INET6_ADDRSTRLEN> text{};
    const void* raw = nullptr;
    if (addr->family == AF_INET) {
      raw = &reinterpret_cast<const sockaddr_in*>(&addr->addr)->sin_addr;
    } else if (addr->family == AF_INET6) {
      raw = &reinterpret_cast<const sockaddr_in6*>(&addr->addr)->sin6_addr;
    }
    if (!raw || !inet_ntop(addr->family, raw, text.data(), text.size())) {
      x->refused_ = Error("http client: refusing a connection of an unknown address family");
      return CURL_SOCKET_BAD;
    }
    if (Status ok = x->req_.options.checkAddress(text.data()); !ok) {
      x->refused_ = ok.error();
      return CURL_SOCKET_BAD;
    }
    return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  }

  // Runs before each request of the exchange is sent, the first and every redirect hop.
  static int onConnected(void* self, char*, char*, int, int) {
    auto* x = static_cast<Exchange*>(self);
    x->connected_ = true;
    if (++x->sends_ > 1 && x->req_.options.checkRedirect) {
      char* hop = nullptr;
      curlAPI().easy_getinfo(x->handles_.easy, CURLINFO_EFFECTIVE_URL, &hop);
      if (Status ok = x->req_.options.checkRedirect(hop != nullptr ? hop : ""); !ok) {
        x->hopRefused_ = ok.error();
        return CURL_PREREQFUNC_ABORT;
      }
    }
    return CURL_PREREQFUNC_OK;
  }

  std::shared_ptr<HandlePool> pool_;
  Context ctx_;
  ClientRequest req_;  // the body and method stay referenced by curl until the handle is released
  std::string origin_;
  TLSVersion minTLS_;
  CurlHandles handles_;
  bool added_ = false;
  curl_slist* headerList_ = nullptr;
  curl_mime* mime_ = nullptr;
  std::vector<PartReader> formReaders_;
  CURLcode setupError_ = CURLE_OK;
  std::array<char, CURL_ERROR_SIZE> errorText_{};
  std::optional<std::stop_callback<Waker>> waker_;

  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> fields_;
  Headers headers_;
  bool headDone_ = false;
  bool connected_ = false;
  bool decoding_ = false;

  std::string buf_;
  size_t bufPos_ = 0;
  bool paused_ = false;
  bool finished_ = false;
  bool closed_ = false;
  std::optional<Error> failure_;
  std::optional<Error> refused_;  // the latest address the check refused
  std::optional<Error> hopRefused_;  // the redirect hop checkRedirect refused
  int sends_ = 0;                    // requests of the exchange sent so far
};

class CurlBody final : public ResponseBody {
 public:
  explicit CurlBody(std::unique_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {}
  Result<size_t> read(std::span<char> buf) override { return exchange_->read(buf); }
  void close() override { exchange_->close(); }

 private:
  std::unique_ptr<Exchange> exchange_;
};

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(CurlTransportOptions options) : options_(options) {}

  Result<ClientResponse> roundTrip(const Context& ctx, ClientRequest request) override {
    if (options_.insecureTLS) request.options.insecureTLS = true;
    auto exchange = std::make_unique<Exchange>(TRY(pool()), ctx, std::move(request), options_.minTLS);
    TRY(exchange->start());
    TRY(exchange->awaitHead());
    ClientResponse resp;
    resp.status = exchange->status();
    resp.headers = exchange->takeHeaders();
    resp.body = std::make_unique<CurlBody>(std::move(exchange));
    return resp;
  }

  void closeIdleConnections() {
    std::shared_ptr<HandlePool> pool;
    {
      std::lock_guard lk(poolMu_);
      pool = pool_;
    }
    if (pool) pool->closeIdle();
  }

  const CurlTransportOptions& options() const { return options_; }

 private:
  // curl's global set-up, and OpenSSL's with it, waits for the first request: an agent that
  // never calls out keeps neither resident.
  Result<std::shared_ptr<HandlePool>> pool() {
    TRY(loadLibCurl());
    std::call_once(poolOnce_, [this] {
      std::lock_guard lk(poolMu_);
      pool_ = std::make_shared<HandlePool>();
    });
    return pool_;
  }

  const CurlTransportOptions options_;
  std::once_flag poolOnce_;
  std::mutex poolMu_;                 // against closeIdleConnections while the pool is made
  std::shared_ptr<HandlePool> pool_;  // shared with exchanges, which may outlive the transport
};

std::atomic<std::shared_ptr<Transport>>& defaultSlot() {
  // Never destroyed: threads still running at exit may use it.
  static auto* slot = new std::atomic<std::shared_ptr<Transport>>(newCurlTransport());
  return *slot;
}

}  // namespace

Status ResponseBody::fill() {
  const size_t old = pending_.size();
  // Reads go into the room the buffer already has, unzeroed, and it grows only when that runs
  // short: a stream that arrives in small pieces would otherwise clear, or allocate anew, 64 KiB
  // for every read.
  if (pending_.capacity() - old < kMinRead) pending_.reserve(old + kClientReadChunk);
  const size_t room = pending_.capacity() - old;
  Result<size_t> n = size_t{0};
  pending_.resize_and_overwrite(old + room, [&](char* data, size_t) {
    n = read(std::span<char>(data + old, room));
    return old + (n ? *n : 0);
  });
  if (!n) return fail(n.error());
  if (*n == 0) eof_ = true;
  return {};
}

Result<std::optional<std::string>> ResponseBody::readLine(size_t maxBytes) {
  size_t scanFrom = pendingPos_;
  for (;;) {
    size_t nl = pending_.find('\n', scanFrom);
    if (nl != std::string::npos) {
      size_t end = nl > pendingPos_ && pending_[nl - 1] == '\r' ? nl - 1 : nl;
      if (end - pendingPos_ > maxBytes) return failf("line exceeds {} bytes", maxBytes);
      std::string line = pending_.substr(pendingPos_, end - pendingPos_);
      pendingPos_ = nl + 1;
      if (pendingPos_ == pending_.size()) {
        pending_.clear();
        pendingPos_ = 0;
      } else if (pendingPos_ >= kClientReadChunk) {
        pending_.erase(0, pendingPos_);
        pendingPos_ = 0;
      }
      return std::optional<std::string>(std::move(line));
    }
    size_t have = pending_.size() - pendingPos_;
    // One byte of slack: a "\r" there may still turn out to end the line.
    if (have > maxBytes + 1 || (eof_ && have > maxBytes)) return failf("line exceeds {} bytes", maxBytes);
    if (eof_) {
      if (have == 0) return std::optional<std::string>();
      std::string line = pending_.substr(pendingPos_);
      pending_.clear();
      pendingPos_ = 0;
      return std::optional<std::string>(std::move(line));
    }
    scanFrom = pending_.size();
    TRY(fill());
  }
}

Result<std::string> ResponseBody::readAll(size_t limit) {
  std::string out = pending_.substr(pendingPos_);
  pending_.clear();
  pendingPos_ = 0;
  auto tooLarge = [&] {
    close();  // the rest is of no use
    return failf("response body exceeds {} bytes", limit);
  };
  if (out.size() > limit) return tooLarge();
  while (!eof_) {
    // Reading at most limit+1 bytes is enough to tell an oversized body.
    size_t room = limit - out.size();
    size_t chunk = room >= kClientReadChunk ? kClientReadChunk : room + 1;
    size_t old = out.size();
    out.resize(old + chunk);
    auto n = read(std::span<char>(out.data() + old, chunk));
    out.resize(old + (n ? *n : 0));
    if (!n) return fail(n.error());
    if (*n == 0) eof_ = true;
    if (out.size() > limit) return tooLarge();
  }
  return out;
}

std::string ResponseBody::readUpTo(size_t limit) {
  std::string out = pending_.substr(pendingPos_, limit);
  pending_.clear();
  pendingPos_ = 0;
  while (out.size() < limit && !eof_) {
    size_t old = out.size();
    size_t chunk = std::min(kClientReadChunk, limit - old);
    out.resize(old + chunk);
    auto n = read(std::span<char>(out.data() + old, chunk));
    out.resize(old + (n ? *n : 0));
    if (!n || *n == 0) break;
  }
  return out;
}

std::shared_ptr<Transport> newCurlTransport() { return std::make_shared<CurlTransport>(CurlTransportOptions{}); }

std::shared_ptr<Transport> newCurlTransport(CurlTransportOptions options) {
  return std::make_shared<CurlTransport>(options);
}

std::optional<CurlTransportOptions> curlTransportOptions(const Transport& transport) {
  if (const auto* curl = dynamic_cast<const CurlTransport*>(&transport)) return curl->options();
  return std::nullopt;
}

void closeIdleCurlConnections(Transport& transport) {
  if (auto* curl = dynamic_cast<CurlTransport*>(&transport)) curl->closeIdleConnections();
}

std::shared_ptr<Transport> defaultTransport() { return defaultSlot().load(); }

void setDefaultTransport(std::shared_ptr<Transport> transport) {
  defaultSlot().store(transport ? std::move(transport) : newCurlTransport());
}

Error withoutRequestURL(const Error& err, std::string_view url) {
  if (url.empty() || err.text().find(url) == std::string::npos) return err;
  std::string text = err.text();
  // `<Op> "<url>": ` as transport errors begin; the operation word goes with its address.
  const std::string quoted = fmt::format("\"{}\": ", url);
  for (size_t at = text.find(quoted); at != std::string::npos; at = text.find(quoted, at)) {
    size_t start = at;
    if (start > 0 && text[start - 1] == ' ') {
      --start;
      while (start > 0 && std::isalpha(static_cast<unsigned char>(text[start - 1]))) --start;
    }
    text.erase(start, at + quoted.size() - start);
    at = start;
  }
  text = replaceAll(text, url, "…");
  return Error::wrapping(std::move(text), err);
}

Result<WholeResponse> fetch(const Context& ctx, ClientRequest request, size_t limit,
                            std::shared_ptr<Transport> transport) {
  if (!transport) transport = defaultTransport();
  ClientResponse resp = TRY(transport->roundTrip(ctx, std::move(request)));
  WholeResponse out{resp.status, std::move(resp.headers), {}};
  if (resp.body) out.body = TRY(resp.body->readAll(limit));
  return out;
}

}  // namespace kelto::http
