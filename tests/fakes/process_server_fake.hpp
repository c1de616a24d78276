// The fake project-process job server of tests/fakes/process_server (Node, its own crypto stack)
// as a child of the test: started on loopback over HTTP or HTTPS, driven through its control port,
// ended by its process id.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "support/build_paths.hpp"

namespace kelto::testing {

class ProcessServerFake {
 public:
  struct Options {
    bool tls = false;
    // The certificate and key it serves HTTPS with; empty: a self-signed one of its own.
    std::string certFile{};
    std::string keyFile{};
  };
  // Starts `node server.mjs` from the installed fake (the process_server.npm_ci test installs it).
  [[nodiscard]] static Result<std::unique_ptr<ProcessServerFake>> start(Options options);
  [[nodiscard]] static Result<std::unique_ptr<ProcessServerFake>> start() { return start(Options{}); }
  ~ProcessServerFake();

  // "http://127.0.0.1:port" (or https) and the pull URL on it.
  const std::string& url() const { return url_; }
  std::string pullURL() const { return url_ + "/pull"; }
  // The fingerprint of its keys, as it printed it.
  const std::string& fingerprint() const { return fingerprint_; }

  // Control calls; each fails the test when the fake does not answer 200.
  void holdBundle(const nlohmann::json& bundle);
  // Sets switches; a null value removes one.
  void switches(const nlohmann::json& values);
  void queueJobs(const nlohmann::json& jobs);
  // Drops every queued job, served or not.
  void clearJobs();
  void reset();
  // {"fingerprint","paired","agent_fingerprint","holds_secret","requests","callbacks","jobs","switches"}
  nlohmann::json state();

 private:
  nlohmann::json control(const std::string& method, const std::string& path, const nlohmann::json& body);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string url_, control_, fingerprint_;
};

}  // namespace kelto::testing
