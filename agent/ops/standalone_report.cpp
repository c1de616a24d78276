// The standalone notice to the manager.
#include "ops/standalone_report.hpp"

#include <chrono>
#include <sys/utsname.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/text.hpp"
#include "core/config.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

constexpr size_t kStandaloneReportAnswerLimit = 4096;

std::string machineID() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    if (auto text = readFileLimited(path, 4096)) return std::string(trimSpace(*text));
  }
  return {};
}

std::string hostName() {
  char buf[256] = {};
  return ::gethostname(buf, sizeof buf - 1) == 0 ? std::string(buf) : std::string();
}

std::string managerOSName() {
  utsname u{};
  if (::uname(&u) != 0) return "linux";
  return toLowerASCII(u.sysname);
}

std::string managerArchName() {
  utsname u{};
  if (::uname(&u) != 0) return "";
  const std::string machine = u.machine;
  if (machine == "x86_64") return "amd64";
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  return machine;
}

}  // namespace

Result<std::string> reportStandaloneToManager(std::string_view reason) {
  auto cfg = config();
  std::string_view host = trimSpace(cfg->managerHost);
  while (host.ends_with('/')) host.remove_suffix(1);
  if (host.empty() || cfg->gatewayToken.empty()) {
    return fail("no manager configured (manager_host / gateway_token empty)");
  }
  nlohmann::ordered_json body{{"gateway_token", cfg->gatewayToken},
                              {"version", cfg->version},
                              {"hostname", hostName()},
                              {"os", managerOSName()},
                              {"arch", managerArchName()},
                              {"machine_id", machineID()},
                              {"auto_update", !cfg->disableAutoUpdate},
                              {"reason", std::string(reason)}};
  http::ClientRequest req;
  req.method = "POST";
  req.url = std::string(host) + "/api/agent-standalone";
  req.headers.set("Content-Type", "application/json");
  req.headers.set("Authorization", "Bearer " + cfg->gatewayToken);
  req.body = body.dump();
  req.options.timeout = 12s;  // proxies come from the environment
  auto resp = TRY(http::defaultTransport()->roundTrip(Context::background(), std::move(req)));
  std::string answer(trimSpace(resp.body->readUpTo(kStandaloneReportAnswerLimit)));
  resp.body->close();
  if (resp.status >= 300) return failf("manager answered {}: {}", resp.status, answer);
  return answer;
}

}  // namespace kelto
