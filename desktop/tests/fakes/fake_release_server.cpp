// base's HTTP server; a cut answer takes the connection over to write a short body by hand.
#include "fakes/fake_release_server.hpp"

#include <map>
#include <mutex>
#include <thread>

#include "base/http_server.hpp"

namespace keltomac::testing {

// Shared by the test's thread and the server's handler: mu guards answers and requests. server and
// thread are set once in the constructor and used again only by the destructor.
struct FakeReleaseServer::State {
  mutable std::mutex mu;
  std::map<std::string, Answer, std::less<>> answers;
  std::vector<std::pair<std::string, std::string>> requests;  // path, "METHOD target"
  std::unique_ptr<kelto::http::Server> server;
  std::thread thread;
};

FakeReleaseServer::FakeReleaseServer(std::string host) : state_(std::make_shared<State>()), host_(std::move(host)) {
  auto listener = kelto::http::listenTCP(host_, 0);
  if (!listener) std::abort();  // the test cannot go on without its server
  port_ = (*listener)->port();
  // The handler holds State weakly because State owns the server that keeps the handler; a shared
  // pointer here would be a cycle, and neither would be freed.
  std::weak_ptr<State> weak = state_;
  state_->server = kelto::http::Server::create([weak](kelto::http::ResponseWriter& w, kelto::http::Request& r) {
    auto s = weak.lock();
    if (!s) return;
    std::optional<Answer> answer;
    {
      // The request is recorded before the lookup, so paths that get 404 are logged and counted
      // too. The answer is copied out, so a slow client does not hold the lock while the body is
      // written.
      std::lock_guard lock(s->mu);
      s->requests.emplace_back(r.path, r.method + " " + r.target);
      if (auto it = s->answers.find(r.path); it != s->answers.end()) answer = it->second;
    }
    if (!answer) {
      w.writeHeader(404);
      return;
    }
    // With a body of 10 bytes the head announces 10, 5 follow and the connection closes, so the
    // client can tell that the body is short. The status line is fixed at 200 here; answer->status
    // is not used.
    if (answer->cutHalfway) {
      auto taken = w.hijack();
      if (!taken) return;
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + answer->contentType +
                         "\r\nContent-Length: " + std::to_string(answer->body.size()) + "\r\nConnection: close\r\n\r\n";
      (void)taken->conn->writeAll(head + answer->body.substr(0, answer->body.size() / 2));
      taken->conn->close();
      return;
    }
    w.header().set("Content-Type", answer->contentType);
    w.writeHeader(answer->status);
    (void)w.write(answer->body);  // a client that left needs nothing more
  });
  state_->thread = std::thread([server = state_->server.get(), l = std::move(*listener)]() mutable {
    (void)server->serve(std::move(l));  // ends at shutdown
  });
}

FakeReleaseServer::~FakeReleaseServer() {
  // The shutdown comes first because it ends serve(), which the join waits for. The thread uses a
  // raw pointer to the server, so it has to be over before State goes.
  state_->server->shutdown(std::chrono::milliseconds(500));
  if (state_->thread.joinable()) state_->thread.join();
}

std::string FakeReleaseServer::base() const { return "http://" + host_ + ":" + std::to_string(port_); }

void FakeReleaseServer::serve(std::string path, Answer answer) {
  std::lock_guard lock(state_->mu);
  state_->answers[std::move(path)] = std::move(answer);
}

std::vector<std::string> FakeReleaseServer::requests() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  for (const auto& [path, line] : state_->requests) out.push_back(line);
  return out;
}

size_t FakeReleaseServer::count(std::string_view path) const {
  std::lock_guard lock(state_->mu);
  size_t n = 0;
  for (const auto& [p, line] : state_->requests) n += p == path ? 1 : 0;
  return n;
}

}  // namespace keltomac::testing
