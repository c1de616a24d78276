// The process exchange: transport rebuild, the bounded POST, sealed request and answer, pairing,
// verification and the recording of failures on the process row.
#include "processes/process_exchange.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "base/curl_transport.hpp"
#include "base/log.hpp"
#include "base/wrapping_transport.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "processes/process_access.hpp"
#include "session/vault_seal.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

constexpr auto kExchangeDeadline = 20s;
constexpr std::string_view kBlockedSuffix = ". Pulling and callbacks are blocked until the pinned server is verified.";

std::unexpected<Error> authFailure() { return std::unexpected<Error>(processwire::errAuthentication()); }

bool isRedirect(const http::ClientResponse& r) {
  return (r.status == 301 || r.status == 302 || r.status == 303 || r.status == 307 || r.status == 308) &&
         r.headers.has("Location");
}

Result<ProcessTransport> rebuild(const std::shared_ptr<http::Transport>& t, bool verifySSL) {
  if (!t) return fail("Process HTTP transport cannot be configured safely");
  if (const auto* wrapper = dynamic_cast<const http::WrappingTransport*>(t.get())) {
    ProcessTransport inner = TRY(rebuild(wrapper->inner(), verifySSL));
    return ProcessTransport{wrapper->rewrap(inner.transport), std::move(inner.closeIdle)};
  }
  auto options = http::curlTransportOptions(*t);
  if (!options) return fail("Process HTTP transport cannot be configured safely");
  if (options->minTLS < http::TLSVersion::k1_2) options->minTLS = http::TLSVersion::k1_2;
  options->insecureTLS = !verifySSL;
  auto clone = http::newCurlTransport(*options);
  return ProcessTransport{clone, [clone] { http::closeIdleCurlConnections(*clone); }};
}

// The body up to the answer limit and one byte more, so an oversize answer shows.
Result<std::string> readAnswer(http::ResponseBody& body) {
  std::string out;
  std::array<char, 65536> buf{};
  while (out.size() <= kProcessAnswerLimit) {
    auto n = body.read(buf);
    if (!n) return fail("Process response interrupted");
    if (*n == 0) return out;
    out.append(buf.data(), std::min(*n, kProcessAnswerLimit + 1 - out.size()));
  }
  return out;
}

Status execProcessRow(std::string_view sql, const DBArgs& args) {
  auto db = agentDB();
  if (!db) return fail("db not initialized");
  TRY(db->exec(Context::background(), sql, args));
  return {};
}

}  // namespace

Result<ProcessTransport> processTransport(const std::shared_ptr<http::Transport>& base, bool verifySSL) {
  return rebuild(base, verifySSL);
}

Result<std::string> processPostJSON(const Context& ctx, std::string_view url, std::string_view body,
                                    const ProjectProcess& p) {
  if (!processCallbackAllowed(url, p)) return authFailure();
  auto bounded = withTimeout(ctx, kExchangeDeadline);
  ProcessTransport t = TRY(processTransport(http::defaultTransport(), p.verifySSL));
  // No connection outlives its exchange.
  struct CloseAfter {
    std::function<void()> close;
    ~CloseAfter() { close(); }
  } closeAfter{t.closeIdle};

  http::ClientRequest req;
  req.method = "POST";
  req.url = std::string(url);
  req.body = std::string(body);
  req.headers.set("Content-Type", "application/json");
  req.headers.set("Accept", "application/json");
  TRY(addProcessCloudflareHeaders(req.headers, url, p));
  req.options.followRedirects = false;

  auto resp = t.transport->roundTrip(bounded.ctx, std::move(req));
  if (!resp) {
    if (resp.error().is(processwire::errAuthentication())) return fail(resp.error());
    return fail("Process server is unreachable or TLS verification failed");
  }
  if (isRedirect(*resp) || resp->status == 401 || resp->status == 403) {
    resp->body->close();
    return authFailure();
  }
  if (resp->status != 200) {
    resp->body->close();
    return failf("Process server returned HTTP {}", resp->status);
  }
  std::string answer = TRY(readAnswer(*resp->body));
  if (answer.size() > kProcessAnswerLimit) {
    resp->body->close();
    return authFailure();
  }
  return answer;
}

Result<std::string> processExchangeJSON(const Context& ctx, std::string_view url, std::string_view kind,
                                        std::string_view payloadJSON, const ProjectProcess& p) {
  const ProcessKeys keys = TRY(processIdentity(p.id));
  const processwire::Envelope request =
      TRY(processwire::sealJSON(keys.identity, p.id, kind, keys.peer, url, "", payloadJSON));
  processwire::Envelope answer;
  TRY(processPost(ctx, url, request, answer, p));
  return processwire::openJSON(keys.identity, p.id, std::string(kind) + ".response", keys.peer, answer, url,
                               request.id, processwire::Clock::now());
}

Status pairProjectProcess(const Context& ctx, const ProjectProcess& p) {
  auto db = agentDB();
  if (!db) return fail("db not initialized");
  // The bundle first: a pairing consumes it, so pairing again asks for a new one.
  std::string sealed;
  TRY(db->queryRow(Context::background(), "SELECT pairing FROM project_processes WHERE id=?", dbArgs(p.id), sealed));
  auto json = sealed.empty() ? Result<std::string>(fail("no bundle")) : vaultDecrypt(sealed);
  if (!json) return fail("Generate a new setup bundle first");
  if (p.paired || p.enabled || p.active > 0 || p.pendingCallbacks > 0) {
    return fail("Pause and reset pairing before connecting a new server");
  }
  processwire::PairingBundle bundle;
  if (!processwire::decodeWireText(*json, bundle)) return authFailure();
  auto request = processwire::pairRequest(bundle, processwire::Clock::now());
  if (!request) return fail("Setup code expired. Generate and install a new bundle");
  processwire::PairMessage answer;
  TRY(processPost(ctx, p.pullURL, *request, answer, p));
  const processwire::PublicKeys server =
      TRY(processwire::completePair(bundle, *request, answer, processwire::Clock::now()));
  return execProcessRow("UPDATE project_processes SET peer=?, pairing='', blocked=0, last_error='' WHERE id=?",
                        dbArgs(processwire::encodeWire(server), p.id));
}

Status verifyProjectProcess(const Context& ctx, const ProjectProcess& p) {
  if (!p.paired) return fail("Pair the server first");
  processwire::PingResponse pong;
  Status st = processExchange(ctx, p.pullURL, "ping", processwire::PingRequest{}, pong, p);
  if (st && !pong.ok) st = authFailure();
  if (!st) {
    recordProcessError(p.id, st.error());
    return st;
  }
  // Only rows that change are written: a verification of a sound process commits nothing to flush.
  TRY(execProcessRow(
      "UPDATE project_processes SET blocked=0, last_error='' WHERE id=? AND (blocked<>0 OR last_error<>'')",
      dbArgs(p.id)));
  return execProcessRow(
      "UPDATE process_callbacks SET next_attempt=0 WHERE process_id=? AND delivered=0 AND next_attempt<>0",
      dbArgs(p.id));
}

void recordProcessError(std::string_view processID, const Error& err) {
  Status st;
  if (err.is(processwire::errAuthentication())) {
    st = execProcessRow("UPDATE project_processes SET blocked=1, enabled=0, last_error=? WHERE id=?",
                        dbArgs(err.text() + std::string(kBlockedSuffix), processID));
  } else {
    st = execProcessRow("UPDATE project_processes SET last_error=? WHERE id=?", dbArgs(err.text(), processID));
  }
  // A failed write leaves the previous text; the next failure or success writes again.
  (void)st;
}

}  // namespace kelto
