// The host-firewall helper's loopback service: where it is, its key, its records, the requests
// the agent sends it, the lock-out judgement and the web UI route over it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/http_server.hpp"

namespace kelto {

struct FwEntry {
  std::string addr{}, label{}, source{}, addedAt{};
};

// One firewall rule in the firewall's listing form.
struct FwRule {
  std::string to{}, from{}, action{};
};

// The service's state. `raw` is the answer as it came, handed on to the web UI unchanged.
struct FwServiceState {
  bool ok = false;
  std::string error{};
  bool active = false;
  std::string ports{};
  std::vector<FwEntry> admins{}, users{};
  bool openUsers = false, openAll = false, enforced = false;
  std::vector<FwRule> platform{};
  std::string checkedAt{};
  nlohmann::json raw{};
};

// The firewall report the agent judges (also the file-driven helper's status file).
struct FwHostStatus {
  bool ok = false;
  bool active = false;
  std::string ports{};
  std::vector<std::string> managed{};
  std::vector<FwRule> other{};
  std::string error{}, nonce{}, appliedAt{};
};

void to_json(nlohmann::json& j, const FwRule& r);
void to_json(nlohmann::json& j, const FwHostStatus& s);
void to_json(nlohmann::json& j, const FwServiceState& s);
[[nodiscard]] Result<FwServiceState> decodeFwServiceState(const nlohmann::json& j);
[[nodiscard]] Result<FwHostStatus> decodeFwHostStatus(const nlohmann::json& j);
// ok, active, ports and error copied; managed = the users' addresses; other = platform.
[[nodiscard]] FwHostStatus fwHostReport(const FwServiceState& s);

// KELTO_FW_KEY and KELTO_FW_URL of the sidecar file (any prefix), re-read when the file changed.
[[nodiscard]] std::pair<std::string, std::string> fwSidecarValues();
[[nodiscard]] std::string fwServiceURL();
[[nodiscard]] std::string fwServiceKey();
// Whether the service answers; a probe result is kept for 30 seconds. No key: not in use.
[[nodiscard]] bool fwServiceAvailable();
void fwServiceForget();

[[nodiscard]] Result<FwServiceState> fwServiceCall(
    std::string_view method, std::string_view path, const std::optional<nlohmann::json>& body = std::nullopt,
    std::optional<std::chrono::milliseconds> timeout = std::nullopt);
[[nodiscard]] Result<FwServiceState> fwServiceSync(std::string_view source,
                                                   const std::vector<std::string>& users);
[[nodiscard]] Result<FwServiceState> fwServiceAdd(std::string_view addr, std::string_view kind,
                                                  std::string_view label);
[[nodiscard]] Result<FwServiceState> fwServiceRemove(std::string_view addr, std::string_view kind);
[[nodiscard]] Result<FwServiceState> fwServiceFlags(std::optional<bool> openUsers,
                                                    std::optional<bool> openAll);

[[nodiscard]] bool fwRuleCoversPort(std::string_view target, int port);
[[nodiscard]] bool addrMatches(std::string_view source, std::string_view addr);
// Whether the address would still reach the port: managed entries open the high ports, allowing
// rules of the report any port they cover. Without a report, or with an inactive firewall, yes.
[[nodiscard]] bool fwWouldAllow(std::string_view addr, int port, const std::vector<std::string>& managed,
                                const std::optional<FwHostStatus>& report);
[[nodiscard]] bool fwWouldAllowService(std::string_view addr, int port, const FwServiceState& state);

// The host part of a request's remote address.
[[nodiscard]] std::string callerIP(const http::Request& r);

void uiHandleFirewall(http::ResponseWriter& w, http::Request& r);

}  // namespace kelto
