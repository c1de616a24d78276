// The floor of a turn, for turn_path_bench to measure in place of the agent: what any server of
// this chat route must do for a plain turn, and nothing more. It reads the POST /chat request
// (Boost.Beast), stores the user row (raw sqlite3, WAL, every commit flushed), sends the model a
// request of the agent's size (its fixed part made once, the history kept as JSON text), reads
// the streamed answer (libcurl, one kept connection), streams start, activity, text and done
// events back as chunked server-sent events, and stores the answer row and its session's last
// activity in one flushed commit.
//
//   bare_turn_server --port N   (KELTO_DATA_DIR: the folder with config.json and the database)
//
// BARE_TURN_THREADS=2 runs each turn on a thread of its own, its events handed to the
// connection's thread to send, as the agent does; BARE_TURN_REQUEST_BYTES is the size of a
// conversation's first model request (85,075 by default, the agent's in the bench
// configuration).
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <curl/curl.h>
#include <nlohmann/json.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bare_turn_server: %s\n", what.c_str());
  std::exit(1);
}

std::string gModelURL;
std::string gDBPath;
std::size_t gRequestBytes = 85075;
bool gTurnThread = false;

void appendQuoted(std::string& out, std::string_view s) { out += nlohmann::json(std::string(s)).dump(); }

