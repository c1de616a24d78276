// The allowed-address list: canonical entries, its hand-over to the host-firewall helper (its
// service, or its request and status files) and the routes that read and set it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/http_server.hpp"
#include "ops/firewall_client.hpp"

namespace kelto {

struct NetworkAccessState {
  bool service = false;
  std::optional<FwServiceState> firewall{};
  std::vector<std::string> allowedIps{};
  bool configured = false;
  std::string ports = "1024-65535";
  bool supported = false;
  bool enforced = false;
  std::string reason{};
  std::optional<FwHostStatus> host{};
  bool standalone = false;
  std::vector<std::string> remoteIps{};
};
void to_json(nlohmann::json& j, const NetworkAccessState& s);

inline constexpr size_t kMaxAllowedIPs = 200;

[[nodiscard]] Result<std::string> canonicalAddr(std::string_view text);
[[nodiscard]] Result<std::vector<std::string>> normalizeAllowedIPs(const std::vector<std::string>& list);
[[nodiscard]] bool sameAddrSet(const std::vector<std::string>& a, const std::vector<std::string>& b);

// Whether the list can be enforced here; otherwise the reason.
[[nodiscard]] std::pair<bool, std::string> fwSupported();
[[nodiscard]] Result<FwHostStatus> readFwStatus();
[[nodiscard]] std::string fwNonce();
// The file-driven helper's fixed paths live under this folder ("" is the root); tests move them.
void setFwFileRoot(std::string root);
[[nodiscard]] std::string fwRequestPath();
[[nodiscard]] std::string fwStatusPath();

[[nodiscard]] NetworkAccessState finishNetworkState(const std::optional<FwHostStatus>& report,
                                                    NetworkAccessState s);
[[nodiscard]] NetworkAccessState applyNetworkAccess(const std::vector<std::string>& list);
[[nodiscard]] NetworkAccessState applyViaService(NetworkAccessState s);
[[nodiscard]] NetworkAccessState currentNetworkAccess();
[[nodiscard]] NetworkAccessState setAllowedIPs(const std::vector<std::string>& list);
// The manager's list: normalised, and applied in the background when the set changed.
void adoptManagedAllowedIPs(const std::vector<std::string>& list);

void uiHandleNetworkAccess(http::ResponseWriter& w, http::Request& r);

}  // namespace kelto
