// The sign-in check every web UI request makes, with 1 and 10,000 stored sessions.
//
//   webui_sessions [folder]
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "bench_util.hpp"
#include "core/config.hpp"
#include "webui/webui_auth.hpp"

namespace kelto {
namespace {

// Writes a session file of a chosen size into a temporary data folder, loads it, and times
// uiSessionOK on a request carrying one valid cookie. Running this for two sizes shows whether the
// cost grows with the number of sessions.
[[noreturn]] void die(const std::string& what) { bench::die("webui_sessions", what); }

double checkNs(const std::string& dir, int sessions) {
  const std::string token = randomHex(24);
  nlohmann::json file = nlohmann::json::object();
  // The file is keyed by uiSessionKey(token), while the cookie below carries the token itself.
  file[uiSessionKey(token)] = "2099-01-01T00:00:00.000000000Z";
  // Starts at 1 because the valid session is already in: 10,000 means 9,999 random others.
  for (int i = 1; i < sessions; ++i) file[uiSessionKey(randomHex(24))] = "2099-01-01T00:00:00.000000000Z";
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // loaded.
  std::ofstream(dir + "/webui_sessions.json") << file.dump();
  uiLoadSessions();
  http::Request req;
  req.headers.add("Cookie", "theme=dark; zkui=" + token);
  if (!uiSessionOK(req)) die("the stored session is not seen");
  return bench::nsPerOp(200'000, [&] { (void)uiSessionOK(req); });
}

int run(int argc, char** argv) {
  setLogDiscard(true);
  const std::string folder = argc > 1 ? argv[1] : "/tmp";
  const std::string dir = folder + "/webui-sessions-bench-" + std::to_string(::getpid());
  if (!makeDirs(dir, 0700)) die("folder");
  Config cfg;
  cfg.dataDir = dir;
  publishConfig(cfg);
  const double one = checkNs(dir, 1);
  const double many = checkNs(dir, 10'000);
  std::printf("uiSessionOK, 1 stored session        %7.0f ns\n", one);
  std::printf("uiSessionOK, 10,000 stored sessions  %7.0f ns\n", many);
  std::error_code ec;
  // The error_code form reports a failed removal without throwing, so cleanup cannot abort a
  // finished run.
  std::filesystem::remove_all(dir, ec);
  return 0;
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) { return kelto::run(argc, argv); }
