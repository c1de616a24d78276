// One-time reveal cards: the in-memory registry, the vault_deliver tool and the reveal route.
#include "session/secret_deliveries.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/timer.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/json_response.hpp"
#include "core/request_context.hpp"
#include "core/same_origin.hpp"
#include "core/store.hpp"
#include "session/session_services.hpp"
#include "session/user_inputs.hpp"
#include "session/vault_seal.hpp"
#include "session/vault_store.hpp"

namespace kelto {
namespace {

// Turns a vault item into a card whose plaintext can be fetched once. executeSecretDelivery copies
// the sealed value into an in-memory record and publishes a card without it;
// uiHandleSecretDeliveries later checks the connection, the record and the vault access again,
// decrypts, and marks the record revealed. The records sit in one registry under one mutex, and
// expired ones are pruned on use and by a timer. A reveal takes the vault lock while holding the
// registry mutex, so code holding the vault lock must not wait for that mutex.
constexpr std::size_t kRevealBodyLimit = 4096;
constexpr std::size_t kTitleLimit = 120;

struct SecretDelivery {
  std::string id, session;
  std::int64_t anchor = 0;
  std::string title, status, expiresAt;
};

// Leaves out the vault name and the ciphertext, which stay in PendingDelivery, so neither the
// published event nor the listing carries them.
CardJSON deliveryJSON(const SecretDelivery& d) {
  CardJSON j;
  j["id"] = d.id;
  j["session_key"] = d.session;
  j["after_message_id"] = d.anchor;
  j["title"] = d.title;
  j["status"] = d.status;
  j["expires_at"] = d.expiresAt;
  return j;
}

// A reveal empties ciphertext but keeps the record until it expires, so a second attempt is told
// the secret was already revealed rather than that the card is unknown. Pruning compares expires;
// card.expiresAt is the same moment as text for the page.
struct PendingDelivery {
  SecretDelivery card;
  std::string ciphertext, name;
  std::chrono::system_clock::time_point expires;
};

void blankOut(std::string& s) {
  std::fill(s.begin(), s.end(), '\0');
  s.clear();
}

std::mutex& deliveryHooksMu() {
  static std::mutex mu;
  return mu;
}
SecretDeliveryHooks& deliveryHooksRef() {
  static SecretDeliveryHooks h;
  return h;
}
// Returns a copy, so a hook is called without the hooks mutex held.
SecretDeliveryHooks deliveryHooks() {
  std::lock_guard lock(deliveryHooksMu());
  return deliveryHooksRef();
}
std::chrono::system_clock::time_point wallNow() {
  // The clock is held by bare pointer: it must outlive its use here. Null means the real clock.
  const Clock* c = deliveryHooks().clock;
  return (c ? *c : realClock()).wallNow();
}

struct DeliveryRegistry {
  std::mutex mu;
  std::map<std::string, PendingDelivery> cards;

