// Plain web pages as the fake serves them: a chosen status, Content-Type, declared length or
// none, body and redirect target, and pages that never end.
#pragma once

#include <string>

#include "fakes/fake_model_server.hpp"

namespace kelto::testing::pages {

struct Page {
  int status = 200;
  std::string contentType{};  // none when empty
  std::string body{};
  bool declareLength = true;  // false: sent chunked, without Content-Length
  std::string location{};     // a Location header when not empty
  bool endless = false;       // after the body, more of it again until the client goes away
};

ScriptedResponse pageResponse(const Page& page);
// GET path answers with the page, every time.
void servePage(FakeModelServer& server, const std::string& path, const Page& page);
// A 302 to target.
void serveRedirect(FakeModelServer& server, const std::string& path, const std::string& target);

}  // namespace kelto::testing::pages
