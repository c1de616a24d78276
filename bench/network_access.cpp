// The allowed-address list and the firewall helper's route: normalising 200 mixed entries beside
// parsing them with inet_pton alone; GET /ui/api/firewall through a release agent beside a GET of
// the fake helper's /v1/state itself; `service status` beside `version`, each a process of its own.
//
//   network_access_bench [requests]
#include "ops/network_access.hpp"

#include <arpa/inet.h>
#include <cstdio>
#include <string>
#include <vector>

#include "base/http_client.hpp"
#include "base/process.hpp"
#include "bench_util.hpp"
#include "bench_webui_agent.hpp"
#include "fakes/firewall_helper_dialect.hpp"
#include "support/agent_process.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

constexpr const char* kProgram = "network_access_bench";

std::vector<std::string> mixedEntries() {
  std::vector<std::string> out;
  for (int i = 0; i < 200; ++i) {
    switch (i % 5) {
      case 0: out.push_back("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250)); break;
      case 1: out.push_back("2001:DB8::" + std::to_string(i)); break;
      case 2: out.push_back("::ffff:10.2.0." + std::to_string(i % 250)); break;
      case 3: out.push_back("10.3." + std::to_string(i % 250) + ".0/24"); break;
      default: out.push_back("2001:db8:" + std::to_string(i) + "::/48"); break;
    }
  }
  return out;
}

bool ptonOnly(const std::string& entry) {
  // Without a slash, find returns npos and substr keeps the whole entry. The prefix length is
  // dropped unparsed, which keeps this the bare floor of the comparison.
  const std::string addr = entry.substr(0, entry.find('/'));
  in_addr a4;
  in6_addr a6;
  // IPv4 is tried first, so each IPv6 entry also pays for one failed IPv4 parse.
  return inet_pton(AF_INET, addr.c_str(), &a4) == 1 || inet_pton(AF_INET6, addr.c_str(), &a6) == 1;
}

double getMedianUs(const std::string& url, const std::string& cookie, int n) {
  // Made once, outside the timed calls, so that its construction is not part of any sample.
  auto t = http::newCurlTransport();
  return bench::medianUs(n, [&] {
    http::ClientRequest req;
    req.url = url;
    if (!cookie.empty()) req.headers.add("Cookie", cookie);
    req.headers.add("Authorization", "Bearer bench-key");
    // Keeps a proxy configured in the environment out of these loopback requests.
    req.options.noProxy = true;
    auto r = http::fetch(Context::background(), std::move(req), 1 << 20, t);
    // An error reply is often quicker than a real one, so anything but a 200 ends the run instead
    // of entering the median.
    if (!r || r->status != 200) bench::die(kProgram, "GET " + url);
  });
}

// Wall time of a whole process, from its launch to the return of runAgentCommand, as the median of
// 31 runs. A non-zero exit ends the benchmark.
double commandMs(const std::vector<std::string>& args,
                 const std::vector<std::pair<std::string, std::string>>& env, const std::string& dir) {
  std::vector<double> ms;
  for (int i = 0; i < 31; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto run = testing::runAgentCommand(args, env, dir);
    if (run.status.exitCode() != 0) bench::die(kProgram, "the command failed: " + run.err);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return bench::median(ms);
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  using namespace kelto;
  const int requests = argc > 1 ? std::atoi(argv[1]) : 500;
  const auto entries = mixedEntries();
  // One operation here is the whole list of 200, not one entry: 50,000 ns per operation is printed
  // as 50.0 µs.
  const double normNs = bench::nsPerOp(2000, [&] {
    auto r = normalizeAllowedIPs(entries);
    if (!r || r->size() != 200) bench::die(kProgram, "normalise");
  });
  const double ptonNs = bench::nsPerOp(2000, [&] {
    for (const auto& e : entries) {
      if (!ptonOnly(e)) bench::die(kProgram, "inet_pton");
    }
  });
  std::printf("| 200 mixed entries | µs |\n|---|---|\n");
  std::printf("| `normalizeAllowedIPs` | %.1f |\n| `inet_pton` alone | %.1f |\n| ratio | %.2fx |\n\n",
              normNs / 1000, ptonNs / 1000, normNs / ptonNs);

  auto made = kelto::testing::FakeModelServer::create({.keepRequests = false});
  if (!made) bench::die(kProgram, made.error().text());
  auto helperServer = std::move(*made);
  // The key is the one the agent gets in KELTO_FW_KEY and getMedianUs sends as its bearer token;
  // the three have to stay the same.
  kelto::testing::FakeFirewallHelper helper(*helperServer, "bench-key");
  helper.addAdmin("10.9.9.9");
  kelto::testing::TempDir dir;
  bench::WebUIAgent b;
  // The fake must be up by now because its address goes into the agent's environment. The agent is
  // also declared after the fake and the folder, so it is destroyed before them.
  bench::startWebUIAgent(b, kProgram, dir.path(), "fw", nlohmann::json::object(),
                         {{"KELTO_FW_URL", helperServer->baseURL()}, {"KELTO_FW_KEY", "bench-key"}});
  const double direct = getMedianUs(helperServer->baseURL() + "/v1/state", "", requests);
  const double through = getMedianUs(b.url("/ui/api/firewall"), b.cookie, requests);
  std::printf("| GET, median of %d | µs |\n|---|---|\n", requests);
  std::printf(
      "| the fake helper's `/v1/state` | %.0f |\n| `/ui/api/firewall` through the agent | %.0f (+%.0f) |\n\n",
      direct, through, through - direct);

  // Points the commands at the data folder and port of the agent that is already running.
  const std::vector<std::pair<std::string, std::string>> env = {
      {"KELTO_DATA_DIR", b.dir}, {"KELTO_PORT", std::to_string(b.port)}, {"PATH", "/usr/bin:/bin"}};
  // Stands for the cost of starting the process at all; the bracketed figure printed for `service
  // status` is what it takes beyond that.
  const double version = commandMs({"version"}, env, b.dir);
  const double status = commandMs({"service", "status"}, env, b.dir);
  std::printf("| command, median of 31 runs | ms |\n|---|---|\n");
  std::printf("| `kelto-agent version` | %.1f |\n| `kelto-agent service status` | %.1f (+%.1f) |\n", version,
              status, status - version);
  return 0;
}
