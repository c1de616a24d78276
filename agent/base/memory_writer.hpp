// Handlers run without a connection: a response writer that keeps in memory what the handler
// answers, and the request it is handed.
#pragma once

#include <string>

#include "base/http_server.hpp"

namespace kelto::http {

class MemoryResponseWriter final : public ResponseWriter {
 public:
  Headers& header() override { return headers_; }
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  Status write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_.append(data);
    return {};
  }
  // Nothing is on its way anywhere, so there is nothing to push.
  Status flush() override { return {}; }
  bool headerWritten() const override { return status_ != 0; }
  int status() const override { return status_; }
  Result<Hijacked> hijack() override { return fail("a response kept in memory has no connection to hand over"); }

  // The status written, or 200 when the handler set none.
  int statusOr200() const { return status_ == 0 ? 200 : status_; }
  std::string& body() { return body_; }
  const std::string& body() const { return body_; }
  const Headers& headers() const { return headers_; }

 private:
  Headers headers_;
  int status_ = 0;
  std::string body_;
};

// A request as a handler would get it, with the background context: the path is also the
// target, and a body sets the content length.
[[nodiscard]] Request inProcessRequest(std::string method, std::string path, std::string body = {},
                                       Headers headers = {});

}  // namespace kelto::http
