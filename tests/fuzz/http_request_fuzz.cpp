// Fuzz target: the HTTP server's request handling, fed raw bytes over an in-memory connection
// that hands them out in fuzzer-chosen pieces, through a real ServeMux with a few routes. The
// pieces must not change what the server answers (but for how a malformed head is refused);
// every answer is well framed, one per handled request (plus at most one error reply that ends
// the connection); a body read whole has the declared length; no header field carries a line
// break.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/http_server.hpp"
#include "base/text.hpp"
#include "fuzz_support.hpp"

namespace {

namespace http = kelto::http;

// What one connection wrote, complete once the server has let go of it.
struct Exchange {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string out;
  std::vector<std::string> methods;  // of the requests that reached the handler, in order
};

class MemoryConn final : public http::Conn {
 public:
  MemoryConn(std::string_view in, uint8_t pattern, std::shared_ptr<Exchange> ex)
      : in_(in), pattern_(pattern), ex_(std::move(ex)) {}
  ~MemoryConn() override {
    std::lock_guard lk(ex_->mu);
    ex_->done = true;
    ex_->cv.notify_all();
  }

  kelto::Result<size_t> read(std::span<char> buf) override {
    if (closed_ || pos_ == in_.size()) return size_t{0};
    size_t n = in_.size() - pos_;
    if (pattern_ != 0) n = std::min<size_t>(n, 1 + (pattern_ + 13 * reads_++) % pattern_);
    n = std::min(n, buf.size());
    std::copy_n(in_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  kelto::Status writeAll(std::string_view data) override {
    if (closed_) return kelto::fail("closed");
    ex_->out += data;
    return {};
  }
  void close() override { closed_ = true; }
  void setReadTimeout(std::chrono::milliseconds) override {}
  void setWriteTimeout(std::chrono::milliseconds) override {}
  int fd() const override { return -1; }
  std::string remoteAddr() const override { return "127.0.0.1:40000"; }
  std::string localAddr() const override { return "127.0.0.1:18669"; }
  bool isTLS() const override { return false; }

 private:
  std::string in_;
  uint8_t pattern_;
  std::shared_ptr<Exchange> ex_;
  size_t pos_ = 0;
  size_t reads_ = 0;
  bool closed_ = false;
};

// Hands the server one connection per run; never closed (the server lives as long as the process).
class QueueListener final : public http::Listener {
 public:
  void push(std::unique_ptr<http::Conn> c) {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(c));
    cv_.notify_one();
  }
  kelto::Result<std::unique_ptr<http::Conn>> accept() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !queue_.empty(); });
    auto c = std::move(queue_.front());
    queue_.pop_front();
    return c;
  }
  void close() override {}
  std::string addr() const override { return "127.0.0.1:18669"; }
  int port() const override { return 18669; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<http::Conn>> queue_;
};

// The exchange of the connection being served; one runs at a time.
Exchange* gServing = nullptr;

void checkHeaders(const http::Request& r) {
  for (const auto& [name, value] : r.headers.fields()) {
    KELTO_CHECK(!name.empty() && name.find_first_of(":\r\n") == std::string::npos);
    KELTO_CHECK(value.find_first_of("\r\n") == std::string::npos);
  }
}

http::Handler routes() {
  auto mux = std::make_shared<http::ServeMux>();
  mux->handle("/echo", [](http::ResponseWriter& w, http::Request& r) {
    auto body = r.readBody(2048);
    if (!body) {
      w.writeHeader(400);
      return;
    }
    if (r.contentLength) KELTO_CHECK(body->size() == *r.contentLength);
    w.header().set("Content-Type", "application/octet-stream");
    (void)w.write(*body);
  });
  mux->handle("/stream", [](http::ResponseWriter& w, http::Request& r) {
    (void)w.write("first ");
    (void)w.flush();
    char buf[64];
    (void)r.readSome(buf);
    (void)w.write("second");
  });
  mux->handle("/empty", [](http::ResponseWriter& w, http::Request&) {
    w.writeHeader(204);
    (void)w.write("never sent");
  });
  mux->handle("/files/", [](http::ResponseWriter& w, http::Request& r) {
    w.header().set("X-Path", kelto::toValidUTF8(r.path).substr(0, 64));
    (void)w.write(r.query("q"));
  });
  return [mux](http::ResponseWriter& w, http::Request& r) {
    checkHeaders(r);
    gServing->methods.push_back(r.method);
    mux->serve(w, r);
  };
}

