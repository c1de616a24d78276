// A release server for the updater's tests: the manifest, archives and error answers by path,
// an archive cut off in the middle, and a record of every request target.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace keltomac::testing {

class FakeReleaseServer {
 public:
  struct Answer {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    bool cutHalfway = false;  // announces the whole body, sends half, closes
  };

  explicit FakeReleaseServer(std::string host = "127.0.0.1");
  ~FakeReleaseServer();
  FakeReleaseServer(const FakeReleaseServer&) = delete;
  FakeReleaseServer& operator=(const FakeReleaseServer&) = delete;

  std::string base() const;
  int port() const { return port_; }
  // The answer for a path, whatever its query; other paths get 404.
  void serve(std::string path, Answer answer);
  // "GET /kelto-mac-manifest.json?t=…": method and target of each request, in order.
  std::vector<std::string> requests() const;
  // Requests of path (query ignored).
  size_t count(std::string_view path) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::string host_;
  int port_ = 0;
};

}  // namespace keltomac::testing