sqlite3* openDB() {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(gDBPath.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK)
    die("open " + gDBPath);
  sqlite3_busy_timeout(db, 5000);
  const char* setup =
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
      "CREATE TABLE IF NOT EXISTS conversations(id INTEGER PRIMARY KEY AUTOINCREMENT,"
      " session_key TEXT NOT NULL, role TEXT NOT NULL, content TEXT NOT NULL,"
      " created_at DATETIME DEFAULT (datetime('now')));"
      "CREATE INDEX IF NOT EXISTS conversations_session ON conversations(session_key, id, created_at);"
      "CREATE INDEX IF NOT EXISTS conversations_created ON conversations(created_at);"
      "CREATE TABLE IF NOT EXISTS session_meta(session_key TEXT PRIMARY KEY,"
      " last_activity_at TEXT NOT NULL);";
  if (sqlite3_exec(db, setup, nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  return db;
}

struct Statement {
  sqlite3_stmt* s = nullptr;
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
      die(sqlite3_errmsg(db));
  }
  ~Statement() { sqlite3_finalize(s); }
  void run(sqlite3* db, std::initializer_list<std::string_view> args) {
    int i = 1;
    for (std::string_view a : args)
      sqlite3_bind_text(s, i++, a.data(), static_cast<int>(a.size()), SQLITE_STATIC);
    if (sqlite3_step(s) != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_reset(s);
  }
};

// What one turn needs of the database, its statements prepared once.
struct Store {
  sqlite3* db = openDB();
  Statement insert{db, "INSERT INTO conversations(session_key, role, content) VALUES(?, ?, ?)"};
  Statement touch{db,
                  "INSERT INTO session_meta(session_key, last_activity_at) VALUES(?, datetime('now'))"
                  " ON CONFLICT(session_key) DO UPDATE SET last_activity_at=excluded.last_activity_at"};
  Statement begin{db, "BEGIN IMMEDIATE"};
  Statement commit{db, "COMMIT"};
  // The connection closes once the statements, destroyed after this body, are finalised.
  ~Store() { sqlite3_close_v2(db); }

  void userRow(std::string_view session, std::string_view text) { insert.run(db, {session, "user", text}); }
  void answerRow(std::string_view session, std::string_view text) {
    begin.run(db, {});
    insert.run(db, {session, "assistant", text});
    touch.run(db, {session});
    commit.run(db, {});
  }
};

// The model request's fixed parts, made once: everything but the conversation's messages.
struct RequestShape {
  std::string head, tail;
  RequestShape() {
    const std::string first = R"({"role":"user","content":"hello"})";
    head = R"({"model":"fake-1","stream":true,"messages":[{"role":"system","content":)";
    tail = "]}";
    const std::size_t fixed = head.size() + 2 + 1 + first.size() + tail.size();
    appendQuoted(head, std::string(gRequestBytes > fixed ? gRequestBytes - fixed : 0, 's'));
    head += ',';
  }
};

// One event as a chunk of the response's chunked body.
void frame(std::string& out, std::string_view json) {
  char size[32];
  const std::string_view data = "data: ";
  const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size() + json.size() + 2);
  out.append(size, static_cast<std::size_t>(n)).append(data).append(json).append("\n\n\r\n");
}

// Where a turn's frames go: straight to the socket, or to the connection's thread.
struct Outlet {
  std::function<void(std::string)> send;
};

struct ModelCall {
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  std::string pending, answer;
  const Outlet* out = nullptr;

  ModelCall() {
    curl_easy_setopt(curl, CURLOPT_URL, gModelURL.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // as the agent's: no signal handlers swapped a call
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &ModelCall::onData);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
  }
  ~ModelCall() {
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
  }

  static size_t onData(char* p, size_t, size_t n, void* self) {
    static_cast<ModelCall*>(self)->take(std::string_view(p, n));
    return n;
  }
  // Each complete event line: its text delta is streamed on at once.
  void take(std::string_view bytes) {
    pending.append(bytes);
    std::string frames;
    std::size_t at = 0;
    for (std::size_t end; (end = pending.find("\n\n", at)) != std::string::npos; at = end + 2) {
      std::string_view line(pending.data() + at, end - at);
      if (!line.starts_with("data: ") || line == "data: [DONE]") continue;
      const auto chunk = nlohmann::json::parse(line.substr(6), nullptr, false);
      if (chunk.is_discarded()) continue;
      const auto& choices = chunk.value("choices", nlohmann::json::array());
      if (choices.empty()) continue;
      const std::string text = choices[0].value("delta", nlohmann::json::object()).value("content", "");
      if (text.empty()) continue;
      answer += text;
      std::string event = R"({"type":"chunk","content":)";
      appendQuoted(event, text);
      event += '}';
      frame(frames, event);
    }
    pending.erase(0, at);
    if (!frames.empty()) out->send(std::move(frames));
  }

  std::string run(const std::string& body, const Outlet& o) {
    out = &o;
    pending.clear();
    answer.clear();
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (const CURLcode rc = curl_easy_perform(curl); rc != CURLE_OK) die(curl_easy_strerror(rc));
    return std::move(answer);
  }
};

// A conversation's messages as the request's JSON text, kept between its turns.
std::mutex gHistoryMu;
std::unordered_map<std::string, std::string> gHistory;

void runTurn(Store& store, ModelCall& model, const RequestShape& shape, const std::string& session,
             const std::string& message, const Outlet& out) {
  store.userRow(session, message);
  std::string body;
  {
    std::lock_guard lk(gHistoryMu);
    std::string& h = gHistory[session];
    if (!h.empty()) h += ',';
    h += R"({"role":"user","content":)";
    appendQuoted(h, message);
    h += '}';
    body.reserve(shape.head.size() + h.size() + shape.tail.size());
    body.append(shape.head).append(h).append(shape.tail);
  }
  std::string started;
  frame(started, R"({"type":"activity","state":"running"})");
  out.send(std::move(started));
  const std::string answer = model.run(body, out);
  store.answerRow(session, answer);
  {
    std::lock_guard lk(gHistoryMu);
    std::string& h = gHistory[session];
    h += R"(,{"role":"assistant","content":)";
    appendQuoted(h, answer);
    h += '}';
  }
  std::string done = R"({"type":"done","content":)";
  appendQuoted(done, answer);
  done += '}';
  std::string end;
  frame(end, done);
  end += "0\r\n\r\n";
  out.send(std::move(end));
}

// The turn thread of BARE_TURN_THREADS=2: one per connection, given a turn at a time.
struct TurnThread {
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> job;
  bool stop = false;
  std::thread t{[this] {
    for (;;) {
      std::function<void()> j;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return stop || job; });
        if (stop) return;
        j = std::move(job);
        job = nullptr;
      }
      j();
    }
  }};
  ~TurnThread() {
    {
      std::lock_guard lk(mu);
      stop = true;
    }
    cv.notify_one();
    t.join();
  }
  void post(std::function<void()> j) {
    {
      std::lock_guard lk(mu);
      job = std::move(j);
    }
    cv.notify_one();
  }
};