QueueListener& listener() {
  static QueueListener* l = [] {
    auto* q = new QueueListener();
    http::ServerOptions opt;
    opt.maxHeaderBytes = 2048;  // small, so fuzz inputs reach the limit
    opt.maxDrainBytes = 512;
    static std::unique_ptr<http::Server> server = http::Server::create(routes(), opt);
    std::thread([q] { (void)server->serve(std::unique_ptr<http::Listener>(q)); }).detach();
    return q;
  }();
  return *l;
}

// The answer to the input, Date lines taken out (the clock may tick between runs).
std::string serve(std::string_view input, uint8_t pattern, std::vector<std::string>& methods) {
  auto ex = std::make_shared<Exchange>();
  gServing = ex.get();
  listener().push(std::make_unique<MemoryConn>(input, pattern, ex));
  std::unique_lock lk(ex->mu);
  ex->cv.wait(lk, [&] { return ex->done; });
  methods = ex->methods;
  std::string out;
  std::string_view rest = ex->out;
  while (!rest.empty()) {
    size_t eol = rest.find("\r\n");
    std::string_view line = rest.substr(0, eol == std::string_view::npos ? rest.size() : eol + 2);
    if (!line.starts_with("Date: ")) out += line;
    rest.remove_prefix(line.size());
  }
  return out;
}

// The server's own refusals of a head, which end the connection.
std::string_view withoutHeadRefusal(std::string_view out) {
  static constexpr std::string_view kRefusals[] = {
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: 15\r\n\r\n400 Bad Request",
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\nContent-Length: 35\r\n\r\n431 Request Header Fields Too Large",
  };
  for (std::string_view r : kRefusals) {
    if (out.ends_with(r)) return out.substr(0, out.size() - r.size());
  }
  return out;
}

bool bodyless(int status, const std::string& method) {
  return method == "HEAD" || (status >= 100 && status < 200) || status == 204 || status == 304;
}

// Walks the responses: each has a status line, a header end and a body framed by its
// Content-Length or chunked coding. Returns the number of final (non-1xx) responses.
size_t walkResponses(std::string_view out, const std::vector<std::string>& methods) {
  size_t finals = 0;
  while (!out.empty()) {
    KELTO_CHECK((out.starts_with("HTTP/1.1 ") || out.starts_with("HTTP/1.0 ")) && out.size() >= 12);
    const int status = std::stoi(std::string(out.substr(9, 3)));
    const size_t end = out.find("\r\n\r\n");
    KELTO_CHECK(end != std::string_view::npos);
    const std::string head = kelto::toLowerASCII(out.substr(0, end + 2));
    out.remove_prefix(end + 4);
    if (status < 200) continue;
    const std::string method = finals < methods.size() ? methods[finals] : "GET";
    ++finals;
    if (bodyless(status, method)) continue;
    if (size_t cl = head.find("\r\ncontent-length: "); cl != std::string::npos) {
      const size_t n = std::stoul(head.substr(cl + 18));
      KELTO_CHECK(n <= out.size());
      out.remove_prefix(n);
    } else if (head.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) {
      for (;;) {
        const size_t eol = out.find("\r\n");
        KELTO_CHECK(eol != std::string_view::npos);
        const size_t n = std::stoul(std::string(out.substr(0, eol)), nullptr, 16);
        KELTO_CHECK(out.size() >= eol + 2 + n + 2 && out.substr(eol + 2 + n, 2) == "\r\n");
        out.remove_prefix(eol + 2 + n + 2);
        if (n == 0) break;
      }
    } else {
      out = {};  // the body runs to the close
    }
  }
  return finals;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelto::fuzz::FuzzInput in(data, size);
  const uint8_t pattern = in.byte();
  const std::string_view input = in.rest();

  std::vector<std::string> methods, wholeMethods;
  const std::string split = serve(input, pattern, methods);
  const std::string whole = serve(input, 0, wholeMethods);
  KELTO_CHECK(methods == wholeMethods);
  // The parser rejects a malformed head line it has whole at once, but one it has seen in pieces
  // only once the blank line that ends the head arrives: the head then runs into its size limit
  // (431) or the end of input (closed without an answer; a live client meets the header time-out)
  // instead of the 400. Apart from how a head is refused, the answers are the same.
  KELTO_CHECK(withoutHeadRefusal(split) == withoutHeadRefusal(whole));

  const size_t finals = walkResponses(whole, methods);
  // Every handled request is answered once; the server adds at most one error reply at the end.
  KELTO_CHECK(finals == methods.size() || finals == methods.size() + 1);
  return 0;
}
