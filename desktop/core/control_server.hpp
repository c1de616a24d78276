// The loopback control API of a browser pane. The built-in browser is not in this build yet: a
// window's server answers every request with 501, and the app's listening server hands each
// request to the main loop, where forwarding picks the window.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace keltomac {

using ControlHeaders = std::map<std::string, std::string>;
using ControlReply = std::function<void(int status, nlohmann::json body)>;
using ForwardRequest = std::function<void(const std::string& method, const std::string& path,
                                          const std::string& body, const ControlHeaders& headers, ControlReply reply)>;

inline constexpr std::string_view kBrowserUnavailable = "the built-in browser is not available in this build yet";

class ControlServer {
 public:
  explicit ControlServer(int port);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  int port() const { return port_; }
  // Listens on 127.0.0.1:port; every request is handed to the main loop. A failure to listen is
  // logged and leaves the server not listening. ready runs on the main loop once listening.
  void start(std::function<void()> ready = {});
  // Stops listening and ends requests in flight (no new requests).
  void cancel();
  bool listening() const;

  // Runs on the main loop: forwardRequest when set, else the pane's answer.
  void perform(const std::string& method, const std::string& path, const std::string& body,
               const ControlHeaders& headers, ControlReply reply);

  ForwardRequest forwardRequest;
  std::function<std::string()> agentBase;
  std::function<nlohmann::json()> bridgeState;

  struct Impl;  // shared with the serving threads, which outlive no request

 private:
  int port_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace keltomac
