// The one place that decides whether the app accepts an agent's TLS certificate.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace keltomac {

// What the user is shown about a certificate.
struct Presented {
  std::string host;
  int port = -1;
  std::string fingerprint;
  std::string subject;
  std::string notAfter;
  bool operator==(const Presented&) const = default;
};

struct NeedsApproval {
  Presented presented;
};
struct Changed {
  Presented presented;
  std::string previous;
};
struct Trusted {};
struct NotAgentTrust {};
using Verdict = std::variant<NeedsApproval, Changed, Trusted, NotAgentTrust>;

inline bool isTrusted(const Verdict& v) { return std::holds_alternative<Trusted>(v); }

// SHA-256 of DER bytes as upper-case hex pairs joined by ":".
std::string fingerprint(std::string_view der);
bool isLoopbackHost(std::string_view host);
// Presented facts of a DER certificate; unreadable parts fall back to the host and "".
Presented presentCertificate(std::string_view host, int port, std::string_view der);
// The fingerprint of the certificate this computer's agent serves (its first block), nullopt
// when it cannot be read or decoded.
std::optional<std::string> localAgentFingerprint();

class AgentTrust {
 public:
  static AgentTrust& shared();

  // chainDER: the server's chain, leaf first. systemTrusted: the system's own evaluation passed
  // (no TLS certificate flags). Records pending certificates.
  Verdict evaluate(std::string_view host, int port, std::span<const std::string> chainDER, bool systemTrusted);
  // Pending certificates are kept per host and port, as pins are.
  std::optional<Presented> takePending(std::string_view host, int port);
  // Pins the certificate into the entries of its address and forgets it as pending.
  void approve(const Presented& presented);

 private:
  std::mutex lock_;
  std::map<std::pair<std::string, int>, Presented> pending_;
};

}  // namespace keltomac
