// The app's own requests to agents: one libsoup session whose certificate check is AgentTrust.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "desktop/core/window_logic.hpp"

namespace keltomac {

// The DER bytes of a TLS certificate and its issuers, leaf first.
std::vector<std::string> certificateChainDER(GTlsCertificate* cert);

// A request in flight; cancel() makes its callback see cancelled = true (and nothing else).
class AgentRequest {
 public:
  virtual ~AgentRequest() = default;
  virtual void cancel() = 0;
};

// GET url on the main loop with a time-out; done(answer, cancelled) runs on the main loop.
// Redirects are followed, and every certificate on the way goes through AgentTrust.
std::shared_ptr<AgentRequest> agentGet(const std::string& url, int timeoutSeconds,
                                       std::function<void(const HealthAnswer&, bool cancelled)> done);

}  // namespace keltomac