void session(tcp::socket socket) {
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  beast::flat_buffer buffer;
  Store store;
  ModelCall model;
  const RequestShape shape;
  std::optional<TurnThread> turns;
  if (gTurnThread) turns.emplace();
  for (;;) {
    http::request<http::string_body> req;
    http::read(socket, buffer, req, ec);
    if (ec) break;
    if (req.target() == "/health") {
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, "application/json");
      res.body() = R"({"ok":true,"uptime_seconds":0})";
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(socket, res, ec);
      if (ec || !res.keep_alive()) break;
      continue;
    }
    if (req.method() != http::verb::post || req.target() != "/chat" ||
        req[http::field::authorization] != "Bearer T") {
      http::response<http::string_body> res{http::status::not_found, req.version()};
      res.keep_alive(false);
      res.prepare_payload();
      http::write(socket, res, ec);
      break;
    }
    const auto in = nlohmann::json::parse(req.body(), nullptr, false);
    const std::string key = in.is_object() ? in.value("session_key", "") : "";
    const std::string message = in.is_object() ? in.value("message", "") : "";
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    frame(head, R"({"type":"start"})");
    if (!turns) {
      asio::write(socket, asio::buffer(head), ec);
      const Outlet out{[&](std::string bytes) { asio::write(socket, asio::buffer(bytes), ec); }};
      runTurn(store, model, shape, key, message, out);
      if (ec) break;
      continue;
    }
    // The turn's thread publishes its frames; this thread sends them until the body's end.
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> queued;
    bool finished = false;
    const Outlet out{[&](std::string bytes) {
      {
        std::lock_guard lk(mu);
        queued.push_back(std::move(bytes));
      }
      cv.notify_one();
    }};
    asio::write(socket, asio::buffer(head), ec);
    turns->post([&] {
      runTurn(store, model, shape, key, message, out);
      {
        std::lock_guard lk(mu);
        finished = true;
      }
      cv.notify_one();
    });
    for (;;) {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return finished || !queued.empty(); });
      if (queued.empty() && finished) break;
      std::string bytes = std::move(queued.front());
      queued.pop_front();
      lk.unlock();
      asio::write(socket, asio::buffer(bytes), ec);
    }
    if (ec) break;
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--port") port = std::atoi(argv[i + 1]);
  }
  const char* dir = std::getenv("KELTO_DATA_DIR");
  if (port <= 0 || dir == nullptr) die("usage: KELTO_DATA_DIR=DIR bare_turn_server --port N");
  std::ifstream cfg(std::string(dir) + "/config.json");
  const auto config =
      nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(cfg), {}), nullptr, false);
  if (!config.is_object() || !config.contains("openai_compat_url"))
    die("no openai_compat_url in config.json");
  gModelURL = config["openai_compat_url"].get<std::string>();
  gDBPath = std::string(dir) + "/agent.db";
  if (const char* n = std::getenv("BARE_TURN_REQUEST_BYTES")) gRequestBytes = std::strtoul(n, nullptr, 10);
  if (const char* t = std::getenv("BARE_TURN_THREADS")) gTurnThread = std::string_view(t) == "2";
  curl_global_init(CURL_GLOBAL_DEFAULT);
  sqlite3_close(openDB());  // the schema before the first connection is accepted
  try {
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    for (;;) std::thread(session, acceptor.accept()).detach();
  } catch (const std::exception& e) {
    die(e.what());
  }
}
