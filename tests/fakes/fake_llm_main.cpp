// fake_llm: the tests' fake server as a stand-alone program for manual checks, scripted by a JSON
// file (see fakes/fake_script.hpp), serving until SIGINT or SIGTERM.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/signals.hpp"
#include "base/sync.hpp"
#include "base/text.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/fake_script.hpp"

namespace {

// Returns exit status 2 for a bad command line; failures after the arguments are parsed exit with
// 1.
int usage() {
  std::fprintf(stderr, "usage: fake_llm --script FILE [--host 127.0.0.1] [--port 0] [--forget-requests]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kelto;
  // A new thread inherits the signal mask of its creator, so this has to come before the server
  // starts its thread.
  blockTerminationSignals();
  std::string scriptPath;
  testing::FakeServerOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Steps i past the value it returns, so the loop does not read that value as an option. At the
    // end of the arguments it returns null and leaves i alone.
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--script") {
      const char* v = next();
      if (v == nullptr) return usage();
      scriptPath = v;
    } else if (a == "--host") {
      const char* v = next();
      if (v == nullptr) return usage();
      options.host = v;
    } else if (a == "--forget-requests") {
      options.keepRequests = false;
    } else if (a == "--port") {
      const char* v = next();
      auto port = v != nullptr ? parseInt(v) : std::nullopt;
      // 0 is accepted and lets the system choose a free port.
      if (!port || *port < 0 || *port > 65535) return usage();
      options.port = static_cast<int>(*port);
    } else {
      return usage();
    }
  }
  if (scriptPath.empty()) return usage();

  std::ifstream in(scriptPath);
  if (!in) {
    std::fprintf(stderr, "fake_llm: cannot read %s\n", scriptPath.c_str());
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  auto script = parseJSON(text.str());
  if (!script) {
    std::fprintf(stderr, "fake_llm: %s: %s\n", scriptPath.c_str(), script.error().what());
    return 1;
  }
  // "listen": "host:port" in the script, unless given on the command line.
  if (auto it = script->find("listen"); it != script->end() && it->is_string() && options.port == 0) {
    std::string listen = it->get<std::string>();
    auto colon = listen.rfind(':');
    auto port = colon == std::string::npos ? std::nullopt : parseInt(listen.substr(colon + 1));
    if (!port) {
      std::fprintf(stderr, "fake_llm: listen must be host:port\n");
      return 1;
    }
    options.host = listen.substr(0, colon);
    options.port = static_cast<int>(*port);
  }

  // The server accepts connections from here on, before its routes are loaded; until then a
  // request gets the default 404.
  auto server = testing::FakeModelServer::create(options);
  if (!server) {
    std::fprintf(stderr, "fake_llm: %s\n", server.error().what());
    return 1;
  }
  if (auto s = testing::standardScriptLoader().load(*script, **server); !s) {
    std::fprintf(stderr, "fake_llm: %s: %s\n", scriptPath.c_str(), s.error().what());
    return 1;
  }
  (*server)->onRequest([](const testing::RecordedRequest& r) {
    // Runs on the connection's thread before the answer is sent, so the line shows the route
    // chosen, not the outcome. The call number is 0-based in the record and printed from 1.
    KLOG("[fake_llm] {} {}{}{} -> {} (call {}) {} body bytes", r.method, r.path,
         r.rawQuery.empty() ? "" : "?", r.rawQuery, r.route.empty() ? "no route" : r.route, r.call + 1,
         r.body.size());
  });
  // Printed after the script is loaded, so a caller that waits for this line finds the routes in
  // place. It also tells which port was chosen when 0 was asked for.
  std::printf("fake_llm listening on %s\n", (*server)->baseURL().c_str());
  // Output to a pipe or file is buffered in full, and the line would otherwise sit there while the
  // program waits.
  std::fflush(stdout);

  Notifier done;
  // The callback does no more than wake the main thread, which then does the stopping itself.
  startSignalWatcher([&](int) { done.notify(); });
  (void)done.wait(Context::background());
  (*server)->stop();
  return 0;
}
