// The app's own requests to agents: one libsoup session whose certificate check is AgentTrust.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "desktop/core/local_agent/cookie_store.hpp"
#include "desktop/core/window_logic.hpp"

typedef struct _SoupCookie SoupCookie;

namespace keltomac {

// A libsoup cookie as the app keeps it.
AgentCookie agentCookie(SoupCookie* cookie);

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

struct AgentCall {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  int timeoutMs = 20000;
};
// What kind of transport failure a request met, as the app words them.
enum class TransportFailure { kNone, kNoInternet, kHostNotFound, kRefused, kTimedOut, kOther };
TransportFailure transportFailure(const GError* error);

struct AgentReply : HealthAnswer {
  std::string error;  // the transport error's description; empty with an answer
  TransportFailure failure = TransportFailure::kNone;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::vector<AgentCookie> cookies;                          // what the Set-Cookie headers set
};
// One request as agentGet sends it; nullptr when the address is not one. The session keeps no
// cookies: they travel only as the caller puts them in the headers.
std::shared_ptr<AgentRequest> agentSend(const AgentCall& call,
                                        std::function<void(const AgentReply&, bool cancelled)> done);

// A GET whose 200 body is written to a new file at path (0600, never over an existing one) as it
// arrives; progress(received, total or -1) runs after each piece. timeoutMs bounds each wait for
// data, not the whole download. The reply carries no body; a failure leaves no file.
std::shared_ptr<AgentRequest> agentDownload(const AgentCall& call, const std::string& path,
                                            std::function<void(long long received, long long total)> progress,
                                            std::function<void(const AgentReply&, bool cancelled)> done);

}  // namespace keltomac