  // Needs mu held.
  void prune(std::chrono::system_clock::time_point now) {
    for (auto it = cards.begin(); it != cards.end();) {
      // A card expiring exactly now is dropped: one made at 12:00:00 is gone at 12:10:00.
      if (it->second.expires > now) {
        ++it;
        continue;
      }
      blankOut(it->second.ciphertext);
      it = cards.erase(it);
    }
  }
  // Needs mu held too. It invalidates the iterator passed in, so a loop must step past it first.
  void drop(std::map<std::string, PendingDelivery>::iterator it) {
    blankOut(it->second.ciphertext);
    cards.erase(it);
  }
};
DeliveryRegistry& deliveryRegistry() {
  static DeliveryRegistry r;
  return r;
}

// The timer callback. It locks the registry itself, so it must not be called with mu held.
void pruneNow() {
  DeliveryRegistry& reg = deliveryRegistry();
  std::lock_guard lock(reg.mu);
  reg.prune(wallNow());
}

// No database or a failed query also counts as gone, and both callers then drop the card.
bool anchorExists(const SecretDelivery& d) {
  auto db = agentDB();
  if (!db) return false;
  bool found = false;
  auto st = db->queryRow(Context::background(),
                         "SELECT EXISTS(SELECT 1 FROM conversations WHERE id=? AND session_key=?)",
                         dbArgs(d.anchor, d.session), found);
  return st && found;
}

Status decodeDelivery(std::string_view input, std::string& name, std::string& title) {
  auto j = parseJSON(input);
  if (!j || !j->is_object()) return fail("bad input");
  for (const auto& [k, v] : j->items()) {
    // Unknown keys are refused, so a secret cannot be passed along in an extra field. A missing
    // title stays empty and fails the caller's length check.
    if (!v.is_string() || (k != "name" && k != "title")) return fail("bad input");
    (k == "name" ? name : title) = v.get<std::string>();
  }
  return {};
}

// The host of "host", "host:port", "[v6]" or "[v6]:port"; nullopt when it does not parse.
std::optional<std::string> hostOnly(std::string_view hp) {
  if (hp.empty()) return std::nullopt;
  if (hp.front() == '[') {
    const std::size_t close = hp.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view rest = hp.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    // For "[::1]:8080" close is 4, so three characters from index 1 give "::1".
    return std::string(hp.substr(1, close - 1));
  }
  const std::size_t colon = hp.find(':');
  if (colon == std::string_view::npos) return std::string(hp);
  // A second colon means an IPv6 address without brackets, where host and port cannot be told
  // apart. ":80" has no host and is refused as well.
  if (colon == 0 || hp.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  return std::string(hp.substr(0, colon));
}

bool loopbackAddress(const std::string& text) {
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

// The agent setting "trusted_proxies": addresses separated by commas or spaces; none by default.
bool trustedProxy(const std::string& peer) {
  const std::string list = getSetting(Context::background(), kTrustedProxiesSetting);
  std::size_t at = 0;
  while (at < list.size()) {
    const std::size_t end = std::min(list.find_first_of(", \t", at), list.size());
    if (std::string_view(list).substr(at, end - at) == peer) return true;
    at = end + 1;
  }
  return false;
}

constexpr std::string_view kStandaloneOnly =
    "one-time secret delivery requires the standalone web/app chat; never send the value in ordinary chat";

}  // namespace

// Replaces the whole set: a member left unset in h returns to its default.
void setSecretDeliveryHooks(SecretDeliveryHooks h) {
  std::lock_guard lock(deliveryHooksMu());
  deliveryHooksRef() = std::move(h);
}

// The card keeps the sealed value as it was at this call, so replacing the vault item later does
// not change what the card reveals. The model gets back only the id, the expiry and a status.
Result<std::string> executeSecretDelivery(const Context& ctx, std::string_view input) {
  const std::string session = sessionKeyFromCtx(ctx);
  CardPublisher publish = cardPublisherOf(ctx);
  if (!config()->standalone || !publish || session.empty()) return fail(std::string(kStandaloneOnly));
  std::string name, title;
  if (!decodeDelivery(input, name, title)) return fail("provide only a Vault name and a non-secret title");
  name = std::string(trimSpace(name));
  title = std::string(trimSpace(title));
  // Counted in characters, not bytes, and after trimming, so a title of spaces has length 0. The
  // search set below needs its explicit length of 3 because it begins with a NUL.
  const std::size_t titleLen = runeCount(title);
  if (!checkVaultName(name) || titleLen < 1 || titleLen > kTitleLimit ||
      title.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos)
    return fail("provide a valid Vault name and a one-line title (1-120 characters)");
  if (auto err = ctx.err()) return fail(*err);

  PendingDelivery rec;
  rec.name = name;
  {
    // Held over both the access check and the read, so a writer holding the vault lock exclusively
    // cannot change the item between them. It is released before the registry mutex is taken.
    std::shared_lock vault(vaultLock());
    TRY(checkVaultProjectAccess(session, name));
    auto db = agentDB();
    if (!db) return fail("the named secret is unavailable in Vault");
    if (!db->queryRow(ctx, "SELECT ciphertext FROM vault_items WHERE name=?", dbArgs(name), rec.ciphertext))
      return fail("the named secret is unavailable in Vault");
  }
  auto db = agentDB();
  // The card hangs on the newest message of the conversation. COALESCE turns "no messages" into 0,
  // which is refused.
  if (!db || !db->queryRow(ctx, "SELECT COALESCE(MAX(id),0) FROM conversations WHERE session_key=?",
                           dbArgs(session), rec.card.anchor) ||
      rec.card.anchor == 0) {
    blankOut(rec.ciphertext);
    return fail("cannot attach a secret card to this conversation");
  }
  rec.card.id = randomHex(16);
  const auto now = wallNow();
  rec.expires = now + kSecretDeliveryLifetime;
  rec.card.session = session;
  rec.card.title = title;
  rec.card.status = "available";
  rec.card.expiresAt = formatRFC3339(rec.expires);
  // rec is moved into the registry below, so the public part is copied first for the event and the
  // result.
  const SecretDelivery card = rec.card;
  {
    DeliveryRegistry& reg = deliveryRegistry();
    std::lock_guard lock(reg.mu);
    // Pruning comes before the count so expired cards take up no place. Revealed ones still count
    // until they expire: with 128 held, the next is refused.
    reg.prune(now);
    if (reg.cards.size() >= kSecretDeliveryLimit) {
      blankOut(rec.ciphertext);
      return fail("too many unexpired secret cards; try again after they expire");
    }
    reg.cards.emplace(card.id, std::move(rec));
  }
  (void)TimerService::instance().schedule(std::chrono::steady_clock::now() + kSecretDeliveryLifetime, pruneNow);
  // Published after the record is registered and the mutex released, so the page can reveal the
  // card at once.
  publish("secret_delivery", deliveryJSON(card));
  CardJSON result;
  result["delivery_id"] = card.id;
  result["expires_at"] = card.expiresAt;
  result["status"] = "card_created";
  return result.dump();
}

std::vector<CardJSON> listSecretDeliveries(const std::string& sessionKey) {
  DeliveryRegistry& reg = deliveryRegistry();
  std::lock_guard lock(reg.mu);
  reg.prune(wallNow());
  std::vector<CardJSON> out;
  for (auto it = reg.cards.begin(); it != reg.cards.end();) {
    if (it->second.card.session != sessionKey) {
      ++it;
      continue;
    }
    if (!anchorExists(it->second.card)) {
      // Steps past the card before dropping it; erasing from a map leaves the other iterators
      // valid.
      auto gone = it++;
      reg.drop(gone);
      continue;
    }
    out.push_back(deliveryJSON(it->second.card));
    ++it;
  }
  return out;
}

bool secretDeliverySecureTransport(const http::Request& r) {
  if (r.tls) return true;
  auto peer = hostOnly(r.remoteAddr);
  // The Host header is the client's own claim, so it is considered only for a loopback peer.
  if (!peer || !loopbackAddress(*peer)) return false;
  // A forwarder on this computer speaks for the client only when the operator named it; then the
  // Host it passes on says nothing about how the client connected.
  if (trustedProxy(*peer))
    return equalFoldASCII(r.headers.get("X-Forwarded-Proto"), "https");
  auto host = hostOnly(r.host);
  return host && (equalFoldASCII(*host, "localhost") || loopbackAddress(*host));
}

void uiHandleSecretDeliveries(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Cache-Control", "no-store");
  w.header().set("Pragma", "no-cache");
  w.header().set("X-Content-Type-Options", "nosniff");
  if (!config()->standalone) return jsonError(w, 403, "Standalone mode required");
  if (!geminiLivePOST(w, r)) return;
  if (!secretDeliverySecureTransport(r))
    return jsonError(w, 403, "Open the agent over HTTPS or on this computer's localhost to reveal a secret");
  std::string id, session;
  {
    auto body = r.readBody(kRevealBodyLimit);
    std::optional<nlohmann::json> j;
    if (body) {
      if (auto parsed = parseJSON(*body)) j = std::move(*parsed);
    }
    bool ok = j && j->is_object();
    if (ok) {
      for (const auto& [k, v] : j->items()) {
        if (!v.is_string() || (k != "id" && k != "session_key")) {
          ok = false;
          break;
        }
        (k == "id" ? id : session) = v.get<std::string>();
      }
    }
    if (!ok || id.empty() || session.empty()) return jsonError(w, 400, "Invalid secret card request");
  }
  DeliveryRegistry& reg = deliveryRegistry();
  // Held until the reply is written, so two requests for the same card cannot both find it
  // "available".
  std::lock_guard lock(reg.mu);
  reg.prune(wallNow());
  auto it = reg.cards.find(id);
  // A wrong session gets the same answer as an unknown id.
  if (it == reg.cards.end() || it->second.card.session != session)
    return jsonError(w, 410, "This one-time secret is unavailable. Ask the agent for a new card.");
  PendingDelivery& rec = it->second;
  if (!anchorExists(rec.card)) {
    reg.drop(it);
    return jsonError(w, 410, "The source conversation no longer exists");
  }
  if (rec.card.status != "available")
    return jsonError(w, 410, "This secret has already been revealed. Ask the agent for a new card.");
  std::shared_lock vault(vaultLock());
  const auto h = deliveryHooks();
  // Checked again because access may have changed since the card was made. Deleting the vault item
  // also ends the card, though the record holds its own copy.
  const bool allowed = checkVaultProjectAccess(rec.card.session, rec.name) &&
                       (!h.delegationAllowed || h.delegationAllowed(rec.card.session, rec.name)) &&
                       vaultExists(rec.name);
  if (!allowed) {
    // The refusal is final: restoring access does not bring the card back.
    reg.drop(it);
    return jsonError(w, 403, "Vault access changed; ask for a new card");
  }
  auto plain = vaultDecrypt(rec.ciphertext);
  // The card stays "available" here, so the page may try again until it expires.
  if (!plain) return jsonError(w, 500, "Cannot open this secret card");
  // Spent before the reply goes out, so a reply lost on the way still uses up the card.
  blankOut(rec.ciphertext);
  rec.card.status = "revealed";
  nlohmann::ordered_json reply;
  reply["value"] = std::move(*plain);
  jsonResponse(w, 200, reply);
  blankOut(reply["value"].template get_ref<std::string&>());
}

std::size_t secretDeliveryCount() {
  DeliveryRegistry& reg = deliveryRegistry();
  std::lock_guard lock(reg.mu);
  reg.prune(wallNow());
  return reg.cards.size();
}

void clearSecretDeliveries() {
  DeliveryRegistry& reg = deliveryRegistry();
  std::lock_guard lock(reg.mu);
  for (auto& [id, rec] : reg.cards) blankOut(rec.ciphertext);
  reg.cards.clear();
}

}  // namespace kelto
