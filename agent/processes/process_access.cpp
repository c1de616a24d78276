// Cloudflare Access tokens of process endpoints: the token rule, reading, the save's preparation,
// validation against the endpoint and the headers of each request.
#include "processes/process_access.hpp"

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "processes/process_store.hpp"
#include "session/vault_seal.hpp"

namespace kelto {
namespace {

// Keeps one sealed Cloudflare credential per process and ties it to the endpoint origin it was
// entered for. A save goes through prepareProcessCloudflare, which merges the input with the
// stored token, validates the result and hands back sealed text for the caller to store. A request
// goes through addProcessCloudflareHeaders, which reads the stored row again and repeats the
// validation before setting headers. Both paths rely on processAccessOrigin giving the same text
// for the same endpoint, since origins are compared as plain strings.
constexpr const char* kUnreadable = "Cannot decrypt Cloudflare service token; replace or remove it in process settings";

std::string encodeCredential(const ProcessCloudflareCredential& c) {
  nlohmann::ordered_json j = {{"client_id", c.clientID}, {"client_secret", c.clientSecret}, {"origin", c.origin}};
  return dumpJSON(j);
}

Result<ProcessCloudflareCredential> decodeCredential(std::string_view json) {
  auto j = parseJSON(json);
  if (!j || !j->is_object()) return fail("not a credential");
  ProcessCloudflareCredential c;
  TRY(readField(*j, "client_id", c.clientID, KeyMatch::kFoldCase));
  TRY(readField(*j, "client_secret", c.clientSecret, KeyMatch::kFoldCase));
  TRY(readField(*j, "origin", c.origin, KeyMatch::kFoldCase));
  return c;
}

}  // namespace

std::string processAccessOrigin(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return "";
  std::string_view rest = url.substr(sep + 3);
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  if (host.empty()) return "";
  return toLowerASCII(url.substr(0, sep)) + "://" + toLowerASCII(host);
}

bool validProcessTokenText(std::string_view s) {
  if (s.empty() || s.size() > 4096) return false;
  // The range '!' to '~' excludes spaces, control characters and line breaks, so a token that
  // passes fits on one header line.
  for (char c : s) {
    if (c < '!' || c > '~') return false;
  }
  return true;
}

Result<ProcessCloudflareCredential> readProcessCloudflare(std::string_view processID) {
  auto db = agentDB();
  if (!db) return fail("Cannot read Cloudflare service token");
  std::string sealed;
  auto st = db->queryRow(Context::background(), "SELECT credentials FROM project_process_access WHERE process_id=?",
                         dbArgs(processID), sealed);
  if (!st) {
    // No row is a normal answer, an empty credential, while other database errors fail; callers
    // tell the two apart by an empty clientID or clientSecret.
    if (st.error().is(errNoRows())) return ProcessCloudflareCredential{};
    return fail("Cannot read Cloudflare service token");
  }
  auto json = vaultDecrypt(sealed);
  if (!json) return fail(kUnreadable);
  auto c = decodeCredential(*json);
  if (!c || !validProcessTokenText(c->clientID) || !validProcessTokenText(c->clientSecret) || c->origin.empty()) {
    return fail(kUnreadable);
  }
  return c;
}

Status validateProcessCloudflare(const ProjectProcess& p, const ProcessCloudflareCredential& c) {
  if (!p.pullURL.starts_with("https://") || !p.verifySSL) {
    return fail("Cloudflare service tokens require HTTPS with TLS certificate verification enabled");
  }
  // The secret was entered for one origin, so a changed host, port or scheme in the pull URL is
  // refused rather than carrying the token to another server.
  if (processAccessOrigin(p.pullURL) != c.origin) {
    return fail("Remove or replace the Cloudflare service token before changing the endpoint origin");
  }
  return {};
}

Result<std::string> prepareProcessCloudflare(ProjectProcess& p, const std::optional<ProcessCloudflareInput>& input) {
  // Cleared first, so the record shows no token on each early return and failure; the two fields
  // are set again once sealing has worked.
  p.cloudflareClientID.clear();
  p.cloudflareSecretSet = false;
  if (input && input->remove) {
    if (input->clientID.empty() && input->clientSecret.empty()) return std::string();
    return fail("Remove the Cloudflare token or provide a replacement, not both");
  }
  ProcessCloudflareCredential c;
  // The stored token is read only when no new secret came in. A replacement secret therefore works
  // even when the old credential can no longer be decrypted.
  if (!p.id.empty() && (!input || trimSpace(input->clientSecret).empty())) c = TRY(readProcessCloudflare(p.id));
  if (input) {
    const std::string id(trimSpace(input->clientID));
    const std::string secret(trimSpace(input->clientSecret));
    if (id.empty() && secret.empty() && c.clientID.empty()) return std::string();
    if (!validProcessTokenText(id)) return fail("Enter a valid Cloudflare Client ID");
    if (!secret.empty()) {
      if (!validProcessTokenText(secret)) return fail("Enter a valid Cloudflare Client Secret");
      // A new secret takes its origin from the pull URL being saved, so token and endpoint can
      // change together in one save. Without a new secret, the client ID must match the stored one
      // and the old origin stays.
      c = {id, secret, processAccessOrigin(p.pullURL)};
    } else if (c.clientID.empty() || c.clientID != id) {
      return fail("Enter the Cloudflare Client Secret for this Client ID");
    }
  }
  if (c.clientID.empty()) return std::string();
  TRY(validateProcessCloudflare(p, c));
  auto sealed = vaultEncrypt(encodeCredential(c));
  if (!sealed) return fail("Cannot securely save Cloudflare service token");
  p.cloudflareClientID = c.clientID;
  p.cloudflareSecretSet = true;
  return *sealed;
}

Status addProcessCloudflareHeaders(http::Headers& headers, std::string_view url, const ProjectProcess& p) {
  if (!p.cloudflareSecretSet) return {};
  const ProcessCloudflareCredential c = TRY(readProcessCloudflare(p.id));
  if (c.clientSecret.empty()) return fail("Cloudflare service token is missing; replace it in process settings");
  TRY(validateProcessCloudflare(p, c));
  // The pull URL passed above, but this request may go to another address, such as a callback URL,
  // so its own origin is compared too.
  if (processAccessOrigin(url) != c.origin) return fail("Cloudflare service token origin mismatch");
  headers.set("CF-Access-Client-Id", c.clientID);
  headers.set("CF-Access-Client-Secret", c.clientSecret);
  return {};
}

}  // namespace kelto
